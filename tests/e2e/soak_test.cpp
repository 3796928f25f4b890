// The soak: many tasks of every kind and of mixed sizes on eight threads,
// with about one in ten meeting an injected fault. Nothing may be lost (every
// task handed out is reported), nothing reported done that is not stored
// whole, and the worker must hold no more descriptors or memory at the end
// than after its warm-up.
//
// DRIVEFERRY_SOAK_TASKS sets the number of tasks (1,000 by default, the CI
// run; scripts/soak runs 10,000); DRIVEFERRY_SOAK_SEED varies the mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace driveferry::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// Tasks of every kind with sizes from empty to a few hundred KiB; all small,
// so that thousands run in minutes (the emulator is lenient about the
// 320 KiB grid of chunk files).
std::vector<int64_t> AddMixedTasks(Scenario& s, size_t n, size_t first, std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 3);
  auto size = [&](size_t most) {
    // One in twenty empty; the rest spread over the range.
    if (rng() % 20 == 0) return size_t{0};
    return size_t{1} + rng() % most;
  };
  std::vector<int64_t> ids;
  for (size_t i = first; i < first + n; ++i) {
    const std::string name = "soak " + std::to_string(i) + ".bin";
    const std::string folder = "soak/" + std::to_string(i % 37);
    const uint32_t seed = static_cast<uint32_t>(i);
    switch (kind(rng)) {
      case 0:
        ids.push_back(s.AddSingle(folder, name, Bytes(size(64 * 1024), seed)));
        break;
      case 1:
        ids.push_back(s.AddRemote(folder, name, Bytes(size(256 * 1024), seed)));
        break;
      case 2: {
        std::vector<std::string> pieces(1 + rng() % 4);
        for (size_t p = 0; p < pieces.size(); ++p) {
          pieces[p] = Bytes(1 + rng() % (100 * 1024), seed * 7 + static_cast<uint32_t>(p));
        }
        ids.push_back(s.AddChunks(folder, name, pieces));
        break;
      }
      default:
        ids.push_back(s.AddLarge(folder, name, Bytes(size(256 * 1024), seed)));
        break;
    }
  }
  return ids;
}

// Fault instructions for a run of `n` tasks: about one task in ten meets
// one. Only faults after which the worker's rules still give every task its
// report: none on the reports themselves (a report the task server did not
// take is lost by design) nor on the cancel.
std::vector<std::string> Faults(size_t n, std::mt19937& rng) {
  struct Kind {
    const char* name;
    double requests_per_task;
    double share;  // of its requests that fault
    std::vector<const char*> actions;
  };
  const std::vector<Kind> kinds = {
      {"getList", 1.0, 0.02, {"status:500", "status:503", "body:<html>busy</html>", "reset"}},
      {"getPolicy", 1.0, 0.03, {"status:500", "reset", "status:502,body:<html>bad</html>"}},
      {"content", 0.5, 0.05,
       {"status:500", "status:503,retry-after:1", "status:429,retry-after:2",
        "status:502,body:<html>bad gateway</html>", "cut"}},
      {"session", 0.5, 0.03, {"status:500", "reset", "cut", "status:503,retry-after:1"}},
      {"range", 0.9, 0.05,
       {"status:500", "status:429,retry-after:1", "reset", "reset-after:1K", "lose-reply", "cut",
        "status:503,body:<html>down</html>"}},
  };
  std::vector<std::string> out;
  for (const Kind& k : kinds) {
    const size_t requests = static_cast<size_t>(k.requests_per_task * static_cast<double>(n));
    const size_t count = std::max<size_t>(1, static_cast<size_t>(k.share * static_cast<double>(requests)));
    std::set<size_t> ordinals;
    while (ordinals.size() < count) ordinals.insert(1 + rng() % std::max<size_t>(requests, 1));
    for (size_t o : ordinals) {
      out.push_back(std::string(k.name) + ":" + std::to_string(o) + "=" +
                    k.actions[rng() % k.actions.size()]);
    }
  }
  return out;
}

struct Counts {
  size_t success = 0;
  size_t error = 0;
  size_t lost = 0;        // handed out, never reported
  size_t queued = 0;      // never handed out
  size_t duplicates = 0;  // more than one report
  size_t false_success = 0;
};

Counts Count(const Json& status) {
  Counts c;
  for (const auto& t : status["tasks"]) {
    const auto& reports = t["reports"];
    if (reports.size() > 1) ++c.duplicates;
    if (reports.empty()) {
      (t["state"] == "queued" ? c.queued : c.lost) += 1;
      continue;
    }
    if (reports.back() == "success") {
      ++c.success;
      if (t["uploaded"].is_null() || !t["uploaded"]["matches_source"].get<bool>()) ++c.false_success;
    } else {
      ++c.error;
    }
  }
  return c;
}

// The worker's descriptors and memory once it is idle: every thread polls an
// empty queue. Several samples, so that a poll caught half-way does not count.
struct Sample {
  int64_t fds = -1;
  int64_t rss_kib = -1;
};

