// conf.yaml: its table of keys, decoding, the values start-up settles on
// with their warnings, the error lines, --check's listing and the size
// limit.
#include "startup/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "startup/conf_table.h"
#include "support/temp_dir.h"
#include "support/test_support.h"
#include "working_dir.h"

namespace driveferry {
namespace {

using testing::LogCapture;
using testing::TempDir;

constexpr const char* kToken = "tok-5e2a-never-printed";
constexpr const char* kDefaultGraph = "https://graph.microsoft.com/v1.0";

// A decoded record: the defaults with the given values.
taskConfig Want(std::string token = "", std::string api = "", int64_t taskNum = 0,
                int64_t duration = 0, int64_t connect = 30, int64_t stall = 120,
                std::string graph = kDefaultGraph) {
  taskConfig c = DefaultConf();
  c.TOKEN = std::move(token);
  c.APIURL = std::move(api);
  c.TASKNUM = taskNum;
  c.DURATION = duration;
  c.connect_timeout = connect;
  c.stall_timeout = stall;
  c.graph = std::move(graph);
  return c;
}

TEST(TaskConfigTest, DecodesTheStartUpTable) {
  struct Case {
    std::string name;
    std::string yaml;
    bool ok;
    taskConfig want;
  };
  const std::vector<Case> cases = {
      {"all keys",
       "token: abc\napi: https://site.example/api\ntaskNum: 2\nDuration: 10\n"
       "connectTimeout: 5\nstallTimeout: 7\ngraph: https://graph.microsoft.us/v1.0\n",
       true, Want("abc", "https://site.example/api", 2, 10, 5, 7, "https://graph.microsoft.us/v1.0")},
      {"empty file", "", true, Want()},
      {"only a comment", "# nothing here\n", true, Want()},
      {"interval under a lower-case key is ignored", "duration: 5\ntaskNum: 1\n", true,
       Want("", "", 1)},
      {"other keys are ignored", "Token: x\nAPI: y\nextra: [1, 2]\ntaskNum: 3\n", true,
       Want("", "", 3)},
      {"a number is a text for a text key", "token: 12345\n", true, Want("12345")},
      {"quoted text", "token: \"a b: c\"\n", true, Want("a b: c")},
      {"negative numbers", "taskNum: -1\nDuration: -3\n", true, Want("", "", -1, -3)},
      {"null leaves the default", "taskNum:\nDuration: ~\nstallTimeout:\n", true, Want()},
      {"a zero timeout is decoded as written", "connectTimeout: 0\n", true,
       Want("", "", 0, 0, 0)},
      {"text for an integer", "taskNum: ten\n", false, {}},
      {"quoted integer", "taskNum: '3'\n", false, {}},
      {"float for an integer", "Duration: 1.5\n", false, {}},
      {"integer out of range", "Duration: 9223372036854775808\n", false, {}},
      {"integer timeout as text", "stallTimeout: soon\n", false, {}},
      {"list for a text", "token: [a, b]\n", false, {}},
      {"mapping for a text", "api: {a: 1}\n", false, {}},
      {"top level is a list", "- token\n- api\n", false, {}},
      {"top level is a scalar", "just text\n", false, {}},
      {"not YAML", "token: [unclosed\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    taskConfig got;
    std::string error = got.Decode(c.yaml);
    EXPECT_EQ(error.empty(), c.ok) << error;
    if (!c.ok) continue;
    EXPECT_EQ(got.TOKEN, c.want.TOKEN);
    EXPECT_EQ(got.APIURL, c.want.APIURL);
    EXPECT_EQ(got.TASKNUM, c.want.TASKNUM);
    EXPECT_EQ(got.DURATION, c.want.DURATION);
    EXPECT_EQ(got.connect_timeout, c.want.connect_timeout);
    EXPECT_EQ(got.stall_timeout, c.want.stall_timeout);
    EXPECT_EQ(got.graph, c.want.graph);
    EXPECT_EQ(got.stats_interval, c.want.stats_interval);
    EXPECT_EQ(got.stop_timeout, c.want.stop_timeout);
    EXPECT_EQ(got.graph_retry, c.want.graph_retry);
  }
}

// The annotated example that the package installs as /etc/driveferry/conf.yaml:
// its keys as shipped, and its commented-out optional keys once uncommented,
// must land in the fields they document.
TEST(TaskConfigTest, ShippedExampleSetsTheKeysItDocuments) {
  std::ifstream in(std::string(DRIVEFERRY_SOURCE_DIR) + "/packaging/conf.yaml");
  ASSERT_TRUE(in) << "packaging/conf.yaml";
  std::string shipped;
  std::string uncommented;
  static const std::regex optional_key(R"(^# ([A-Za-z]+): (.*)$)");
  for (std::string line; std::getline(in, line);) {
    shipped += line + "\n";
    std::smatch m;
    if (std::regex_match(line, m, optional_key)) line = m[1].str() + ": " + m[2].str();
    uncommented += line + "\n";
  }

  taskConfig conf;
  ASSERT_EQ(conf.Decode(shipped), "");
  EXPECT_EQ(conf.TOKEN, "change-me");
  EXPECT_EQ(conf.APIURL, "https://files.example.org/api/v1/worker");
  EXPECT_EQ(conf.TASKNUM, 2);
  EXPECT_EQ(conf.DURATION, 10);
  EXPECT_EQ(conf.graph_retry, 1800);
  // The state directory the unit makes (StateDirectory=driveferry).
  EXPECT_EQ(conf.state_dir, "/var/lib/driveferry");

  taskConfig all;
  ASSERT_EQ(all.Decode(uncommented), "") << uncommented;
  EXPECT_EQ(all.connect_timeout, 30);
  EXPECT_EQ(all.stall_timeout, 120);
  EXPECT_EQ(all.graph, "https://graph.microsoft.com/v1.0");
  EXPECT_EQ(all.stats_interval, 300);
  EXPECT_EQ(all.stop_timeout, 60);
  // What the example documents as the defaults are the defaults.
  taskConfig defaults = DefaultConf();
  EXPECT_EQ(all.connect_timeout, defaults.connect_timeout);
  EXPECT_EQ(all.stall_timeout, defaults.stall_timeout);
  EXPECT_EQ(all.graph, defaults.graph);
  EXPECT_EQ(all.stats_interval, defaults.stats_interval);
  EXPECT_EQ(all.stop_timeout, defaults.stop_timeout);
}

TEST(TaskConfigTest, ReadRootsIsAListOfTexts) {
  struct Case {
    std::string yaml;
    bool ok;
    std::vector<std::string> want;
  } cases[] = {
      {"readRoots: [/srv/site, /data]\n", true, {"/srv/site", "/data"}},
      {"readRoots:\n  - /srv/site\n", true, {"/srv/site"}},
      {"readRoots: []\n", true, {}},
      {"readRoots:\n", true, {}},
      {"readRoots: /srv/site\n", false, {}},
      {"readRoots: [[/srv]]\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    taskConfig conf;
    EXPECT_EQ(conf.Decode(c.yaml).empty(), c.ok);
    if (c.ok) {
      EXPECT_EQ(conf.read_roots, c.want);
    }
  }
}

TEST(TaskConfigTest, DecodeErrorsDoNotQuoteTheFile) {
  taskConfig conf;
  std::string error = conf.Decode(std::string("token: ") + kToken + "\ntaskNum: [\n");
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find(kToken), std::string::npos) << error;
}

TEST(TaskConfigTest, DescribeShowsAddressThreadsAndIntervalButNeverTheToken) {
  struct Case {
    taskConfig conf;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{kToken, "http://x", 2, 10, 0, 0, ""}, "{http://x 2 10}"},
      {{}, "{ 0 0}"},
      {{kToken, "https://a.example/api/", -1, -5, 30, 120, "https://g"},
       "{https://a.example/api/ -1 -5}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.conf.Describe(), c.want);
  }
}

TEST(SettleConfTest, NearMissKeysAndAnIntervalOfZeroOrLess) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> want;
  };
  const std::string no_interval =
      "Duration is 0: a busy queue is polled back to back, an empty or failing one every second "
      "or slower; set Duration (seconds) in conf.yaml";
  const std::vector<Case> cases = {
      {"all well", "token: t\ntaskNum: 1\nDuration: 5\n", {}},
      {"interval absent", "taskNum: 1\n", {no_interval}},
      {"interval negative", "Duration: -2\n",
       {"Duration is -2: a busy queue is polled back to back, an empty or failing one every "
        "second or slower; set Duration (seconds) in conf.yaml"}},
      {"interval in lower case", "taskNum: 1\nduration: 5\n",
       {"conf.yaml line 2: key \"duration\" is ignored; keys match with their letter case, did "
        "you mean \"Duration\"?",
        no_interval}},
      {"several near misses, in file order", "Duration: 5\nTaskNum: 2\nSTOPTIMEOUT: 3\n",
       {"conf.yaml line 2: key \"TaskNum\" is ignored; keys match with their letter case, did "
        "you mean \"taskNum\"?",
        "conf.yaml line 3: key \"STOPTIMEOUT\" is ignored; keys match with their letter case, "
        "did you mean \"stopTimeout\"?"}},
      {"an unknown key is no near miss", "Duration: 5\ninterval: 5\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    taskConfig conf;
    ASSERT_EQ(conf.Decode(c.yaml), "");
    EXPECT_EQ(SettleConf(c.yaml, conf), c.want);
  }

  std::vector<platform::yaml::Key> unknown =
      UnknownConfKeys("token: t\ninterval: 5\nduration: 5\ngraphRetry: 3\nextra: [1]\n");
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0].name, "interval");
  EXPECT_EQ(unknown[0].line, 2);
  EXPECT_EQ(unknown[1].name, "extra");
  EXPECT_EQ(unknown[1].line, 5);
}

