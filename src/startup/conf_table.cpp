/*
 * Holds the parts of the configuration table that do not depend on the record type: reading byte
 * sizes, keeping integers in range, matching names and wording messages. The templates in the
 * header call them while they walk the rows. They share no state; warnings go to the list the
 * caller passes in.
 */
#include "startup/conf_table.h"

#include <cctype>

namespace driveferry::conf {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold for bytes beyond ASCII.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "1 second", "86400 seconds", "1024" (a plain integer has no unit).
std::string Amount(int64_t n, Type type) {
  std::string unit;
  switch (type) {
    case Type::kSeconds:
      unit = "second";
      break;
    case Type::kBytes:
      unit = "byte";
      break;
    case Type::kInteger:
    case Type::kText:
    case Type::kTextList:
      return std::to_string(n);
  }
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

}  // namespace

bool ParseBytes(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  int shift = 0;
  // The suffix becomes a shift: "10M" is 10 shifted left by 20, or 10485760. A lower-case "m" sets
  // no shift and then fails the digit test.
  switch (text.back()) {
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    default:
      break;
  }
  if (shift != 0) text.remove_suffix(1);
  // At most 19 digits, leading zeros included, so the sum below cannot overflow uint64_t.
  if (text.empty() || text.size() > 19) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // The limit is shifted down instead of the value up, so nothing overflows before the test: with
  // G it is 8589934591, and "8589934592G" is refused.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> shift;
  if (value > limit) return false;
  out = static_cast<int64_t>(value << shift);
  return true;
}

int64_t Limit(std::string_view name, Type type, int64_t given, int64_t fallback,
              const Range& range, std::vector<std::string>& warnings) {
  // Tested before the range, so that a connectTimeout of 0 becomes 30 without a warning.
  if (given == 0 && range.zero_is_default) return fallback;
  const std::string head = std::string(name) + " " + std::to_string(given);
  if (given > range.max) {
    warnings.push_back(head + " is beyond " + Amount(range.max, type) + "; using " +
                       std::to_string(range.max));
    return range.max;
  }
  if (given < range.min) {
    // A stopTimeout of -5 is raised to its minimum 0, while a connectTimeout of -5 becomes its
    // default 30.
    const int64_t used = range.below_is_default ? fallback : range.min;
    warnings.push_back(head + " is below " + Amount(range.min, type) + "; using " +
                       (range.below_is_default ? "the default " : "") + std::to_string(used));
    return used;
  }
  return given;
}

std::string NearMiss(std::string_view name, const std::vector<std::string_view>& known) {
  const std::string lower = Lower(name);
  for (std::string_view k : known) {
    // An exact match is no near miss; the spelling returned is the table's.
    if (name != k && lower == Lower(k)) return std::string(k);
  }
  return "";
}

const char* Expected(Type type) {
  switch (type) {
    case Type::kText:
      return "a text";
    case Type::kTextList:
      return "a list of texts";
    case Type::kInteger:
    case Type::kSeconds:
      return "an integer";
    case Type::kBytes:
      return "a size in bytes (an integer, or one with K, M or G)";
  }
  return "a value";
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out + "]";
}

}  // namespace driveferry::conf
