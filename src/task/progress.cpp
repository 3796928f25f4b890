/*
 * A mutex-guarded map holds one entry per live Tracker: the constructor inserts it, Update
 * overwrites its byte count and the destructor erases it. Running copies the entries under that
 * lock, working out rate and time left as of the call, and sorts after releasing it. Duration
 * shares none of this state and only formats seconds.
 */
#include "task/progress.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/wall_clock.h"

namespace driveferry::task::progress {
namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  View view;
  int64_t from = 0;
  // Steady clock, so setting the system time cannot distort the rate; view.started_unix holds the
  // wall time.
  Clock::time_point began;
};

struct Registry {
  std::mutex mu;
  // Keys come from this counter, not the task id, so two Trackers with the same id keep separate
  // entries.
  uint64_t next = 1;
  std::map<uint64_t, Entry> uploads;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: threads may end uploads at exit
  return *registry;
}

}  // namespace

Tracker::Tracker(int64_t id, std::string name, int64_t total, int64_t from) {
  Registry& r = TheRegistry();
  Entry e;
  e.view.id = id;
  e.view.name = std::move(name);
  e.view.total = total;
  e.view.bytes = from;
  e.view.started_unix = platform::UnixNow();
  e.from = from;
  e.began = Clock::now();
  std::lock_guard<std::mutex> lock(r.mu);
  key_ = r.next++;
  r.uploads.emplace(key_, std::move(e));
}

Tracker::~Tracker() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.uploads.erase(key_);
}

void Tracker::Update(int64_t bytes) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.uploads.find(key_);
  if (it == r.uploads.end()) return;
  // std::clamp requires a total of at least 0.
  it->second.view.bytes = std::clamp<int64_t>(bytes, 0, it->second.view.total);
}

std::vector<View> Running() {
  Registry& r = TheRegistry();
  const Clock::time_point now = Clock::now();
  std::vector<View> out;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    for (const auto& [key, e] : r.uploads) {
      View v = e.view;
      // This run's bytes over this run's time, up to now: a range that
      // hangs shows as a falling rate and a growing time left.
      const double seconds = std::chrono::duration<double>(now - e.began).count();
      // With from 400, bytes 600 and total 1000 after 10 s: moved 200, rate 20, 20 s left.
      const int64_t moved = v.bytes - e.from;
      v.rate = seconds > 0 && moved > 0 ? static_cast<double>(moved) / seconds : 0;
      v.seconds_left = v.rate > 0 ? static_cast<double>(v.total - v.bytes) / v.rate : -1;
      out.push_back(std::move(v));
    }
  }
  // Entries equal in total and id stay in key order, the order of registration.
  std::stable_sort(out.begin(), out.end(), [](const View& a, const View& b) {
    if (a.total != b.total) return a.total > b.total;
    return a.id < b.id;
  });
  return out;
}

std::string Duration(double seconds) {
  if (seconds < 0 || !std::isfinite(seconds)) return "?";
  // Rounded before the unit is chosen: 59.6 becomes 60 and gives "1 min 00 s", not "60 s".
  const int64_t s = static_cast<int64_t>(std::llround(seconds));
  auto two = [](int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  if (s >= 3600) return std::to_string(s / 3600) + " h " + two(s / 60 % 60) + " min";
  if (s >= 60) return std::to_string(s / 60) + " min " + two(s % 60) + " s";
  return std::to_string(s) + " s";
}

}  // namespace driveferry::task::progress
