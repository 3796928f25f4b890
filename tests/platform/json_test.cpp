/*
 * Checks how JSON text is decoded into records, lists, string maps and held values, and the exact
 * error strings that come back. A record type takes part through a DecodeJson overload, which
 * calls Read on an ObjectReader once per field. RunCases decodes a text into a fresh Record and
 * compares both the returned error, empty on success, and the whole record, so a failing case also
 * states what was still filled in. Malformed or too deeply nested text decodes nothing, while a
 * value of the wrong type costs only its own field or element.
 */
#include "platform/json.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace driveferry::platform::json {
namespace {

// The defaults matter: an element that is null or of the wrong kind shows up in the expected lists
// as an Item with an empty name and size 0.
struct Item {
  std::string Name;
  int64_t Size = 0;
  bool operator==(const Item&) const = default;
};

// Name is read before size, so when both are wrong the failure on name is the one reported. The
// same overload serves an Item at the top level, inside a Record and inside a list.
void DecodeJson(ObjectReader& r, Item& out) {
  r.Read("name", out.Name);
  r.Read("size", out.Size);
}

// Holds one field for each kind of target under test: string, signed and unsigned integer, bool,
// raw value, list of strings, nested record and list of records. The defaulted comparison covers
// all of them, so a field written by mistake fails a case even if the case is about another field.
struct Record {
  std::string Name;
  int64_t ID = 0;
  uint64_t FSize = 0;
  bool Done = false;
  Value Attr;
  std::vector<std::string> Tags;
  Item Main;
  std::vector<Item> Items;
  bool operator==(const Record&) const = default;
};

// Fields are read in this order, which decides which failure comes first.
void DecodeJson(ObjectReader& r, Record& out) {
  r.Read("name", out.Name);
  r.Read("id", out.ID);
  r.Read("fsize", out.FSize);
  r.Read("done", out.Done);
  r.Read("attr", out.Attr);
  r.Read("tags", out.Tags);
  r.Read("main", out.Main);
  r.Read("items", out.Items);
}

// Lets a failed EXPECT_EQ print the record's fields instead of raw bytes. It has to stay in the
// namespace of Record, where the test library's printer finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Record& r) {
  os << "{Name=" << r.Name << " ID=" << r.ID << " FSize=" << r.FSize << " Done=" << r.Done
     << " Attr=" << r.Attr.dump() << " Tags=[";
  for (const auto& t : r.Tags) os << t << ",";
  os << "] Main={" << r.Main.Name << " " << r.Main.Size << "} Items=[";
  for (const auto& i : r.Items) os << "{" << i.Name << " " << i.Size << "}";
  return os << "]}";
}

// Starts from a default Record, so a case spells out only the fields that the text should change.
// The parameter is a plain function pointer, which means the lambdas passed in cannot capture
// anything.
Record With(void (*edit)(Record&)) {
  Record r;
  edit(r);
  return r;
}

// An empty error means the decode must succeed. The wanted record is compared either way, so a
// case with an error must also list the fields that were still decoded.
struct Case {
  std::string name;
  std::string text;
  Record want;
  std::string error;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Both checks below are EXPECT, so one bad case does not stop the table. The trace is what
    // tells which case a failure belongs to.
    SCOPED_TRACE(c.name + ": " + c.text);
    Record got;
    EXPECT_EQ(Decode(c.text, got), c.error);
    EXPECT_EQ(got, c.want);
  }
}