Sample TakeIdleSample(Scenario& s) {
  std::this_thread::sleep_for(1s);
  std::vector<int64_t> fds;
  int64_t rss = 0;
  for (int i = 0; i < 5; ++i) {
    fds.push_back(OpenFds(s.worker().pid()));
    rss = std::max(rss, RssKiB(s.worker().pid()));
    std::this_thread::sleep_for(100ms);
  }
  std::sort(fds.begin(), fds.end());
  return {fds[fds.size() / 2], rss};
}

TEST(SoakTest, NothingLostNothingFalseNothingLeaked) {
  const size_t total = EnvNumber("DRIVEFERRY_SOAK_TASKS", 1000);
  const uint64_t seed = EnvNumber("DRIVEFERRY_SOAK_SEED", 20261220);
  const size_t warmup = std::max<size_t>(50, total / 10);
  ASSERT_GT(total, warmup);
  std::mt19937 rng(static_cast<uint32_t>(seed));

  Scenario s;
  const std::vector<int64_t> first = AddMixedTasks(s, warmup, 0, rng);
  const std::vector<int64_t> rest = AddMixedTasks(s, total - warmup, warmup, rng);
  const auto started = std::chrono::steady_clock::now();

  // The threads start a second apart: an empty queue until all of them poll.
  EmulatorConfig e;
  e.lenient = true;
  e.quiet = true;
  ASSERT_TRUE(s.StartEmulator(e, {-1}));
  WorkerConfig w;
  w.taskNum = 8;
  w.duration = 0;
  w.stallTimeout = 5;
  w.connectTimeout = 5;
  ASSERT_TRUE(s.StartWorker(w));
  ASSERT_TRUE(s.WaitForLog("[Info] Thread 8 start", 60s));
  std::this_thread::sleep_for(1s);

  // Warm-up: the first tenth, then the worker idles while the sample is taken.
  e.faults = Faults(first.size(), rng);
  size_t fault_count = e.faults.size();
  ASSERT_TRUE(s.RestartEmulator(first, e));
  ASSERT_TRUE(s.WaitForReports(600s, first)) << "the warm-up did not finish";
  const Sample warm = TakeIdleSample(s);
  for (int thread = 0; thread < 8; ++thread) {
    EXPECT_GT(s.CountInLog("[Info][Thread " + std::to_string(thread) + "] New task: "), 0u)
        << "thread " << thread << " took no task in the warm-up; make it longer";
  }

  // The rest, on a new emulator at the same address.
  e.faults = Faults(rest.size(), rng);
  fault_count += e.faults.size();
  ASSERT_TRUE(s.RestartEmulator(rest, e));
  EXPECT_TRUE(s.WaitForReports(1800s, rest));
  const Sample end = TakeIdleSample(s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Stops both and checks every status document; the counts come from them.
  s.CheckCommon();
  Counts c;
  size_t faults_fired = 0;
  for (const Json& status : s.statuses()) {
    if (!status.contains("tasks")) continue;
    Counts one = Count(status);
    c.success += one.success;
    c.error += one.error;
    c.lost += one.lost;
    c.queued += one.queued;
    c.duplicates += one.duplicates;
    c.false_success += one.false_success;
    faults_fired += status["faults"].size();
  }
  std::printf(
      "soak: %zu tasks in %.1f s (%.0f tasks/s), seed %llu, 8 threads\n"
      "soak: reports: %zu success, %zu error; false successes %zu; lost %zu; never handed out %zu;"
      " more than one report %zu\n"
      "soak: faults: %zu instructions, %zu fired\n"
      "soak: worker descriptors: %lld after warm-up, %lld at the end\n"
      "soak: worker RSS: %lld KiB after warm-up, %lld KiB at the end (%+lld KiB)\n",
      total, seconds, static_cast<double>(total) / seconds, static_cast<unsigned long long>(seed),
      c.success, c.error, c.false_success, c.lost, c.queued, c.duplicates, fault_count,
      faults_fired, static_cast<long long>(warm.fds), static_cast<long long>(end.fds),
      static_cast<long long>(warm.rss_kib), static_cast<long long>(end.rss_kib),
      static_cast<long long>(end.rss_kib - warm.rss_kib));
  std::fflush(stdout);

  EXPECT_EQ(c.success + c.error, total);
  EXPECT_EQ(c.false_success, 0u);
  EXPECT_EQ(c.lost, 0u);
  EXPECT_EQ(c.queued, 0u);
  EXPECT_EQ(c.duplicates, 0u);
  EXPECT_GT(c.error, 0u) << "the faults should have failed some tasks";
  EXPECT_GT(faults_fired, 0u);
  EXPECT_GT(warm.fds, 0);
  EXPECT_EQ(end.fds, warm.fds) << "descriptors leaked";
  EXPECT_GT(warm.rss_kib, 0);
  // A sanitizer's quarantine and shadow memory grow with every allocation:
  // the worker's own memory is measured in builds without one.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(end.rss_kib - warm.rss_kib, 2048) << "memory grew";
#endif
}

}  // namespace
}  // namespace driveferry::testing
