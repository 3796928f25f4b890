// The soak: many tasks of every kind and of mixed sizes on eight threads,
// with about one in ten meeting an injected fault. Nothing may be lost (every
// task handed out is reported), nothing reported done that is not stored
// whole, and the worker must hold no more descriptors or memory at the end
// than after its warm-up.
//
// DRIVEFERRY_SOAK_TASKS sets the number of tasks (1,000 by default, the CI
// run; scripts/soak runs 10,000); DRIVEFERRY_SOAK_SEED varies the mix.
//
// The Graph soak runs a mix under Graph's own faults (throttling with
// Retry-After, resets mid-body, lost replies, 503 on ranges) on the strict
// emulator, once with a recovery budget (graphRetry 600) and once without
// (0): with the budget nearly every task must get through; without it fewer
// do, and in both no report may be false and none lost.
// DRIVEFERRY_GRAPH_SOAK_TASKS sets its size (1,000 by default; 5,000 by hand
// for the figures). As long uploads meet Graph, the profile also ends every
// access token at each turn of a period (DRIVEFERRY_GRAPH_SOAK_TOKEN_ROTATE
// seconds, 60 by default: the worker must fetch a fresh one) and kills an
// upload session now and then (its upload URL 404 from then on: the worker
// must open a new one when it has a budget); DRIVEFERRY_GRAPH_SOAK_EXPIRY=0
// leaves both out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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
  size_t false_failure = 0;  // reported failed, stored whole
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
      if (t["uploaded"].is_object() && t["uploaded"].value("matches_source", false)) ++c.false_failure;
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
  // Further warm-up rounds, queued only if a thread took no task (below); made
  // now, with the others, so that the site the check compares is complete.
  std::vector<std::vector<int64_t>> spare_rounds;
  std::mt19937 spare_rng(static_cast<uint32_t>(seed) + 1);
  for (size_t round = 0; round < 5; ++round) {
    spare_rounds.push_back(AddMixedTasks(s, 50, total + 50 * round, spare_rng));
  }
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
  // A thread that polled while the emulator restarted backs off, and on a
  // busy machine the others may drain the queue before it is back: further
  // rounds without faults, until every thread has run tasks (and so holds
  // its connections) before the sample is taken.
  auto idle_threads = [&] {
    std::vector<int> idle;
    for (int thread = 0; thread < 8; ++thread) {
      if (s.CountInLog("[Info][Thread " + std::to_string(thread) + "] New task: ") == 0) {
        idle.push_back(thread);
      }
    }
    return idle;
  };
  size_t extra = 0;
  for (size_t round = 0; round < spare_rounds.size() && !idle_threads().empty(); ++round) {
    const std::vector<int64_t>& more = spare_rounds[round];
    extra += more.size();
    EmulatorConfig calm = e;
    calm.faults.clear();
    ASSERT_TRUE(s.RestartEmulator(more, calm));
    ASSERT_TRUE(s.WaitForReports(600s, more)) << "a further warm-up round did not finish";
  }
  for (int thread : idle_threads()) {
    ADD_FAILURE() << "thread " << thread << " took no task in the warm-up";
  }
  const Sample warm = TakeIdleSample(s);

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
      "soak: %zu tasks (and %zu in further warm-up rounds) in %.1f s (%.0f tasks/s), seed %llu,"
      " 8 threads\n"
      "soak: reports: %zu success, %zu error; false successes %zu; lost %zu; never handed out %zu;"
      " more than one report %zu\n"
      "soak: faults: %zu instructions, %zu fired\n"
      "soak: worker descriptors: %lld after warm-up, %lld at the end\n"
      "soak: worker RSS: %lld KiB after warm-up, %lld KiB at the end (%+lld KiB)\n",
      total, extra, seconds, static_cast<double>(total) / seconds,
      static_cast<unsigned long long>(seed), c.success, c.error, c.false_success, c.lost, c.queued,
      c.duplicates, fault_count,
      faults_fired, static_cast<long long>(warm.fds), static_cast<long long>(end.fds),
      static_cast<long long>(warm.rss_kib), static_cast<long long>(end.rss_kib),
      static_cast<long long>(end.rss_kib - warm.rss_kib));
  std::fflush(stdout);

  EXPECT_EQ(c.success + c.error, total + extra);
  EXPECT_EQ(c.false_success, 0u);
  EXPECT_EQ(c.lost, 0u);
  EXPECT_EQ(c.queued, 0u);
  EXPECT_EQ(c.duplicates, 0u);
  EXPECT_GT(c.error, 0u) << "the faults should have failed some tasks";
  EXPECT_GT(faults_fired, 0u);
  EXPECT_GT(warm.fds, 0);
  // After the warm-up (no faults) every thread holds its kept-alive
  // connections; a fault at the end (a reset, a cut reply) may leave a
  // thread without one, never with more: more is a leak.
  EXPECT_LE(end.fds, warm.fds) << "descriptors leaked";
  EXPECT_GT(warm.rss_kib, 0);
  // A sanitizer's quarantine and shadow memory grow with every allocation:
  // the worker's own memory is measured in builds without one.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(end.rss_kib - warm.rss_kib, 2048) << "memory grew";