TEST(JsonDecodeTest, KeysAndValues) {
  // A missing key and a null both leave the default in place. Unknown keys are skipped whatever
  // they hold, and letter case is the only difference forgiven in a name: "ids" and "i d" do not
  // reach id.
  RunCases({
      {"all fields",
       R"({"name":"a.bin","id":-7,"fsize":12,"done":true,"attr":{"k":[1]},"tags":["x","y"],
           "main":{"name":"m","size":3},"items":[{"name":"p","size":1},{"name":"q"}]})",
       With([](Record& r) {
         r.Name = "a.bin";
         r.ID = -7;
         r.FSize = 12;
         r.Done = true;
         r.Attr = Value::parse(R"({"k":[1]})");
         r.Tags = {"x", "y"};
         r.Main = {"m", 3};
         // The second element has no "size" in the text, so it keeps the default 0.
         r.Items = {{"p", 1}, {"q", 0}};
       }),
       ""},
      {"other letter case", R"({"ID":5,"Name":"n","FSIZE":2,"Main":{"NAME":"m"}})",
       With([](Record& r) {
         r.ID = 5;
         r.Name = "n";
         r.FSize = 2;
         r.Main.Name = "m";
       }),
       ""},
      // Of keys that match regardless of case, the last in the text wins,
      // the exact spelling no more than any other.
      {"last of three spellings", R"({"ID":1,"id":2,"Id":3})",
       With([](Record& r) { r.ID = 3; }), ""},
      {"later other-case key over exact", R"({"id":72,"ID":74})",
       With([](Record& r) { r.ID = 74; }), ""},
      {"later exact key over other-case", R"({"ID":74,"id":72})",
       With([](Record& r) { r.ID = 72; }), ""},
      {"last other-case key", R"({"Id":3,"ID":1})", With([](Record& r) { r.ID = 1; }), ""},
      {"exact duplicate, then other case, then exact", R"({"id":1,"ID":2,"id":3})",
       With([](Record& r) { r.ID = 3; }), ""},
      {"a losing key's wrong type is no failure", R"({"id":"x","ID":5})",
       With([](Record& r) { r.ID = 5; }), ""},
      {"nested records fold too", R"({"main":{"NAME":"a","name":"b"}})",
       With([](Record& r) { r.Main.Name = "b"; }), ""},
      {"unknown keys ignored", R"({"nope":{"deep":[1,2]},"id":4,"ids":9,"i d":8})",
       With([](Record& r) { r.ID = 4; }), ""},
      {"nulls", R"({"name":null,"id":null,"attr":null,"tags":null,"main":null,"items":null})",
       Record{}, ""},
      {"null elements", R"({"tags":["a",null],"items":[null,{"name":"b"}]})",
       With([](Record& r) {
         // A null element still takes its place in the list as a default value, so the elements
         // after it keep their index: ["a",null] gives two strings, the second one empty.
         r.Tags = {"a", ""};
         r.Items = {{}, {"b", 0}};
       }),
       ""},
      {"duplicate key: last wins", R"({"id":1,"id":2,"name":"a","name":"b"})",
       With([](Record& r) {
         r.ID = 2;
         r.Name = "b";
       }),
       ""},
      {"empty object", "{}", Record{}, ""},
      {"top-level null", "null", Record{}, ""},
      {"whitespace around", " \n {\"id\": 1} \t", With([](Record& r) { r.ID = 1; }), ""},
  });
}

