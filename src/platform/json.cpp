#include "platform/json.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace driveferry::platform::json {
namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The JSON kind of a value as a reader of the error would call it. The
// value itself is never part of an error text.
const char* KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    default: return "value";
  }
}

void SetFirst(std::string* error, std::string text) {
  if (error != nullptr && error->empty()) *error = std::move(text);
}

// Length of the well-formed UTF-8 sequence at text[i], or 0.
size_t Utf8SequenceAt(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > text.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// Byte sequences that are not UTF-8 (a file name stored in another encoding)
// become U+FFFD, as HTTP clients commonly decode them, so that one such name
// does not make a whole task list unreadable and its tasks unreported.
// Returns false when `text` is well-formed and needs no copy.
bool ReplaceInvalidUtf8(std::string_view text, std::string& out) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = Utf8SequenceAt(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return false;
  out.assign(text.substr(0, i));
  while (i < text.size()) {
    size_t n = Utf8SequenceAt(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return true;
}

// Folds ASCII letters to lower case: the key under which case-folded
// duplicates compete for one field.
std::string FoldKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Builds the value from the parser's events in one pass, counting depth on
// the way. (The library's parse callback would do the depth check too, but
// it rescans the enclosing container at every element's end, which makes a
// long array quadratic.)
//
// With `fold_keys`, an object keeps one key per case-folded spelling: the
// last one in the text, as a record decoder that matches keys regardless of
// case takes the last match. Maps keep every key as written.
class Builder {
 public:
  explicit Builder(bool fold_keys) : fold_keys_(fold_keys) {}

  bool null() { return Put(Value(nullptr)); }
  bool boolean(bool v) { return Put(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return Put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return Put(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string& /*text*/) {
    return Put(Value(v));
  }
  bool string(std::string& v) { return Put(Value(std::move(v))); }
  bool binary(Value::binary_t& /*v*/) { return false; }  // never produced by JSON text

  bool start_object(size_t /*elements*/) { return Open(Value::object()); }
  bool start_array(size_t /*elements*/) { return Open(Value::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(std::string& k) {
    Level& level = stack_.back();
    auto& object = level.value->get_ref<Value::object_t&>();
    if (fold_keys_) {
      auto [seen, fresh] = level.folded.try_emplace(FoldKey(k), k);
      if (!fresh) {
        object.erase(seen->second);
        seen->second = k;
      }
    }
    level.slot = &object[k];
    *level.slot = nullptr;
    return true;
  }

  bool parse_error(size_t position, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*ex*/) {
    error_offset_ = position;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  size_t error_offset() const { return error_offset_; }
  Value& root() { return root_; }

 private:
  struct Level {
    Value* value = nullptr;
    Value* slot = nullptr;  // objects: where the next value goes
    std::unordered_map<std::string, std::string> folded;
  };

  // Where the next value goes: the root, the end of the open array, or the
  // slot of the open object's last key.
  Value* Place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Level& level = stack_.back();
    if (level.value->is_array()) {
      auto& array = level.value->get_ref<Value::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *level.slot = std::move(v);
    return level.slot;
  }
  bool Put(Value v) {
    Place(std::move(v));
    return true;
  }
  bool Open(Value container) {
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
      too_deep_ = true;
      return false;
    }
    Level level;
    level.value = Place(std::move(container));
    stack_.push_back(std::move(level));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  bool fold_keys_;
  Value root_;
  // Pointers into root_: an array's elements may move as it grows, but only
  // the innermost open container is ever appended to, and it is the last
  // entry here.
  std::vector<Level> stack_;
  bool too_deep_ = false;
  size_t error_offset_ = 0;
};

// Parse, and for maps without folding keys.
std::string ParseText(std::string_view text, Value& out, bool fold_keys) {
  out = nullptr;
  std::string repaired;
  if (ReplaceInvalidUtf8(text, repaired)) text = repaired;
  Builder builder(fold_keys);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception&) {
    return "json: syntax error";
  }
  if (builder.too_deep()) return "json: nesting deeper than " + std::to_string(kMaxDepth) + " levels";
  if (!ok) {
    // Only the offset is kept, never the offending input. The library counts
    // the end of input as one more byte; the offset here is the number of
    // bytes read, at most the length of the text.
    size_t offset = std::min<size_t>(builder.error_offset(), text.size());
    return "json: syntax error at offset " + std::to_string(offset);
  }
  out = std::move(builder.root());
  return "";
}

}  // namespace

std::string Parse(std::string_view text, Value& out) { return ParseText(text, out, true); }

const Value* ObjectReader::Find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  const auto& object = object_.get_ref<const Value::object_t&>();
  // Parse keeps one key per case-folded spelling, the last in the text, so
  // at most one key matches. A value built another way may hold several;
  // the exact spelling is then taken.
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &exact->second;
  for (const auto& [name, value] : object) {
    if (EqualFoldAscii(name, key)) return &value;
  }
  return nullptr;
}

void ObjectReader::Fail(std::string_view key, std::string_view expected, const Value& got) {
  if (error_ == nullptr || !error_->empty()) return;
  std::string text = "json: cannot decode ";
  text += KindName(got);
  if (key.empty()) {
    text += " into value";
  } else {
    text += " into field \"";
    text += key;
    text += "\"";
  }
  text += " of type ";
  text += expected;
  *error_ = std::move(text);
}

void ObjectReader::Read(std::string_view key, std::string& out) {
  const Value* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return Fail(key, "string", *v);
  out = v->get_ref<const std::string&>();
}

void ObjectReader::Read(std::string_view key, int64_t& out) {
  const Value* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return;
    }
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return;
  }
  Fail(key, "int64", *v);
}

void ObjectReader::Read(std::string_view key, uint64_t& out) {
  const Value* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return;
  }
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i >= 0) {
      out = static_cast<uint64_t>(i);
      return;
    }
  }
  Fail(key, "uint64", *v);
}

