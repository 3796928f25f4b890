#include "platform/json.h"

#include <algorithm>
#include <limits>
#include <string>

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

struct TooDeep {};

// Called by the parser for every element; `depth` counts the arrays and
// objects already open around it.
bool LimitDepth(int depth, Value::parse_event_t event, Value& /*parsed*/) {
  if ((event == Value::parse_event_t::object_start ||
       event == Value::parse_event_t::array_start) &&
      depth >= kMaxDepth) {
    throw TooDeep{};
  }
  return true;
}

}  // namespace

std::string Parse(std::string_view text, Value& out) {
  out = nullptr;
  std::string repaired;
  if (ReplaceInvalidUtf8(text, repaired)) text = repaired;
  try {
    out = Value::parse(text.begin(), text.end(), LimitDepth);
    return "";
  } catch (const TooDeep&) {
    out = nullptr;
    return "json: nesting deeper than " + std::to_string(kMaxDepth) + " levels";
  } catch (const Value::parse_error& e) {
    // e.what() quotes the offending input; only the offset is kept. The
    // library counts the end of input as one more byte; the offset here is
    // the number of bytes read, at most the length of the text.
    out = nullptr;
    size_t offset = std::min<size_t>(e.byte, text.size());
    return "json: syntax error at offset " + std::to_string(offset);
  } catch (const std::exception&) {
    out = nullptr;
    return "json: syntax error";
  }
}

const Value* ObjectReader::Find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  const auto& object = object_.get_ref<const Value::object_t&>();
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
  std::string error = Parse(text, v);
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

}  // namespace driveferry::platform::json