#endif
}

// ---------------------------------------------------------------------------
// The Graph soak.

// Tasks of every kind on Graph's grid rules: whole files up to 256 KiB,
// empty files of every kind, chunk files either on the 320 KiB grid (a range
// each) or off it (10 MiB ranges over their concatenation), large files of
// one range and, one in a hundred, of two.
std::vector<int64_t> AddGraphTasks(Scenario& s, size_t n, std::mt19937& rng) {
  constexpr size_t kFragment = 327'680;
  std::vector<int64_t> ids;
  for (size_t i = 0; i < n; ++i) {
    const std::string name = "graph soak " + std::to_string(i) + ".bin";
    const std::string folder = "graph/" + std::to_string(i % 41);
    const uint32_t seed = static_cast<uint32_t>(i) * 31 + 5;
    const bool empty = rng() % 25 == 0;
    switch (rng() % 4) {
      case 0:
        ids.push_back(s.AddSingle(folder, name, Bytes(empty ? 0 : 1 + rng() % (64 * 1024), seed)));
        break;
      case 1:
        ids.push_back(s.AddRemote(folder, name, Bytes(empty ? 0 : 1 + rng() % (256 * 1024), seed)));
        break;
      case 2: {
        std::vector<std::string> pieces;
        if (empty) {
          pieces = {""};
        } else if (rng() % 2 == 0) {
          const size_t grid = 1 + rng() % 2;
          for (size_t p = 0; p < grid; ++p) pieces.push_back(Bytes(kFragment, seed + 1 + p));
          pieces.push_back(Bytes(1 + rng() % (100 * 1024), seed));
        } else {
          const size_t count = 1 + rng() % 4;
          for (size_t p = 0; p < count; ++p) pieces.push_back(Bytes(1 + rng() % (100 * 1024), seed + p));
        }
        ids.push_back(s.AddChunks(folder, name, pieces));
        break;
      }
      default: {
        size_t size = empty ? 0 : 1 + rng() % (256 * 1024);
        if (!empty && rng() % 100 == 0) size = 10 * 1024 * 1024 + 1 + rng() % (512 * 1024);
        ids.push_back(s.AddLarge(folder, name, Bytes(size, seed)));
        break;
      }
    }
  }
  return ids;
}

// Graph's fault profile for about `n` tasks: of the requests of each Graph
// kind, about 10 % throttled (429, Retry-After 1 or 2 s), 2 % reset in the
// middle of their body, 1 % with the reply lost after the work was done (the
// last range's too), and 1 % of the ranges 503; with `deaths`, 0.5 % of the
// ranges find their session dead (expired: 404 on it from then on).
std::vector<std::string> GraphFaults(size_t n, std::mt19937& rng, bool deaths) {
  struct Share {
    double of_requests;
    std::vector<std::string> actions;
  };
  struct Kind {
    std::string name;
    double requests_per_task;
    std::vector<Share> shares;
  };
  const Share throttled{0.10, {"status:429,retry-after:1", "status:429,retry-after:2"}};
  const Share reset{0.02, {"reset-after:1K", "reset-after:16K"}};
  const Share lost{0.01, {"lose-reply"}};
  const std::vector<Kind> kinds = {
      {"content", 0.55, {throttled, reset, lost}},
      {"session", 0.45, {throttled, lost}},
      {"range", 0.75, {throttled, reset, lost, {0.01, {"status:503"}}}},
  };
  std::vector<Kind> chosen = kinds;
  if (deaths) chosen.back().shares.push_back({0.005, {"expire"}});
  std::vector<std::string> out;
  for (const Kind& k : chosen) {
    // Retries add requests: spread the ordinals a little beyond the first sends.
    const size_t requests = std::max<size_t>(
        1, static_cast<size_t>(1.2 * k.requests_per_task * static_cast<double>(n)));
    std::vector<size_t> ordinals(requests);
    for (size_t i = 0; i < requests; ++i) ordinals[i] = i + 1;
    std::shuffle(ordinals.begin(), ordinals.end(), rng);
    size_t next = 0;
    for (const Share& share : k.shares) {
      const size_t count = static_cast<size_t>(share.of_requests * static_cast<double>(requests));
      for (size_t i = 0; i < count && next < ordinals.size(); ++i, ++next) {
        out.push_back(k.name + ":" + std::to_string(ordinals[next]) + "=" +
                      share.actions[rng() % share.actions.size()]);
      }
    }
  }
  return out;
}