TEST(SettleConfTest, NewKeysDefaultAndDecode) {
  taskConfig defaults;
  ASSERT_EQ(defaults.Decode("taskNum: 1\n"), "");
  EXPECT_EQ(defaults.stats_interval, 300);
  EXPECT_EQ(defaults.stop_timeout, 60);
  taskConfig set;
  ASSERT_EQ(set.Decode("statsInterval: 0\nstopTimeout: 5\n"), "");
  EXPECT_EQ(set.stats_interval, 0);
  EXPECT_EQ(set.stop_timeout, 5);
  taskConfig bad;
  EXPECT_NE(bad.Decode("stopTimeout: soon\n"), "");
}

TEST(DescribeConfErrorTest, NamesKeyLineAndTypeButNeverTheValue) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> must_hold;
  };
  const std::string secret = std::string(kToken);
  const std::vector<Case> cases = {
      {"text for an integer", "token: " + secret + "\napi: x\ntaskNum: " + secret + "\n",
       {"key \"taskNum\" at line 3 must be an integer"}},
      {"quoted integer", "Duration: '5'\n", {"key \"Duration\" at line 1 must be an integer"}},
      {"out of range", "\n\nstopTimeout: 99999999999999999999\n",
       {"key \"stopTimeout\" at line 3 must be an integer", "out of range"}},
      {"list for a text", "token: [" + secret + "]\n", {"key \"token\" at line 1 must be a text"}},
      {"syntax error", "token: " + secret + "\napi: [\n", {"syntax error at line"}},
      {"top level not a mapping", "- " + secret + "\n", {"into a mapping at the top level"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    taskConfig conf;
    std::string error = conf.Decode(c.yaml);
    ASSERT_NE(error, "");
    std::string line = DescribeConfError(c.yaml, error);
    EXPECT_EQ(line.rfind("Cant not prase config.yaml: ", 0), 0u) << line;
    for (const std::string& part : c.must_hold) {
      EXPECT_NE(line.find(part), std::string::npos) << line;
    }
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}


// Every integer key is kept in a sane range; each change is a warning that
// names the key, the value given and the value used. 10^10 seconds or 10^12
// threads would overflow the clock's and the watchdog's arithmetic.
TEST(SettleConfTest, EveryIntegerKeyIsKeptInItsRange) {
  struct Case {
    std::string yaml;  // besides "Duration: 5"
    std::vector<std::pair<int64_t taskConfig::*, int64_t>> want;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"", {{&taskConfig::connect_timeout, 30}, {&taskConfig::stall_timeout, 120},
            {&taskConfig::stats_interval, 300}, {&taskConfig::stop_timeout, 60},
            {&taskConfig::graph_retry, 0}}, {}},
      {"connectTimeout: 0\nstallTimeout: 0\n",
       {{&taskConfig::connect_timeout, 30}, {&taskConfig::stall_timeout, 120}}, {}},
      {"connectTimeout: 1\nstallTimeout: 86400\n",
       {{&taskConfig::connect_timeout, 1}, {&taskConfig::stall_timeout, 86400}}, {}},
      {"connectTimeout: -3\nstallTimeout: 10000000000\n",
       {{&taskConfig::connect_timeout, 30}, {&taskConfig::stall_timeout, 86400}},
       {"connectTimeout -3 is below 1 second; using the default 30",
        "stallTimeout 10000000000 is beyond 86400 seconds; using 86400"}},
      {"connectTimeout: 86401\nstallTimeout: -1\n",
       {{&taskConfig::connect_timeout, 86400}, {&taskConfig::stall_timeout, 120}},
       {"connectTimeout 86401 is beyond 86400 seconds; using 86400",
        "stallTimeout -1 is below 1 second; using the default 120"}},
      {"taskNum: 1024\n", {{&taskConfig::TASKNUM, 1024}}, {}},
      {"taskNum: 1000000000000\n", {{&taskConfig::TASKNUM, 1024}},
       {"taskNum 1000000000000 is beyond 1024; using 1024"}},
      {"taskNum: -9223372036854775808\n",
       {{&taskConfig::TASKNUM, std::numeric_limits<int64_t>::min()}}, {}},
      {"statsInterval: 0\nstopTimeout: 0\ngraphRetry: 86400\n",
       {{&taskConfig::stats_interval, 0}, {&taskConfig::stop_timeout, 0},
        {&taskConfig::graph_retry, 86400}}, {}},
      {"statsInterval: 10000000000\nstopTimeout: 10000000000\ngraphRetry: 1000000000000\n",
       {{&taskConfig::stats_interval, 86400}, {&taskConfig::stop_timeout, 86400},
        {&taskConfig::graph_retry, 86400}},
       {"statsInterval 10000000000 is beyond 86400 seconds; using 86400",
        "stopTimeout 10000000000 is beyond 86400 seconds; using 86400",
        "graphRetry 1000000000000 is beyond 86400 seconds; using 86400"}},
      {"statsInterval: -5\nstopTimeout: -1\ngraphRetry: -2\n",
       {{&taskConfig::stats_interval, 0}, {&taskConfig::stop_timeout, 0},
        {&taskConfig::graph_retry, 0}},
       {"statsInterval -5 is below 0 seconds; using 0", "stopTimeout -1 is below 0 seconds; using 0",
        "graphRetry -2 is below 0 seconds; using 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const std::string yaml = "Duration: 5\n" + c.yaml;
    taskConfig conf;
    ASSERT_EQ(conf.Decode(yaml), "");
    EXPECT_EQ(SettleConf(yaml, conf), c.warnings);
    for (const auto& [field, value] : c.want) EXPECT_EQ(conf.*field, value);
  }

  // The interval: cut to a day, and below 1 s the warning of its own.
  struct Interval {
    std::string yaml;
    int64_t want;
    std::vector<std::string> warnings;
  };
  const std::string back_to_back =
      ": a busy queue is polled back to back, an empty or failing one every second or slower; "
      "set Duration (seconds) in conf.yaml";
  const std::vector<Interval> intervals = {
      {"Duration: 86400\n", 86400, {}},
      {"Duration: 10000000000\n", 86400,
       {"Duration 10000000000 is beyond 86400 seconds; using 86400"}},
      {"Duration: -7\n", -7, {"Duration is -7" + back_to_back}},
  };
  for (const Interval& c : intervals) {
    SCOPED_TRACE(c.yaml);
    taskConfig conf;
    ASSERT_EQ(conf.Decode(c.yaml), "");
    EXPECT_EQ(SettleConf(c.yaml, conf), c.warnings);
    EXPECT_EQ(conf.DURATION, c.want);
  }
}

TEST(SettleConfTest, ApiOverPlainHttpOffThisMachineIsWarnedAbout) {
  struct Case {
    std::string api;
    std::string host;  // in the warning; empty: no warning
  };
  const std::vector<Case> cases = {
      {"http://files.example.org/api", "files.example.org"},
      {"http://10.0.0.7:8080/api", "10.0.0.7:8080"},
      {"HTTP://files.example.org/api", "files.example.org"},
      {"http://worker:pw-5e2a@files.example.org/api", "files.example.org"},
      {"https://files.example.org/api", ""},
      {"http://127.0.0.1:8080/api", ""},
      {"http://localhost/api", ""},
      {"http://[::1]:8080/api", ""},
      {"", ""},
      {"files.example.org/api", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    const std::string yaml = "api: \"" + c.api + "\"\nDuration: 5\n";
    taskConfig conf;
    ASSERT_EQ(conf.Decode(yaml), "");
    std::vector<std::string> warnings = SettleConf(yaml, conf);
    if (c.host.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "api uses plain http to " + c.host +
                               ", which is not this machine: the task server token and the "
                               "access tokens of the storage policies travel in clear text; "
                               "use https");
    EXPECT_EQ(warnings[0].find("pw-5e2a"), std::string::npos);
  }
}

TEST(ConfListingTest, EveryKeyInTableOrderAndNeverTheToken) {
  const std::string yaml = std::string("token: ") + kToken +
                           "\napi: https://x.example/api\ntaskNum: 2\nDuration: 10\n"
                           "stopTimeout: 5\nstallTimeout: 0\n";
  taskConfig conf;
  ASSERT_EQ(conf.Decode(yaml), "");
  SettleConf(yaml, conf);
  EXPECT_EQ(ConfListing(conf), (std::vector<std::string>{
                                   "token: (set)",
                                   "api: https://x.example/api",
                                   "taskNum: 2",
                                   "Duration: 10",
                                   "connectTimeout: 30 (default)",
                                   "stallTimeout: 120 (default)",
                                   "graph: https://graph.microsoft.com/v1.0 (default)",
                                   "statsInterval: 300 (default)",
                                   "stopTimeout: 5",
                                   "graphRetry: 0 (default)",
                                   "readRoots: [] (default)",
                                   "stateDir:  (default)",
                                  "bandwidth: 0 (default)",
                                  "metricsFile:  (default)",
                               }));
  EXPECT_EQ(ConfListing(DefaultConf())[0], "token: (not set) (default)");
}

// The table's kinds that no key of ours uses yet, on a record of the test's
// own: a list of texts and a byte size with a suffix.
struct Sample {
  std::vector<std::string> roots;
  int64_t rate = 0;
};
const conf::Row<Sample> kSampleRows[] = {
    {.name = "roots", .field = &Sample::roots, .type = conf::Type::kTextList},
    {.name = "rate",
     .field = &Sample::rate,
     .type = conf::Type::kBytes,
     .number_default = 1024,
     .range = {.min = 1, .max = int64_t{1} << 40}},
};

TEST(ConfTableTest, ListsOfTextsAndByteSizes) {
  struct Case {
    std::string yaml;
    bool ok;
    std::vector<std::string> roots;
    int64_t rate;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"", true, {}, 1024, {}},
      {"roots: [/srv/a, \"/srv/b c\"]\n", true, {"/srv/a", "/srv/b c"}, 1024, {}},
      {"roots:\n  - /srv/a\n  - /srv/b\n", true, {"/srv/a", "/srv/b"}, 1024, {}},
      {"roots: []\n", true, {}, 1024, {}},
      {"roots: /srv/a\n", false, {}, 0, {}},
      {"roots: [[/srv/a]]\n", false, {}, 0, {}},
      {"roots: {a: b}\n", false, {}, 0, {}},
      {"rate: 1234\n", true, {}, 1234, {}},
      {"rate: 512K\n", true, {}, 512 * 1024, {}},
      {"rate: 10M\n", true, {}, 10 * 1024 * 1024, {}},
      {"rate: 2G\n", true, {}, int64_t{2} << 30, {}},
      {"rate: 2048G\n", true, {}, int64_t{1} << 40,
       {"rate 2199023255552 is beyond 1099511627776 bytes; using 1099511627776"}},
      {"rate: 0\n", true, {}, 1, {"rate 0 is below 1 byte; using 1"}},
      {"rate: 10m\n", false, {}, 0, {}},
      {"rate: 10 M\n", false, {}, 0, {}},
      {"rate: M\n", false, {}, 0, {}},
      {"rate: -5\n", false, {}, 0, {}},
      {"rate: 1.5M\n", false, {}, 0, {}},
      {"rate: 9999999999999G\n", false, {}, 0, {}},
      {"rate: 99999999999999999999\n", false, {}, 0, {}},
      {"rate: [1]\n", false, {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Sample got;
    std::string error = conf::Decode(std::span<const conf::Row<Sample>>(kSampleRows), c.yaml, got);
    EXPECT_EQ(error.empty(), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error.find("field \""), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(conf::Settle(std::span<const conf::Row<Sample>>(kSampleRows), got), c.warnings);
    EXPECT_EQ(got.roots, c.roots);
    EXPECT_EQ(got.rate, c.rate);
  }
  Sample listed{{"/srv/a", "/srv/b"}, 10 * 1024 * 1024};
  EXPECT_EQ(conf::Listing(std::span<const conf::Row<Sample>>(kSampleRows), listed),
            (std::vector<std::string>{"roots: [/srv/a, /srv/b]", "rate: 10485760"}));
}

// A conf.yaml beyond 1 MiB is refused with its size before it is read: a
// sparse file of a gigabyte costs no memory.
TEST(LoadConfTest, SizeLimitIsCheckedBeforeTheFileIsRead) {
  LogCapture log;
  TempDir dir;
  testing::InWorkingDir in(dir.path());
  ASSERT_TRUE(in.ok());
  struct Case {
    std::string name;
    int64_t size;  // the file is "taskNum: 3\n" padded with blanks to this size
    ConfStatus want;
    std::string line;  // the one log line; empty: none
  };
  const std::vector<Case> cases = {
      {"exactly the limit", kMaxConfBytes, ConfStatus::kOk, ""},
      {"a byte beyond", kMaxConfBytes + 1, ConfStatus::kTooLarge,
       "[ERROR] conf.yaml is 1048577 bytes, more than the 1048576 bytes a configuration may "
       "hold"},
      {"a gigabyte", int64_t{1} << 30, ConfStatus::kTooLarge,
       "[ERROR] conf.yaml is 1073741824 bytes, more than the 1048576 bytes a configuration may "
       "hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = "taskNum: 3\n";
    {
      std::ofstream out(dir.path() + "/conf.yaml", std::ios::trunc);
      out << head;
      if (c.size <= kMaxConfBytes + 1) out << std::string(static_cast<size_t>(c.size) - head.size(), ' ');
    }
    if (c.size > kMaxConfBytes + 1) {
      ASSERT_EQ(::truncate((dir.path() + "/conf.yaml").c_str(), c.size), 0);
    }
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    const size_t lines_before = log.Messages().size();
    taskConfig conf;
    EXPECT_EQ(LoadConf(conf), c.want);
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB of peak memory";
    std::vector<std::string> lines = log.Messages();
    lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(lines_before));
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(conf.TASKNUM, 3);
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
      EXPECT_EQ(conf.getConf(), "Cant not read config.yaml");
    }
  }
}

}  // namespace
}  // namespace driveferry