TEST(JsonDecodeTest, WrongTypesLeaveFieldAndReportFirstFailure) {
  // Decoding goes on after a failure, but only the first error is kept, and first means the order
  // of the Read calls rather than of the text. For {"id":"x","name":1} the error is about "name",
  // since name is read before id. In {"name":5,"id":7} name fails and id still becomes 7. A bad
  // list element leaves a default in its slot, so ["a",1,"c"] gives "a", "", "c".
  RunCases({
      {"string where int", R"({"id":"5","name":"x"})", With([](Record& r) { r.Name = "x"; }),
       R"(json: cannot decode string into field "id" of type int64)"},
      {"int where string", R"({"name":5,"id":7})", With([](Record& r) { r.ID = 7; }),
       R"(json: cannot decode number into field "name" of type string)"},
      {"bool from number", R"({"done":1,"id":7})", With([](Record& r) { r.ID = 7; }),
       R"(json: cannot decode number into field "done" of type bool)"},
      {"string from bool", R"({"name":true})", Record{},
       R"(json: cannot decode bool into field "name" of type string)"},
      {"object where array", R"({"items":{"name":"a"},"id":7})", With([](Record& r) { r.ID = 7; }),
       R"(json: cannot decode object into field "items" of type array)"},
      {"array where object", R"({"main":[{"name":"a"}],"id":7})",
       With([](Record& r) { r.ID = 7; }),
       R"(json: cannot decode array into field "main" of type object)"},
      {"string where string list", R"({"tags":"a","id":7})", With([](Record& r) { r.ID = 7; }),
       R"(json: cannot decode string into field "tags" of type array)"},
      {"number in string list", R"({"tags":["a",1,"c"]})",
       With([](Record& r) { r.Tags = {"a", "", "c"}; }),
       R"(json: cannot decode number into field "tags" of type string)"},
      {"bad element in record list", R"({"items":[{"name":"a"},5,{"size":"x","name":"d"}]})",
       With([](Record& r) { r.Items = {{"a", 0}, {}, {"d", 0}}; }),
       R"(json: cannot decode number into field "items" of type object)"},
      {"bad field in nested record", R"({"main":{"size":"3","name":"m"},"id":1})",
       With([](Record& r) {
         // The name inside main is read before size fails, so it is kept. The error names the
         // inner field "size", not the path through "main".
         r.Main.Name = "m";
         r.ID = 1;
       }),
       R"(json: cannot decode string into field "size" of type int64)"},
      {"first failure in read order is kept", R"({"id":"x","name":1})", Record{},
       R"(json: cannot decode number into field "name" of type string)"},
  });
}

TEST(JsonDecodeTest, IntegerRanges) {
  // The way a number is written counts, not just its value: 1.0 and 1e3 are whole numbers but are
  // refused for an integer field. Limits are exact at both ends. 9223372036854775808 is one more
  // than int64 can hold and fails for id, though it would fit in a uint64. Nothing is wrapped or
  // clamped, so the field stays 0 after a failure. Negative zero is accepted by both types as 0.
  RunCases({
      {"float", R"({"id":1.5})", Record{}, R"(json: cannot decode number into field "id" of type int64)"},
      {"exponent", R"({"id":1e3})", Record{}, R"(json: cannot decode number into field "id" of type int64)"},
      {"integral float", R"({"fsize":1.0})", Record{},
       R"(json: cannot decode number into field "fsize" of type uint64)"},
      {"int64 max", R"({"id":9223372036854775807})",
       With([](Record& r) { r.ID = INT64_MAX; }), ""},
      {"int64 min", R"({"id":-9223372036854775808})",
       With([](Record& r) { r.ID = INT64_MIN; }), ""},
      {"2^63 into int64", R"({"id":9223372036854775808})", Record{},
       R"(json: cannot decode number into field "id" of type int64)"},
      {"below int64 min", R"({"id":-9223372036854775809})", Record{},
       R"(json: cannot decode number into field "id" of type int64)"},
      {"2^64 into int64", R"({"id":18446744073709551616})", Record{},
       R"(json: cannot decode number into field "id" of type int64)"},
      {"-1 into uint64", R"({"fsize":-1})", Record{},
       R"(json: cannot decode number into field "fsize" of type uint64)"},
      {"uint64 max", R"({"fsize":18446744073709551615})",
       With([](Record& r) { r.FSize = UINT64_MAX; }), ""},
      {"2^64 into uint64", R"({"fsize":18446744073709551616})", Record{},
       R"(json: cannot decode number into field "fsize" of type uint64)"},
      {"negative zero", R"({"id":-0,"fsize":-0})", Record{}, ""},
  });
}