// The tasks that failed, for the figures: per task (up to ten) its name and
// kind, and every request to its sessions' upload URLs with what it got.
void PrintFailures(const Json& status) {
  size_t shown = 0;
  for (const auto& t : status["tasks"]) {
    if (t["reports"].empty() || t["reports"].back() != "error" || ++shown > 10) continue;
    std::string events;
    for (const auto& session : status["session_log"]) {
      if (session["path"] != t["target"]) continue;
      events += " [";
      for (const auto& e : session["events"]) events += e.get<std::string>() + ";";
      events += "]";
    }
    std::printf("graph soak: failed: %s (%s); sessions:%s\n",
                t["task_name"].get<std::string>().c_str(), t["kind"].get<std::string>().c_str(),
                events.empty() ? " none" : events.c_str());
  }
  std::fflush(stdout);
}

void RunGraphSoak(int64_t budget) {
  const size_t total = EnvNumber("DRIVEFERRY_GRAPH_SOAK_TASKS", 1000);
  const uint64_t seed = EnvNumber("DRIVEFERRY_SOAK_SEED", 20261221);
  std::mt19937 rng(static_cast<uint32_t>(seed));

  const bool expiry = EnvNumber("DRIVEFERRY_GRAPH_SOAK_EXPIRY", 1) != 0;
  const uint64_t rotate = EnvNumber("DRIVEFERRY_GRAPH_SOAK_TOKEN_ROTATE", 60);

  Scenario s;
  const std::vector<int64_t> ids = AddGraphTasks(s, total, rng);
  EmulatorConfig e;
  e.quiet = true;
  e.faults = GraphFaults(total, rng, expiry);
  if (expiry && rotate > 0) e.options = {"--token-rotate", std::to_string(rotate)};
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.StartEmulator(e));
  WorkerConfig w;
  w.taskNum = 8;
  w.duration = 0;
  w.stallTimeout = 5;
  w.connectTimeout = 5;
  w.graphRetry = budget;
  ASSERT_TRUE(s.StartWorker(w));
  EXPECT_TRUE(s.WaitForReports(3000s, ids));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  s.CheckCommon();
  ASSERT_FALSE(s.statuses().empty());
  const Json& status = s.statuses().back();
  ASSERT_TRUE(status.contains("tasks"));
  // Kept with the logs when the run fails.
  std::ofstream(s.root() + "/status.json") << status.dump(1);
  const Counts c = Count(status);
  std::map<std::string, size_t> fired;
  size_t deaths = 0;
  for (const auto& f : status["faults"]) {
    fired[f["kind"].get<std::string>()] += 1;
    const std::string instruction = f["instruction"];
    if (instruction.size() >= 7 && instruction.compare(instruction.size() - 7, 7, "=expire") == 0) {
      ++deaths;
    }
  }
  const Json& counters = status["counters"];
  const double share = 100.0 * static_cast<double>(c.success) / static_cast<double>(total);
  std::printf(
      "graph soak: graphRetry %lld: %zu tasks in %.1f s, seed %llu, 8 threads\n"
      "graph soak: graphRetry %lld: %zu succeeded (%.2f %%), %zu failed; false successes %zu;"
      " false failures %zu; lost %zu; never handed out %zu; more than one report %zu\n"
      "graph soak: faults: %zu instructions; fired: content %zu, session %zu, range %zu"
      " (session deaths %zu)\n"
      "graph soak: access tokens: rotation %s; %llu handed out, %llu refused as expired\n",
      static_cast<long long>(budget), total, seconds, static_cast<unsigned long long>(seed),
      static_cast<long long>(budget), c.success, share, c.error, c.false_success,
      c.false_failure, c.lost, c.queued, c.duplicates, e.faults.size(), fired["content"],
      fired["session"], fired["range"], deaths,
      expiry && rotate > 0 ? ("every " + std::to_string(rotate) + " s").c_str() : "off",
      static_cast<unsigned long long>(counters.value("tokens_issued", uint64_t{0})),
      static_cast<unsigned long long>(counters.value("expired_tokens", uint64_t{0})));
  std::fflush(stdout);

  if (budget > 0) PrintFailures(status);

  EXPECT_EQ(c.success + c.error, total);
  EXPECT_EQ(c.false_success, 0u);
  // In both modes: a task is reported failed only when OneDrive lacks its
  // file (a whole-file PUT whose reply was lost, refused when repeated, is
  // settled by the stored item).
  EXPECT_EQ(c.false_failure, 0u);
  EXPECT_EQ(c.lost, 0u);
  EXPECT_EQ(c.queued, 0u);
  EXPECT_EQ(c.duplicates, 0u);
  EXPECT_GT(fired["range"], 0u);
  if (budget > 0) {
    EXPECT_GE(c.success * 1000, total * 999) << "fewer than 99.9 % got through";
  } else {
    // Without a budget every throttled reply fails its task.
    EXPECT_GT(c.error, 0u);
  }
}

TEST(SoakTest, GraphFaultProfileWithARecoveryBudget) { RunGraphSoak(600); }

TEST(SoakTest, GraphFaultProfileWithoutARecoveryBudget) { RunGraphSoak(0); }

}  // namespace
}  // namespace driveferry::testing
