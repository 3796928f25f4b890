#include <gtest/gtest.h>

#include "emulator/options.h"

namespace driveferry::emulator {
namespace {

TEST(Options, ReadsTheCommandLine) {
  Options o;
  bool help = true;
  ASSERT_EQ(ParseOptions({"--port", "8080", "--address=0.0.0.0", "--prefix", "api/v1/", "--token", "t",
                          "--drive", "/d", "--lenient", "--fault", "range:2=status:500", "--fault",
                          "content:*=reset"},
                         o, help),
            "");
  EXPECT_FALSE(help);
  EXPECT_EQ(o.port, 8080);
  EXPECT_EQ(o.address, "0.0.0.0");
  EXPECT_EQ(o.prefix, "/api/v1");
  EXPECT_EQ(o.token, "t");
  EXPECT_EQ(o.drive_dir, "/d");
  EXPECT_TRUE(o.lenient);
  EXPECT_FALSE(o.discard);
  ASSERT_EQ(o.faults.size(), 2u);
  EXPECT_EQ(o.faults[1].kind, "content");
}

TEST(Options, RefusesBadInput) {
  struct Case {
    std::vector<std::string> args;
    const char* error_part;
  };
  const Case cases[] = {
      {{}, "--drive DIR or --discard"},
      {{"--discard", "--port", "70000"}, "--port"},
      {{"--discard", "--port"}, "--port"},
      {{"--discard", "--bogus"}, "unknown option"},
      {{"--discard", "--fault", "range:1=explode"}, "unknown action"},
      {{"--discard=yes"}, "--discard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_part);
    Options o;
    bool help = false;
    std::string err = ParseOptions(c.args, o, help);
    EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace driveferry::emulator
