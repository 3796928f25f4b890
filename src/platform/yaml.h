// Decoding a YAML mapping into a record by exact key names (conf.yaml), and
// the names of its top-level keys. The only code that touches yaml-cpp: its
// exceptions end here, and its error texts, which may quote the document,
// never leave.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace driveferry::platform::yaml {

// Reads fields of one top-level mapping. Text fields take any scalar; integer
// fields take plain (unquoted) integer scalars only, so "ten", "10.5" and
// "'10'" are failures. A missing key or a null value leaves the field alone.
class MappingReader {
 public:
  struct Impl;
  explicit MappingReader(const Impl& impl, std::string* error) : impl_(impl), error_(error) {}
  void Read(std::string_view key, std::string& out);
  void Read(std::string_view key, int64_t& out);
  // A sequence of scalars; a single scalar, or a sequence holding anything
  // else, is a failure. An empty sequence ("[]") clears `out`.
  void Read(std::string_view key, std::vector<std::string>& out);

 private:
  const Impl& impl_;
  std::string* error_;
};

// Parses `text` and, when its top level is a mapping, calls `fill` with a
// reader over it. An empty document calls nothing and is no failure; a top
// level of another kind is a failure. Returns the error text, empty on
// success. Error texts never quote the document.
std::string DecodeMapping(std::string_view text, const std::function<void(MappingReader&)>& fill);

// A top-level key with its line (from 1).
struct Key {
  std::string name;
  int line = 0;
};
// The scalar keys of the top-level mapping in file order, repeats included;
// empty when `text` is no YAML or its top level is no mapping.
std::vector<Key> TopLevelKeys(std::string_view text);

}  // namespace driveferry::platform::yaml
