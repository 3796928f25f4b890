// conf.yaml as a table: one row per key says its name, the record field it
// fills, its type, its default, the range it is kept in and the warning it
// may carry. Decoding, the list of known keys, the near-miss and range
// warnings and --check's listing all come from the rows, so a new key is a
// row and a field. The record type is a parameter so that the table's kinds
// can be tested on a record of the test's own.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/yaml.h"

namespace driveferry::conf {

enum class Type {
  kText,      // any scalar
  kTextList,  // a sequence of scalars
  kInteger,   // a plain integer
  kSeconds,   // a plain integer, in seconds
  kBytes,     // a plain integer of bytes, or one with K, M or G (times 1024, 1024², 1024³)
};

// Where an integer key is kept. A value above `max` is cut to it; one below
// `min` is raised to it, or, with `below_is_default`, stands for the
// default; each with a warning naming the key, the value given and the value
// used. With `zero_is_default`, 0 stands for the default without a word.
struct Range {
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
  bool below_is_default = false;
  bool zero_is_default = false;
};

template <typename Record>
using Field =
    std::variant<std::string Record::*, std::vector<std::string> Record::*, int64_t Record::*>;

template <typename Record>
struct Row {
  std::string_view name;  // as it must be spelt, letter case included
  Field<Record> field;
  Type type = Type::kText;
  int64_t number_default = 0;     // the integer kinds
  std::string_view text_default = {};  // kText
  Range range = {};
  // Never shown, in the listing either (a token).
  bool secret = false;
  // A warning about the value in use, empty when there is none.
  std::string (*warning)(const Record&) = nullptr;
};

// --- the parts that do not depend on the record -------------------------

// "10M" and the like: a decimal integer with an optional K, M or G. False
// when `text` is none, or its value leaves int64_t.
bool ParseBytes(std::string_view text, int64_t& out);
// The value of an integer key as it is used; a line in `warnings` when that
// differs from `given` for a reason other than zero_is_default.
int64_t Limit(std::string_view name, Type type, int64_t given, int64_t fallback,
              const Range& range, std::vector<std::string>& warnings);
// The known name that `name` matches without regard to letter case but not
// exactly; empty when there is none.
std::string NearMiss(std::string_view name, const std::vector<std::string_view>& known);
// What a type's value must look like, for the error line of a key ("an
// integer", "a text", ...).
const char* Expected(Type type);
std::string QuoteList(const std::vector<std::string>& items);

// --- over a table of rows -------------------------------------------------

template <typename Record>
std::vector<std::string_view> Names(std::span<const Row<Record>> rows) {
  std::vector<std::string_view> names;
  for (const Row<Record>& row : rows) names.push_back(row.name);
  return names;
}

template <typename Record>
const Row<Record>* Find(std::span<const Row<Record>> rows, std::string_view name) {
  for (const Row<Record>& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Every field at its default.
template <typename Record>
void SetDefaults(std::span<const Row<Record>> rows, Record& record) {
  for (const Row<Record>& row : rows) {
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(record.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            record.*member = std::string(row.text_default);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            record.*member = row.number_default;
          } else {
            (record.*member).clear();
          }
        },
        row.field);
  }
}

// Decodes YAML text into `record`, starting from the defaults: a key that is
// absent or null keeps its default. Returns the error text (the first
// failure; the other keys are still decoded), empty on success. Never quotes
// the text.
template <typename Record>
std::string Decode(std::span<const Row<Record>> rows, std::string_view text, Record& record) {
  SetDefaults(rows, record);
  std::string bytes_error;
  std::string error = platform::yaml::DecodeMapping(text, [&](platform::yaml::MappingReader& r) {
    for (const Row<Record>& row : rows) {
      std::visit(
          [&](auto member) {
            using T = std::remove_cvref_t<decltype(record.*member)>;
            if constexpr (std::is_same_v<T, int64_t>) {
              if (row.type != Type::kBytes) return r.Read(row.name, record.*member);
              std::string given;
              r.Read(row.name, given);
              if (!given.empty() && !ParseBytes(given, record.*member) && bytes_error.empty()) {
                bytes_error = "yaml: cannot decode scalar into field \"" +
                              std::string(row.name) + "\" of type byte size";
              }
            } else {
              r.Read(row.name, record.*member);
            }
          },
          row.field);
    }
  });
  return error.empty() ? bytes_error : error;
}

// Puts every integer field into its row's range; the warnings for the values
// changed, then the rows' own warnings about the values in use, in table
// order.
template <typename Record>
std::vector<std::string> Settle(std::span<const Row<Record>> rows, Record& record) {
  std::vector<std::string> warnings;
  for (const Row<Record>& row : rows) {
    if (auto member = std::get_if<int64_t Record::*>(&row.field)) {
      record.**member =
          Limit(row.name, row.type, record.**member, row.number_default, row.range, warnings);
    }
    if (row.warning != nullptr) {
      if (std::string warning = row.warning(record); !warning.empty()) {
        warnings.push_back(std::move(warning));
      }
    }
  }
  return warnings;
}

// One line per key, "name: value", in table order; a secret shows as set or
// not set, a value at its default says so.
template <typename Record>
std::vector<std::string> Listing(std::span<const Row<Record>> rows, const Record& record) {
  std::vector<std::string> lines;
  for (const Row<Record>& row : rows) {
    std::string value;
    bool is_default = false;
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(record.*member)>;
          const auto& v = record.*member;
          if constexpr (std::is_same_v<T, std::string>) {
            value = v;
            is_default = v == row.text_default;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            value = std::to_string(v);
            is_default = v == row.number_default;
          } else {
            value = QuoteList(v);
            is_default = v.empty();
          }
        },
        row.field);
    if (row.secret) value = value.empty() ? "(not set)" : "(set)";
    lines.push_back(std::string(row.name) + ": " + value + (is_default ? " (default)" : ""));
  }
  return lines;
}

}  // namespace driveferry::conf
