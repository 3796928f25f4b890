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