TEST(JsonDecodeTest, MalformedTextDecodesNothing) {
  // The offset counts bytes up to and including the one that broke the syntax. In {"id":5} x the
  // stray x is the tenth byte, which gives 10, and "none" breaks at its second letter. Text that
  // ends too early gives its own length: {"id": 5, is 9 bytes long. The id in it is complete and
  // yet not stored, because no field is filled from text that fails to parse.
  RunCases({
      {"empty", "", Record{}, "json: syntax error at offset 0"},
      {"cut short", R"({"id": 5,)", Record{}, "json: syntax error at offset 9"},
      {"trailing garbage", R"({"id":5} x)", Record{}, "json: syntax error at offset 10"},
      {"single quotes", "{'id':5}", Record{}, "json: syntax error at offset 2"},
      {"bare word", "none", Record{}, "json: syntax error at offset 2"},
  });
}

// Held values are copied, and a copy recurses once per level: a reply nested
// deeply enough would overflow the stack of the thread that decodes it.
TEST(JsonDecodeTest, NestingDepthIsBounded) {
  // Wraps the inner text in the given number of arrays, so the result is that many levels deep
  // plus whatever the inner text adds.
  auto nested = [](size_t depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  const std::string too_deep = "json: nesting deeper than 512 levels";
  struct DepthCase {
    std::string name;
    std::string attr;  // the value of "attr"; the record around it is one level
    std::string error;
  };
  // With a limit of 512, 511 arrays inside the record make exactly 512 levels and pass. 512 arrays
  // make 513 and fail, and so do 511 arrays around an empty object, since the object is a level of
  // its own even with nothing in it.
  const DepthCase cases[] = {
      {"at the limit", nested(kMaxDepth - 1, "1"), ""},
      {"one level more", nested(kMaxDepth, ""), too_deep},
      {"objects count too", nested(kMaxDepth - 1, "{}"), too_deep},
      {"far deeper than a stack holds", nested(200000, ""), too_deep},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name);
    Record got;
    // The name stands before the deep value in the text. It must stay empty all the same, which
    // shows that the depth is judged before any field is written.
    EXPECT_EQ(Decode("{\"name\":\"n\",\"attr\":" + c.attr + "}", got), c.error);
    EXPECT_EQ(got.Name, c.error.empty() ? "n" : "") << "a text that fails decodes nothing";
    Value v;
    // The added array stands in for the record's level, so Parse meets the same depth as Decode
    // did and must give the same result.
    EXPECT_EQ(Parse("[" + c.attr + "]", v), c.error);
    EXPECT_EQ(v.is_null(), !c.error.empty());
  }
}

