#include "platform/yaml.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace driveferry::platform::yaml {
namespace {

struct Conf {
  std::string Token;
  std::string Api;
  int64_t TaskNum = 0;
  int64_t Duration = 0;
  bool operator==(const Conf&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Conf& c) {
  return os << "{" << c.Token << " " << c.Api << " " << c.TaskNum << " " << c.Duration << "}";
}

struct Result {
  Conf conf;
  std::string error;
  int calls = 0;
};

Result DecodeConf(const std::string& text, Conf start = {}) {
  Result r;
  r.conf = start;
  r.error = DecodeMapping(text, [&r](MappingReader& m) {
    ++r.calls;
    m.Read("token", r.conf.Token);
    m.Read("api", r.conf.Api);
    m.Read("taskNum", r.conf.TaskNum);
    m.Read("Duration", r.conf.Duration);
  });
  return r;
}

struct Case {
  std::string name;
  std::string text;
  Conf want;
  std::string error;
};

void RunCases(const std::vector<Case>& cases, int want_calls) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ":\n" + c.text);
    Result r = DecodeConf(c.text);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.conf, c.want);
    EXPECT_EQ(r.calls, want_calls);
  }
}

TEST(YamlDecodeTest, Mappings) {
  RunCases(
      {
          {"all four keys",
           "token: abc-123\napi: http://127.0.0.1:8080/api/v1\ntaskNum: 2\nDuration: 10\n",
           {"abc-123", "http://127.0.0.1:8080/api/v1", 2, 10}, ""},
          {"flow mapping", "{token: t, taskNum: 3}", {"t", "", 3, 0}, ""},
          {"extra keys ignored", "other: [1, 2]\nnested: {a: b}\ntaskNum: 3\n# tail\n",
           {"", "", 3, 0}, ""},
          {"keys are case-sensitive", "duration: 5\nDURATION: 6\nTaskNum: 7\nToken: x\n",
           {}, ""},
          {"text fields take any scalar", "token: 12345\napi: true\n", {"12345", "true", 0, 0}, ""},
          {"quoted text", "token: 'a: b'\napi: \"null\"\n", {"a: b", "null", 0, 0}, ""},
          {"block text", "token: |\n  line1\n  line2\n", {"line1\nline2\n", "", 0, 0}, ""},
          {"integer forms", "taskNum: -2\nDuration: +4\n", {"", "", -2, 4}, ""},
          {"hex and octal", "taskNum: 0x1F\nDuration: 0o17\n", {"", "", 31, 15}, ""},
          {"tagged integer", "taskNum: !!int 7\n", {"", "", 7, 0}, ""},
          {"int64 limits", "taskNum: 9223372036854775807\nDuration: -9223372036854775808\n",
           {"", "", INT64_MAX, INT64_MIN}, ""},
          {"null values", "token:\napi: ~\ntaskNum: null\nDuration:\n", {}, ""},
          {"repeated key: last wins", "taskNum: 2\ntaskNum: 5\n", {"", "", 5, 0}, ""},
          {"document marker", "---\ntaskNum: 1\n...\n", {"", "", 1, 0}, ""},
      },
      1);
}

TEST(YamlDecodeTest, WrongValuesFailButOtherKeysDecode) {
  RunCases(
      {
          {"word", "taskNum: ten\nDuration: 5\ntoken: t\n", {"t", "", 0, 5},
           R"(yaml: cannot decode scalar into field "taskNum" of type int64)"},
          {"single-quoted number", "taskNum: '3'\n", {},
           R"(yaml: cannot decode quoted or tagged scalar into field "taskNum" of type int64)"},
          {"double-quoted number", "Duration: \"3\"\n", {},
           R"(yaml: cannot decode quoted or tagged scalar into field "Duration" of type int64)"},
          {"string tag", "taskNum: !!str 3\n", {},
           R"(yaml: cannot decode quoted or tagged scalar into field "taskNum" of type int64)"},
          {"fraction", "taskNum: 1.5\n", {},
           R"(yaml: cannot decode scalar into field "taskNum" of type int64)"},
          {"integral float", "taskNum: 10.0\n", {},
           R"(yaml: cannot decode scalar into field "taskNum" of type int64)"},
          {"exponent", "taskNum: 1e3\n", {},
           R"(yaml: cannot decode scalar into field "taskNum" of type int64)"},
          {"sign alone", "taskNum: +\n", {},
           R"(yaml: cannot decode scalar into field "taskNum" of type int64)"},
          {"hex without digits", "taskNum: 0x\n", {},
           R"(yaml: cannot decode scalar into field "taskNum" of type int64)"},
          {"bad octal digit", "taskNum: 0o19\n", {},
           R"(yaml: cannot decode scalar into field "taskNum" of type int64)"},
          {"too large", "taskNum: 9223372036854775808\nDuration: 1\n", {"", "", 0, 1},
           R"(yaml: integer out of range for field "taskNum" of type int64)"},
          {"too small", "taskNum: -9223372036854775809\n", {},
           R"(yaml: integer out of range for field "taskNum" of type int64)"},
          {"huge", "taskNum: 123456789012345678901234567890\n", {},
           R"(yaml: integer out of range for field "taskNum" of type int64)"},
          {"sequence as integer", "taskNum: [1]\n", {},
           R"(yaml: cannot decode sequence into field "taskNum" of type int64)"},
          {"sequence as text", "token:\n  - a\n  - b\napi: x\n", {"", "x", 0, 0},
           R"(yaml: cannot decode sequence into field "token" of type string)"},
          {"mapping as text", "api: {host: h}\n", {},
           R"(yaml: cannot decode mapping into field "api" of type string)"},
          {"first failure is kept", "Duration: x\ntaskNum: y\n", {},
           R"(yaml: cannot decode scalar into field "taskNum" of type int64)"},
      },
      1);
}

