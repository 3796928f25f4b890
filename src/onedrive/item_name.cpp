#include "onedrive/item_name.h"

#include <unicase.h>
#include <uninorm.h>
#include <unistr.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/json.h"
#include "platform/url.h"

namespace driveferry::onedrive {
namespace {

struct ParentReference {
  std::string Path;
};
struct StoredItem {
  std::string Name;
  ParentReference Parent;
};

void DecodeJson(platform::json::ObjectReader& r, ParentReference& out) { r.Read("path", out.Path); }
void DecodeJson(platform::json::ObjectReader& r, StoredItem& out) {
  r.Read("name", out.Name);
  r.Read("parentReference", out.Parent);
}

bool ValidUtf8(std::string_view text) {
  return u8_check(reinterpret_cast<const uint8_t*>(text.data()), text.size()) == nullptr;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" sequences decoded; a "%" that starts none stays.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
      out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The names of a path, empty ones (doubled or outer slashes) dropped, folded.
std::vector<std::string> Names(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(FoldName(path.substr(start, slash - start)));
    start = slash + 1;
  }
  return out;
}

// The part of a parentReference.path below the drive root:
// "/drive/root:/docs" and "/drives/ID/root:/docs" give "/docs".
std::string_view BelowRoot(std::string_view path) {
  const size_t root = path.find("root:");
  if (root == std::string_view::npos) return path;
  return path.substr(root + 5);
}

std::string Joined(std::string_view folder, std::string_view name) {
  std::string where(folder);
  while (!where.empty() && where.front() == '/') where.erase(where.begin());
  if (!where.empty() && where.back() != '/') where += '/';
  return where + std::string(name);
}

}  // namespace

std::string FoldName(std::string_view text) {
  // ASCII is its own NFC, and folding its case is lowering A-Z: most names
  // never need the Unicode tables.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  if (!ValidUtf8(text)) return std::string(text);
  // Unicode's canonical caseless match: folded, then composed (NFC).
  size_t length = 0;
  uint8_t* folded = u8_casefold(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                nullptr, UNINORM_NFC, nullptr, &length);
  if (folded == nullptr) return std::string(text);
  std::string out(reinterpret_cast<const char*>(folded), length);
  std::free(folded);
  return out;
}

std::string StoredElsewhere(const std::string& item, std::string_view folder,
                            std::string_view name) {
  StoredItem stored;
  if (!platform::json::Decode(item, stored).empty() || stored.Name.empty()) return "";
  const bool name_matches = FoldName(stored.Name) == FoldName(name);
  bool folder_matches = true;
  std::string stored_folder;
  if (!stored.Parent.Path.empty()) {
    // Graph percent-encodes the path; a service that sends it plain is
    // taken at its word too.
    const std::string_view raw = BelowRoot(stored.Parent.Path);
    const std::string decoded = PercentDecoded(raw);
    const std::vector<std::string> asked = Names(folder);
    folder_matches = Names(raw) == asked || Names(decoded) == asked;
    stored_folder = decoded;
  } else {
    stored_folder = std::string(folder);
  }
  if (name_matches && folder_matches) return "";
  return Joined(stored_folder, stored.Name);
}

std::string EscapeItemPath(std::string_view plain) {
  const std::string escaped = platform::EscapePath(plain);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '+') {
      out += "%2B";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace driveferry::onedrive