void ObjectReader::Read(std::string_view key, bool& out) {
  const Value* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return Fail(key, "bool", *v);
  out = v->get<bool>();
}

void ObjectReader::Read(std::string_view key, Value& out) {
  const Value* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  out = *v;
}

void ObjectReader::Read(std::string_view key, std::vector<std::string>& out) {
  const Value* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return Fail(key, "array", *v);
  out.clear();
  out.reserve(v->size());
  for (const Value& item : *v) {
    out.emplace_back();
    if (item.is_string()) {
      out.back() = item.get_ref<const std::string&>();
    } else if (!item.is_null()) {
      Fail(key, "string", item);
    }
  }
}

std::string DecodeStringMap(std::string_view text, std::map<std::string, std::string>& out) {
  Value v;
  // A map keeps every key as written: "basePath" and "BasePath" are two entries.
  std::string error = ParseText(text, v, false);
  if (!error.empty() || v.is_null()) return error;
  if (!v.is_object()) {
    return std::string("json: cannot decode ") + KindName(v) + " into value of type map of strings";
  }
  for (const auto& [name, value] : v.get_ref<const Value::object_t&>()) {
    if (value.is_string()) {
      out[name] = value.get_ref<const std::string&>();
    } else if (value.is_null()) {
      out[name];  // null is the empty text, like a null field
    } else {
      // Keys come from the reply, so the text names neither key nor value.
      SetFirst(&error, std::string("json: cannot decode ") + KindName(value) +
                           " into map value of type string");
    }
  }
  return error;
}

namespace {

// Counts the entries of one array of the top-level object; stops the parse
// once the count passes its bound.
class EntryCounter : public nlohmann::json_sax<Value> {
 public:
  EntryCounter(std::string_view key, size_t stop_after) : key_(key), stop_after_(stop_after) {}
  size_t count() const { return count_; }

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool string(string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool start_object(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(true); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) matches_ = EqualFoldAscii(k, key_);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A value begins at the current depth.
  bool Entry() {
    if (in_target_ && depth_ == 2 && ++count_ > stop_after_) return false;
    return true;
  }
  bool Scalar() { return Entry(); }
  bool Open(bool array) {
    if (!Entry()) return false;
    if (depth_ == 1 && array && matches_) in_target_ = true;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    if (depth_ == 1) in_target_ = false;
    return true;
  }

  std::string_view key_;
  size_t stop_after_;
  size_t count_ = 0;
  int depth_ = 0;
  bool matches_ = false;
  bool in_target_ = false;
};

}  // namespace

size_t CountArrayEntries(std::string_view text, std::string_view key, size_t stop_after) {
  EntryCounter counter(key, stop_after);
  try {
    (void)Value::sax_parse(text.begin(), text.end(), &counter);
  } catch (const std::exception&) {
    // As far as it went.
  }
  return counter.count();
}

}  // namespace driveferry::platform::json