TEST(YamlDecodeTest, EmptyDocumentsCallNothing) {
  RunCases(
      {
          {"empty", "", {}, ""},
          {"blank lines", "  \n\n\t\n", {}, ""},
          {"comments only", "# conf\n   # nothing here\n", {}, ""},
          {"marker only", "---\n", {}, ""},
          {"null", "~\n", {}, ""},
      },
      0);
}

TEST(YamlDecodeTest, NotAMappingOrNotYaml) {
  RunCases(
      {
          {"braces", "{{{", {}, "yaml: syntax error at line 1"},
          {"open flow sequence", "a: [b", {}, "yaml: syntax error at line 1"},
          {"bad indentation", "token: a\n  api: b\n", {}, "yaml: syntax error at line 2"},
          {"unclosed quote", "taskNum: 1\ntoken: \"abc", {}, "yaml: syntax error at line 2"},
          {"unclosed quote before line breaks", "taskNum: 1\ntoken: \"abc\n\n", {},
           "yaml: syntax error at line 2"},
          {"unclosed single quote over lines", "token: 'abc\napi: x\n", {},
           "yaml: syntax error at line 2"},
          {"tab indentation", "token:\n\t- a\n", {}, "yaml: syntax error at line 2"},
          {"list", "- token: a\n- taskNum: 2\n", {},
           "yaml: cannot decode sequence into a mapping at the top level"},
          {"scalar", "just some text", {},
           "yaml: cannot decode scalar into a mapping at the top level"},
          {"quoted scalar", "'taskNum: 2'", {},
           "yaml: cannot decode quoted or tagged scalar into a mapping at the top level"},
      },
      0);
}

TEST(YamlDecodeTest, MissingAndNullLeavePresetFields) {
  Conf start{"tok", "api", 4, 9};
  Result r = DecodeConf("token: ~\ntaskNum:\nother: 1\n", start);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.conf, start);
  r = DecodeConf("taskNum: ten\n", start);
  EXPECT_NE(r.error, "");
  EXPECT_EQ(r.conf, start);
}

TEST(YamlDecodeTest, ErrorsNeverQuoteTheDocument) {
  const std::string secret = "s3cr3t-T0ken";
  const std::vector<std::string> texts = {
      "token: " + secret + "\ntaskNum: " + secret + "\n",
      "token: [" + secret + "]\n",
      "token: {" + secret + ": 1}\n",
      "Duration: '" + secret + "'\n",
      secret + "\n",
      "- " + secret + "\n",
      "token: \"" + secret + "\n",
      "token: " + secret + "\n  bad: [\n",
      secret + ": {{\n",
      "token: " + secret + "\ntaskNum: 99999999999999999999" + secret + "\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Result r = DecodeConf(text);
    EXPECT_NE(r.error, "");
    EXPECT_EQ(r.error.find("s3cr3t"), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find("T0ken"), std::string::npos) << r.error;
  }
}

TEST(YamlDecodeTest, ListsOfScalars) {
  struct Case {
    std::string text;
    std::vector<std::string> want;  // the field starts as {"preset"}
    bool ok;
  };
  const std::vector<Case> cases = {
      {"roots: [/a, \"/b c\", 3]\n", {"/a", "/b c", "3"}, true},
      {"roots:\n  - /a\n  - /b\n", {"/a", "/b"}, true},
      {"roots: []\n", {}, true},
      {"roots:\n", {"preset"}, true},
      {"other: [1]\n", {"preset"}, true},
      {"roots: /a\n", {"preset"}, false},
      {"roots: [/a, [/b]]\n", {"preset"}, false},
      {"roots: [/a, {b: 1}]\n", {"preset"}, false},
      {"roots: {a: 1}\n", {"preset"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> roots = {"preset"};
    std::string error =
        DecodeMapping(c.text, [&](MappingReader& m) { m.Read("roots", roots); });
    EXPECT_EQ(error.empty(), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error.find("field \"roots\" of type list of strings"), std::string::npos) << error;
    }
    EXPECT_EQ(roots, c.want);
  }
}

TEST(YamlKeysTest, TopLevelScalarKeysInFileOrderWithTheirLines) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, int>> want;
  };
  const std::vector<Case> cases = {
      {"token: a\n\n# a comment\nDuration: 5\ntoken: b\n",
       {{"token", 1}, {"Duration", 4}, {"token", 5}}},
      {"a:\n  nested: 1\nb: [1, 2]\n", {{"a", 1}, {"b", 3}}},
      {"[x]: 1\ny: 2\n", {{"y", 2}}},
      {"", {}},
      {"- a\n- b\n", {}},
      {"just text\n", {}},
      {"token: [unclosed\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::pair<std::string, int>> got;
    for (const Key& k : TopLevelKeys(c.text)) got.emplace_back(k.name, k.line);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace driveferry::platform::yaml