TEST(JsonDecodeTest, TopLevelOfAnotherKind) {
  // With no field to name, the error speaks of a "value". A top-level string is refused even if
  // its content is a JSON object; unpacking such a string is the job of DecodeEmbedded.
  RunCases({
      {"array", R"([{"id":1}])", Record{}, "json: cannot decode array into value of type object"},
      {"number", "5", Record{}, "json: cannot decode number into value of type object"},
      {"string", R"("{\"id\":1}")", Record{}, "json: cannot decode string into value of type object"},
  });
}

// Decode does not reset its target. A caller can fill in defaults first and have only the keys
// with usable values replace them.
TEST(JsonDecodeTest, NullAndMissingLeavePresetFields) {
  Record got;
  got.Name = "keep";
  got.ID = 9;
  got.Tags = {"t"};
  got.Attr = "a";
  // The null for "attr" is the telling one: a Value could hold null itself, yet the preset "a"
  // stays, as with the other field types.
  EXPECT_EQ(Decode(R"({"name":null,"tags":null,"attr":null})", got), "");
  EXPECT_EQ(got.Name, "keep");
  EXPECT_EQ(got.ID, 9);
  EXPECT_EQ(got.Tags, std::vector<std::string>{"t"});
  EXPECT_EQ(got.Attr, "a");
  // A wrong type leaves the preset value too.
  EXPECT_NE(Decode(R"({"id":"1"})", got), "");
  EXPECT_EQ(got.ID, 9);
}

TEST(JsonDecodeTest, DecodeArray) {
  // Both null and [] succeed with an empty list. In the case with three elements the null passes
  // silently and the 7 is the failure, but both leave a default Item, so the list still has three
  // entries.
  struct ArrayCase {
    std::string text;
    std::vector<Item> want;
    std::string error;
  } cases[] = {
      {"null", {}, ""},
      {"[]", {}, ""},
      {R"([{"name":"a","size":1},{"NAME":"b"}])", {{"a", 1}, {"b", 0}}, ""},
      {R"([{"name":"a"},null,7])", {{"a", 0}, {}, {}},
       "json: cannot decode number into value of type object"},
      {R"({"name":"a"})", {}, "json: cannot decode object into value of type array"},
      {"[", {}, "json: syntax error at offset 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Item> got;
    EXPECT_EQ(DecodeArray(c.text, got), c.error);
    EXPECT_EQ(got, c.want);
  }
}

TEST(JsonDecodeTest, DecodeStringMap) {
  using Map = std::map<std::string, std::string>;
  // Unlike a list, a map drops an entry whose value has the wrong type. From
  // "a":"1","b":2,"c":"3","d":[] it keeps a and c and reports only the number at b, the first of
  // the two failures. A null value is no failure and gives an entry with an empty string.
  struct MapCase {
    std::string text;
    Map want;
    std::string error;
  } cases[] = {
      {R"({"basePath":"/srv/site","Name":"x"})", {{"basePath", "/srv/site"}, {"Name", "x"}}, ""},
      {"{}", {}, ""},
      // A map is no record: keys that differ in case are different entries.
      {R"({"basePath":"/a","BasePath":"/b"})", {{"basePath", "/a"}, {"BasePath", "/b"}}, ""},
      {"null", {}, ""},
      {R"({"a":null})", {{"a", ""}}, ""},
      {R"({"a":"1","b":2,"c":"3","d":[]})", {{"a", "1"}, {"c", "3"}},
       "json: cannot decode number into map value of type string"},
      {R"(["basePath","/srv"])", {}, "json: cannot decode array into value of type map of strings"},
      {"42", {}, "json: cannot decode number into value of type map of strings"},
      {R"({"basePath":"/srv")", {}, "json: syntax error at offset 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Map got;
    EXPECT_EQ(DecodeStringMap(c.text, got), c.error);
    EXPECT_EQ(got, c.want);
  }
}

TEST(JsonDecodeTest, EmbeddedJsonInAString) {
  struct Task {
    Value attr;
  };
  // The error is that of the inner decode. An offset in it counts within the unescaped string:
  // {"size": is 8 bytes long, however many backslashes the outer text needs to carry it.
  struct EmbeddedCase {
    std::string text;
    Item want;
    std::string error;
  } cases[] = {
      {R"({"attr":"{\"name\":\"a.bin\",\"size\":5}"})", {"a.bin", 5}, ""},
      {R"({"attr":"null"})", {}, ""},
      {R"({"attr":"{\"size\":"})", {}, "json: syntax error at offset 8"},
      {R"({"attr":"[1]"})", {}, "json: cannot decode array into value of type object"},
      {R"({"attr":{"name":"a.bin"}})", {}, "json: expected a string holding JSON text"},
      {R"({"attr":7})", {}, "json: expected a string holding JSON text"},
      {R"({})", {}, "json: expected a string holding JSON text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value outer;
    // The outer text is valid in each case, so a failure here would make the checks below
    // meaningless and ends the test.
    ASSERT_EQ(Parse(c.text, outer), "");
    std::string error;
    Value attr;
    // Reading into a Value accepts a value of any kind, and a missing key leaves it null without
    // an error. The complaint about an object, a number or a missing "attr" must therefore come
    // from DecodeEmbedded.
    ObjectReader(outer, &error).Read("attr", attr);
    ASSERT_EQ(error, "");
    Item got;
    EXPECT_EQ(DecodeEmbedded(attr, got), c.error);
    EXPECT_EQ(got, c.want);
  }
}

TEST(JsonParseTest, FailureLeavesNull) {
  // The value starts out as an object, so finding null afterwards proves that the failed Parse
  // cleared it instead of leaving the old content.
  Value v = Value::parse(R"({"a":1})");
  EXPECT_EQ(Parse("{\"a\":", v), "json: syntax error at offset 5");
  EXPECT_TRUE(v.is_null());
  EXPECT_EQ(Parse(R"([1,{"b":true}])", v), "");
  EXPECT_EQ(v, Value::parse(R"([1,{"b":true}])"));
}

// A name stored in another encoding must not make the whole reply (and every
// task in it) unreadable: bytes that are not UTF-8 decode as U+FFFD.
TEST(JsonParseTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // Each undecodable byte becomes one U+FFFD, the bytes EF BF BD: two for the overlong slash,
  // three for the surrogate half. After the cut sequence the closing quote must still end the
  // string. The literals are split after \xdf because a hex escape would otherwise swallow the "e"
  // that follows as another digit.
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the decoded "name"
  } cases[] = {
      {"Latin-1 letter", "{\"name\":\"Gr\xfc\xdf" "e.jpg\"}", "Gr\xEF\xBF\xBD\xEF\xBF\xBD" "e.jpg"},
      {"cut sequence at the end of a string", "{\"name\":\"a\xc3\"}", "a\xEF\xBF\xBD"},
      {"overlong slash", "{\"name\":\"\xc0\xaf\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate half", "{\"name\":\"\xed\xa0\x80\"}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"well-formed UTF-8 is kept", "{\"name\":\"Gr\xc3\xbc\xc3\x9f\xf0\x9f\x93\xb7\"}",
       "Gr\xc3\xbc\xc3\x9f\xf0\x9f\x93\xb7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Item got;
    EXPECT_EQ(Decode(c.text, got), "");
    EXPECT_EQ(got.Name, c.want);
  }
}

// A policy reply carries credentials; no decode error may repeat them.
struct Policy {
  std::string AK;
  int64_t Token = 0;
  // A nested record, so that a failure one level down, such as a number for the name in "sk", is
  // covered too.
  Item SK;
};
void DecodeJson(ObjectReader& r, Policy& out) {
  r.Read("ak", out.AK);
  r.Read("token", out.Token);
  r.Read("sk", out.SK);
}

TEST(JsonDecodeTest, ErrorsNeverRepeatInput) {
  const std::vector<std::string> secrets = {"s3cr3t", "AKIA12345", "98765"};
  // Between them the texts put a secret where a value has the wrong type, inside a string that is
  // never closed, in place of a bare word, and at the top level.
  const std::vector<std::string> texts = {
      R"({"ak": 98765, "token": "s3cr3t"})",
      R"({"token": "s3cr3t", "ak": ["AKIA12345"]})",
      R"({"sk": "s3cr3t"})",
      R"({"sk": {"name": 98765}})",
      R"({"ak": "AKIA12345", "token": "s3cr3t)",
      R"({"ak": "AKIA12345", "token": s3cr3t})",
      R"(["s3cr3t"])",
      R"("s3cr3t")",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Policy p;
    std::string error = Decode(text, p);
    EXPECT_NE(error, "");
    std::map<std::string, std::string> m;
    // Only Decode has to fail on all the texts. {"sk": "s3cr3t"} is a valid string map, and
    // several of the texts parse without error, so these two errors may be empty and are only
    // searched.
    std::string map_error = DecodeStringMap(text, m);
    Value v;
    std::string parse_error = Parse(text, v);
    for (const std::string& s : secrets) {
      EXPECT_EQ(error.find(s), std::string::npos) << error;
      EXPECT_EQ(map_error.find(s), std::string::npos) << map_error;
      EXPECT_EQ(parse_error.find(s), std::string::npos) << parse_error;
    }
  }
  std::map<std::string, std::string> m;
  // Here the key itself is the secret. A record error can name its field because the name comes
  // from the Read call, but a map key comes from the input, so the error may only say "map value".
  std::string error = DecodeStringMap(R"({"s3cr3t": 1})", m);
  EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
}

}  // namespace
}  // namespace driveferry::platform::json
