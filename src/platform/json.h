// Decoding JSON replies into plain records.
//
// The rules every reply of the task server and of Graph is read by: a key
// matches a field regardless of ASCII letter case, and when several keys of
// one object match, the last one in the text wins; keys without a field are
// ignored; a missing key or null leaves the field as it
// was (zero or empty); a value of the wrong type leaves its field alone, the
// rest is still decoded, and the decoding reports a failure; text that is not
// JSON decodes nothing. Integer fields take integer numbers in range only.
// Error texts name the key and the expected type, never the value, because a
// policy reply carries secrets.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace driveferry::platform::json {

using Value = nlohmann::json;

// Arrays and objects nested deeper than this fail to parse. Copying or
// comparing a value recurses once per level, so a reply nested a hundred
// thousand levels deep would otherwise overflow the thread's stack.
inline constexpr int kMaxDepth = 512;

// Parses `text` in time linear in its length. Returns the error text ("json:
// syntax error at offset N", "json: nesting deeper than 512 levels"), empty
// on success; `out` is null after a failure. Of keys of one object that differ
// only in ASCII letter case, only the last in the text is kept: a record field
// takes the last key that matches it.
std::string Parse(std::string_view text, Value& out);

// Reads the fields of one JSON object. The first failure is kept in *error.
// A record type opts in with a free function found by argument lookup:
//   void DecodeJson(ObjectReader& r, Rec& out) { r.Read("id", out.ID); ... }
class ObjectReader {
 public:
  ObjectReader(const Value& object, std::string* error) : object_(object), error_(error) {}

  void Read(std::string_view key, std::string& out);
  void Read(std::string_view key, int64_t& out);
  void Read(std::string_view key, uint64_t& out);
  void Read(std::string_view key, bool& out);
  void Read(std::string_view key, Value& out);  // any value, kept as decoded
  void Read(std::string_view key, std::vector<std::string>& out);

  template <class T>
  void Read(std::string_view key, T& out) {
    const Value* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    DecodeRecord(*v, key, out, error_);
  }
  template <class T>
  void Read(std::string_view key, std::vector<T>& out) {
    const Value* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    DecodeRecords(*v, key, out, error_);
  }

  // The value under `key`, matched regardless of letter case (see Parse).
  const Value* Find(std::string_view key) const;
  void Fail(std::string_view key, std::string_view expected, const Value& got);

  template <class T>
  static void DecodeRecord(const Value& v, std::string_view key, T& out, std::string* error) {
    if (!v.is_object()) {
      ObjectReader(v, error).Fail(key, "object", v);
      return;
    }
    ObjectReader r(v, error);
    DecodeJson(r, out);
  }
  template <class T>
  static void DecodeRecords(const Value& v, std::string_view key, std::vector<T>& out,
                            std::string* error) {
    if (!v.is_array()) {
      ObjectReader(v, error).Fail(key, "array", v);
      return;
    }
    out.clear();
    out.reserve(v.size());
    for (const Value& item : v) {
      out.emplace_back();
      if (!item.is_null()) DecodeRecord(item, key, out.back(), error);
    }
  }

 private:
  const Value& object_;
  std::string* error_;
};

// Decodes an object into a record. "null" decodes nothing and is no failure.
template <class T>
std::string Decode(std::string_view text, T& out) {
  Value v;
  std::string error = Parse(text, v);
  if (!error.empty() || v.is_null()) return error;
  ObjectReader::DecodeRecord(v, "", out, &error);
  return error;
}

// Decodes an array of records. "null" gives an empty list and no failure.
template <class T>
std::string DecodeArray(std::string_view text, std::vector<T>& out) {
  Value v;
  std::string error = Parse(text, v);
  if (!error.empty() || v.is_null()) return error;
  ObjectReader::DecodeRecords(v, "", out, &error);
  return error;
}

// Decodes an object whose values are strings; entries of another type are
// left out and reported.
std::string DecodeStringMap(std::string_view text, std::map<std::string, std::string>& out);

// How many entries the array under `key` (matched regardless of letter case)
// of the top-level object in `text` holds, counted without building the
// document, and no further than `stop_after` + 1: so that a list too long to
// be taken is refused before it costs memory. 0 when there is no such array
// or the text is no object; a text that breaks off counts as far as it goes.
size_t CountArrayEntries(std::string_view text, std::string_view key, size_t stop_after);

// A value that carries JSON text inside a JSON string ("attr", "sk"): decodes
// the string's content into a record. A value that is not a string is a
// failure, like text that does not decode.
template <class T>
std::string DecodeEmbedded(const Value& carrier, T& out) {
  if (!carrier.is_string()) return "json: expected a string holding JSON text";
  return Decode(carrier.get_ref<const std::string&>(), out);
}

}  // namespace driveferry::platform::json
