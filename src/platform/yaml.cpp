#include "platform/yaml.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace driveferry::platform::yaml {

struct MappingReader::Impl {
  YAML::Node mapping;
};

namespace {

const char* KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Map: return "mapping";
    case YAML::NodeType::Scalar: return node.Tag() == "?" ? "scalar" : "quoted or tagged scalar";
    default: return "node";
  }
}

void SetFirst(std::string* error, std::string text) {
  if (error != nullptr && error->empty()) *error = std::move(text);
}

std::string CannotDecode(const YAML::Node& node, std::string_view key, const char* type) {
  std::string text = "yaml: cannot decode ";
  text += KindName(node);
  text += " into field \"";
  text += key;
  text += "\" of type ";
  text += type;
  return text;
}

// The value under `key`, matched exactly; a repeated key: the last one
// counts. (Assigning one YAML::Node to another rebinds the target's data
// inside the document, hence the optional.)
std::optional<YAML::Node> Lookup(const YAML::Node& mapping, std::string_view key) {
  std::optional<YAML::Node> found;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == key) {
      found.reset();
      found.emplace(it->second);
    }
  }
  return found;
}

bool Absent(const std::optional<YAML::Node>& node) {
  return !node || !node->IsDefined() || node->IsNull();
}

enum class IntResult { kOk, kNotInteger, kOutOfRange };

// A plain integer: optional sign, then decimal digits, or 0x with hex digits,
// or 0o with octal digits. Nothing else, not even surrounding blanks.
IntResult ParseInteger(const std::string& text, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'o')) {
    base = text[i + 1] == 'x' ? 16 : 8;
    i += 2;
  }
  if (i >= text.size()) return IntResult::kNotInteger;
  // Accumulate the magnitude as unsigned, so INT64_MIN is reachable.
  uint64_t magnitude = 0;
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return IntResult::kNotInteger;
    }
    if (digit >= base) return IntResult::kNotInteger;
    if (!overflow) {
      if (magnitude > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
        overflow = true;  // keep scanning: "99999999999999999999x" is still not a number
      } else {
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
      }
    }
  }
  if (overflow) return IntResult::kOutOfRange;
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return IntResult::kOk;
}

}  // namespace

void MappingReader::Read(std::string_view key, std::string& out) {
  try {
    std::optional<YAML::Node> found = Lookup(impl_.mapping, key);
    if (Absent(found)) return;
    const YAML::Node& node = *found;
    if (!node.IsScalar()) return SetFirst(error_, CannotDecode(node, key, "string"));
    out = node.Scalar();
  } catch (const std::exception&) {
    SetFirst(error_, "yaml: cannot read field \"" + std::string(key) + "\"");
  }
}

void MappingReader::Read(std::string_view key, int64_t& out) {
  try {
    std::optional<YAML::Node> found = Lookup(impl_.mapping, key);
    if (Absent(found)) return;
    const YAML::Node& node = *found;
    // Only plain scalars, or ones tagged as integers, are numbers; a quoted
    // '10' is text.
    bool integer_tag = node.Tag() == "?" || node.Tag() == "tag:yaml.org,2002:int";
    if (!node.IsScalar() || !integer_tag) return SetFirst(error_, CannotDecode(node, key, "int64"));
    int64_t value = 0;
    switch (ParseInteger(node.Scalar(), value)) {
      case IntResult::kOk:
        out = value;
        return;
      case IntResult::kNotInteger:
        return SetFirst(error_, CannotDecode(node, key, "int64"));
      case IntResult::kOutOfRange:
        return SetFirst(error_, "yaml: integer out of range for field \"" + std::string(key) +
                                    "\" of type int64");
    }
  } catch (const std::exception&) {
    SetFirst(error_, "yaml: cannot read field \"" + std::string(key) + "\"");
  }
}

void MappingReader::Read(std::string_view key, std::vector<std::string>& out) {
  try {
    std::optional<YAML::Node> found = Lookup(impl_.mapping, key);
    if (Absent(found)) return;
    const YAML::Node& node = *found;
    if (!node.IsSequence()) return SetFirst(error_, CannotDecode(node, key, "list of strings"));
    std::vector<std::string> items;
    for (const YAML::Node& item : node) {
      if (!item.IsScalar()) return SetFirst(error_, CannotDecode(item, key, "list of strings"));
      items.push_back(item.Scalar());
    }
    out = std::move(items);
  } catch (const std::exception&) {
    SetFirst(error_, "yaml: cannot read field \"" + std::string(key) + "\"");
  }
}

namespace {

std::string SyntaxError(const YAML::Exception& e) {
  // e.what() and e.msg may quote the document; only the line is kept.
  if (e.mark.is_null()) return "yaml: syntax error";
  return "yaml: syntax error at line " + std::to_string(e.mark.line + 1);
}

// yaml-cpp accepts a quoted scalar that is never closed when line breaks
// follow it up to the end of the text ("token: \"abc\n" reads as "abc ").
// Without the trailing blanks it reports the scalar, so the text is checked
// once more that way; only that one complaint is taken from the check.
std::string UnclosedScalarAtEnd(std::string_view text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos || end + 1 == text.size()) return "";
  try {
    YAML::Load(std::string(text.substr(0, end + 1)));
  } catch (const YAML::ParserException& e) {
    if (e.msg == YAML::ErrorMsg::EOF_IN_SCALAR) return SyntaxError(e);
  } catch (const std::exception&) {
  }
  return "";
}

}  // namespace

std::string DecodeMapping(std::string_view text, const std::function<void(MappingReader&)>& fill) {
  std::optional<YAML::Node> doc;
  try {
    doc.emplace(YAML::Load(std::string(text)));
  } catch (const YAML::ParserException& e) {
    return SyntaxError(e);
  } catch (const std::exception&) {
    return "yaml: syntax error";
  }
  if (std::string unclosed = UnclosedScalarAtEnd(text); !unclosed.empty()) return unclosed;
  if (!doc->IsDefined() || doc->IsNull()) return "";
  if (!doc->IsMap()) {
    return std::string("yaml: cannot decode ") + KindName(*doc) + " into a mapping at the top level";
  }
  MappingReader::Impl impl{*doc};
  std::string error;
  MappingReader reader(impl, &error);
  fill(reader);
  return error;
}

std::vector<Key> TopLevelKeys(std::string_view text) {
  std::vector<Key> keys;
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    if (!doc.IsMap()) return keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      keys.push_back(Key{it->first.Scalar(), it->first.Mark().line + 1});
    }
  } catch (const std::exception&) {
    keys.clear();
  }
  return keys;
}

}  // namespace driveferry::platform::yaml
