/*
 * Checks how ParseOptions turns a list of arguments into an Options value and an error string,
 * without starting a server. The parser fills the caller's Options and help flag; an empty return
 * means success, and otherwise the text names what was refused. Two tests read accepted command
 * lines back field by field, next to the values an untouched Options holds, and a table of bad
 * lines checks the error text.
 */
#include <gtest/gtest.h>

#include "emulator/options.h"

namespace driveferry::emulator {
namespace {

TEST(Options, ReadsTheCommandLine) {
  Options o;
  // Starts true so that the check below proves the parser clears it when no help is asked for.
  bool help = true;
  ASSERT_EQ(ParseOptions({"--port", "8080", "--address=0.0.0.0", "--prefix", "api/v1/", "--token", "t",
                          "--drive", "/d", "--lenient", "--fault", "range:2=status:500", "--fault",
                          "content:*=reset"},
                         o, help),
            "");
  EXPECT_FALSE(help);
  EXPECT_EQ(o.port, 8080);
  EXPECT_EQ(o.address, "0.0.0.0");
  // The argument was "api/v1/": the parser adds the leading slash and drops the trailing one.
  EXPECT_EQ(o.prefix, "/api/v1");
  EXPECT_EQ(o.token, "t");
  EXPECT_EQ(o.drive_dir, "/d");
  EXPECT_TRUE(o.lenient);
  EXPECT_FALSE(o.discard);
  // Must be an ASSERT, since the next line indexes the second element.
  ASSERT_EQ(o.faults.size(), 2u);
  EXPECT_EQ(o.faults[1].kind, "content");
}

TEST(Options, ReadsTheGraphRulesAndTheirRelaxations) {
  // Never passed to the parser, so it shows the initial values.
  Options defaults;
  EXPECT_EQ(defaults.simple_max, 250'000'000u);
  EXPECT_EQ(defaults.session_conflict, Conflict::kFail);
  EXPECT_FALSE(defaults.business);
  EXPECT_FALSE(defaults.empty_session);
  EXPECT_EQ(defaults.throttle, 0);

  Options o;
  bool help = false;
  ASSERT_EQ(ParseOptions({"--discard", "--simple-max", "0", "--session-ttl=2.5", "--business",
                          "--allow-empty-session", "--session-conflict", "rename", "--throttle",
                          "20", "--quota", "5000", "--token-ttl", "90.5", "--token-rotate", "60", "--upload-host",
                          "up.example", "--requeue-after", "1.5"},
                         o, help),
            "");
  EXPECT_EQ(o.simple_max, 0u);
  // 2.5, like 90.5 and 1.5 below, is exact in binary, so plain equality holds.
  EXPECT_EQ(o.session_ttl, 2.5);
  EXPECT_TRUE(o.business);
  EXPECT_TRUE(o.empty_session);
  EXPECT_EQ(o.session_conflict, Conflict::kRename);
  EXPECT_EQ(o.throttle, 20);
  EXPECT_EQ(o.quota, 5000u);
  EXPECT_EQ(o.token_ttl, 90.5);
  EXPECT_EQ(o.token_rotate, 60);
  EXPECT_EQ(o.upload_host, "up.example");
  EXPECT_EQ(o.requeue_after, 1.5);
  EXPECT_EQ(defaults.requeue_after, 0);
  EXPECT_EQ(defaults.quota, 0u);
  EXPECT_EQ(defaults.token_ttl, 0);
  EXPECT_EQ(defaults.upload_host, "");
}

TEST(Options, RefusesBadInput) {
  struct Case {
    std::vector<std::string> args;
    const char* error_part;
  };
  // Apart from the first row and "--discard=yes", each row carries a plain --discard, which meets
  // the first row's demand, so the error comes from what follows it.
  const Case cases[] = {
      {{}, "--drive DIR or --discard"},
      {{"--discard", "--port", "70000"}, "--port"},
      {{"--discard", "--port"}, "--port"},
      {{"--discard", "--bogus"}, "unknown option"},
      {{"--discard", "--fault", "range:1=explode"}, "unknown action"},
      {{"--discard=yes"}, "--discard"},
      {{"--discard", "--simple-max", "-1"}, "--simple-max"},
      {{"--discard", "--session-ttl", "-3"}, "--session-ttl"},
      {{"--discard", "--session-conflict", "keep"}, "--session-conflict"},
      {{"--discard", "--throttle", "x"}, "--throttle"},
      {{"--discard", "--business=no"}, "--business"},
      {{"--discard", "--quota", "lots"}, "--quota"},
      {{"--discard", "--token-ttl", "-1"}, "--token-ttl"},
      {{"--discard", "--token-rotate", "x"}, "--token-rotate"},
      {{"--discard", "--upload-host", "a/b"}, "--upload-host"},
      {{"--discard", "--requeue-after", "-2"}, "--requeue-after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_part);
    // Fresh for each row, so nothing parsed earlier carries over.
    Options o;
    bool help = false;
    std::string err = ParseOptions(c.args, o, help);
    // A row wrongly accepted fails here too, as an empty string contains no error_part.
    EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace driveferry::emulator
