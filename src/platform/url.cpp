/*
 * Splits URL text into its wire parts, normalises the path's escapes, and decides which addresses
 * may receive credentials. ParseUrl does the splitting and the other checks build on it:
 * CheckCredentialBase judges the parsed scheme and authority, and CheckUploadUrl adds the host to
 * its reason. Paths go through EscapeBytes when they need encoding, whether they come from
 * ParseUrl or as plain names from EscapePath. Nothing is shared between calls, and failures come
 * back as texts, with empty meaning success, except in UrlHost, where empty means no host.
 */
#include "platform/url.h"

namespace driveferry::platform {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsUnreserved(char c) {
  return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Every "%" starts a two-digit hex escape.
bool EscapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The bound is tested first, so an escape cut short at the end, as in "a%4", fails without
    // reading past the text.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// A path is sent as written when it holds nothing but characters allowed
// in a path segment, slashes and escapes (which EscapesValid has checked).
bool PathValidlyEncoded(std::string_view path) {
  for (char c : path) {
    if (IsUnreserved(c) || c == '%') continue;
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
      case '+': case ',': case ';': case '=': case ':': case '@': case '/':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Escapes every byte but the unreserved ones and the few delimiters that are
// safe in a path. In a relative reference a ":" before the first "/" would
// read back as a scheme, so there it stays escaped.
std::string EscapeBytes(std::string_view decoded, bool relative) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(decoded.size() * 3);
  bool first_segment = relative;
  for (char c : decoded) {
    bool keep = IsUnreserved(c);
    switch (c) {
      case '$': case '&': case '+': case ',': case ';': case '=': case '@':
        keep = true;
        break;
      case '/':
        keep = true;
        first_segment = false;
        break;
      case ':':
        // ParseUrl refuses a literal colon here, but decoding can produce one: the relative path
        // "a%3Ab c" decodes to "a:b c" and must leave as "a%3Ab%20c".
        keep = !first_segment;
        break;
      default:
        break;
    }
    if (keep) {
      out += c;
    } else {
      // Where char is signed, bytes from 0x80 up are negative and would index outside kHex. As
      // unsigned, 0xC3 becomes "%C3".
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

// Decodes the escapes, then escapes afresh.
std::string ReencodePath(std::string_view path, bool relative) {
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      // Reads two digits without checking, so EscapesValid must have passed first. Decoding before
      // escaping keeps existing escapes from being escaped twice: "%41 b" becomes "A b" and then
      // "A%20b", not "%2541%20b".
      decoded += static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  return EscapeBytes(decoded, relative);
}

// The scheme when `text` starts with one (a letter, then letters, digits,
// "+", "-" or "."), followed by ":"; empty for a relative reference.
std::string_view SchemeOf(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    // Digits and signs count only after a first letter, so "9a:b" has no scheme.
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return text.substr(0, i);
    return {};
  }
  return {};
}

}  // namespace

std::string WireUrl::Text() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  // An empty authority is written too where the path would otherwise read
  // back as one ("//x" without it) or lose its leading slashes.
  if (!authority.empty() || path.rfind("//", 0) == 0 ||
      (!scheme.empty() && path.rfind("/", 0) == 0)) {
    out += "//" + authority;
  }
  out += path;
  if (has_query) out += "?" + query;
  return out;
}

std::string ParseUrl(std::string_view text, WireUrl& out) {
  // Cleared first and filled only at the end from a local copy, so after a failure the caller
  // holds an empty URL, not a half-parsed one.
  out = WireUrl{};
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return "parse URL: invalid control character in URL";
  }
  if (!text.empty() && text.front() == ':') return "parse URL: missing protocol scheme";

  // The fragment is cut before the query is looked for, so a "?" after the "#" starts no query.
  std::string_view rest = text.substr(0, text.find('#'));
  WireUrl url;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::string_view scheme = SchemeOf(rest);
  if (!scheme.empty()) {
    for (char c : scheme) url.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    rest.remove_prefix(scheme.size() + 1);
  }
  const bool had_authority = rest.rfind("//", 0) == 0;
  if (had_authority) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    url.authority = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else if (url.scheme.empty()) {
    // "a:b/c" would read as a scheme; a relative path cannot start so.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return "parse URL: first path segment in URL cannot contain colon";
    }
  }

  // Must run before ReencodePath, which relies on every "%" having its two digits.
  if (!EscapesValid(rest) || !EscapesValid(url.query)) return "parse URL: invalid URL escape";
  const bool relative = url.scheme.empty() && !had_authority;
  url.path = PathValidlyEncoded(rest) ? std::string(rest) : ReencodePath(rest, relative);
  out = std::move(url);
  return "";
}

// Takes plain text, so "%" is escaped like any other byte: "50% #1" becomes "50%25%20%231".
// Passing an already encoded path would encode it twice.
std::string EscapePath(std::string_view plain) { return EscapeBytes(plain, false); }

namespace {

// Judges the text alone and looks up no names. Whatever is not clearly a loopback form gives
// false, so a malformed host is refused rather than let through.
bool IsLoopbackHost(std::string_view authority) {
  // Userinfo goes, then the port.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
    return host == "::1" || host == "0:0:0:0:0:0:0:1";
  }
  if (size_t colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  // Only "localhost" and "localhost." have these lengths, so other hosts skip the copy.
  if (host.size() == 9 || host.size() == 10) {
    std::string lower(host);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "localhost" || lower == "localhost.") return true;
  }
  // A dotted quad whose first part is 127.
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t end = host.find('.', i);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(i, end - i);
    // At most three digits keeps value below 1000, so the sum cannot overflow before the range
    // check.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

}  // namespace

std::string CheckCredentialBase(std::string_view base) {
  WireUrl url;
  if (std::string error = ParseUrl(base, url); !error.empty()) return error;
  // An https address without a host falls through to the last message.
  if (url.scheme == "https" && !url.authority.empty()) return "";
  if (url.scheme == "http" && IsLoopbackHost(url.authority)) return "";
  if (url.scheme == "http") {
    return "plain http:// would send access tokens in clear text; use https:// "
           "(http:// is for a loopback host only)";
  }
  return "not an https:// address";
}

std::string UrlHost(std::string_view text) {
  WireUrl url;
  if (!ParseUrl(text, url).empty()) return "";
  std::string_view host = url.authority;
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    // Brackets are kept because an IPv6 address has colons of its own, which the port cut below
    // would take for the start of a port.
    return std::string(host.substr(0, close == std::string_view::npos ? host.size() : close + 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

std::string CheckUploadUrl(std::string_view url) {
  if (std::string why = CheckCredentialBase(url); !why.empty()) {
    std::string host = UrlHost(url);
    if (host.empty()) return "the upload URL names no host: " + why;
    // Bounds the error text, since the host comes from the URL and may be of any length.
    if (host.size() > 253) host = host.substr(0, 253) + "...";
    return "the upload URL's host " + host + " is refused: " + why;
  }
  return "";
}

}  // namespace driveferry::platform
