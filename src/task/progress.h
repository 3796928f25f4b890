// How far each running upload is, for the operator: the service status,
// `driveferry --status` and the metrics read it. An upload registers itself
// when its bytes start to go (a Tracker on its stack), says how many bytes
// Graph has taken as ranges go in, and is gone when the Tracker is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace driveferry::task::progress {

// One running upload as the readers see it.
struct View {
  int64_t id = 0;        // the task's id
  std::string name;      // the item's name, as the task gives it
  int64_t total = 0;     // bytes of the whole file
  int64_t bytes = 0;     // bytes Graph has taken
  double rate = 0;       // this run's bytes over its time so far; 0 before the first range
  double seconds_left = -1;  // at that rate; -1 when it cannot be told
  double started_unix = 0;   // when this run of it began
};

// Registers an upload for as long as it lives; not copyable, one thread.
class Tracker {
 public:
  // `from`: the bytes Graph held already (a resumed session).
  Tracker(int64_t id, std::string name, int64_t total, int64_t from = 0);
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  // Graph has taken the first `bytes` bytes.
  void Update(int64_t bytes);

 private:
  uint64_t key_;
};

// Every running upload, the largest file first (then by id).
std::vector<View> Running();

// "3 h 05 min", "12 min 04 s", "9 s": a time left as a line shows it.
std::string Duration(double seconds);

}  // namespace driveferry::task::progress
