// URL text as an HTTP client puts it on the wire. Callers join addresses as
// plain text; this decides whether the result can be sent at all and how its
// path is percent-encoded.
#pragma once

#include <string>
#include <string_view>

namespace driveferry::platform {

struct WireUrl {
  std::string scheme;     // lower case, empty for a relative reference
  std::string authority;  // host[:port], userinfo included when present
  std::string path;       // percent-encoded as it is sent
  std::string query;      // without the "?", sent as written
  bool has_query = false;
  // scheme://authority + path [+ "?" + query]; the fragment is never sent.
  std::string Text() const;
};

// Parses `text`. Returns the error text, empty on success. A text fails to
// parse when it holds a control character or a "%" that does not start a
// valid escape. A path that is already validly percent-encoded is kept as
// written; any other is decoded and percent-encoded byte by byte (UTF-8), so
// blanks and non-ASCII letters reach the wire escaped. "?" starts the query,
// "#" starts the fragment, which is dropped. Error texts never quote `text`.
std::string ParseUrl(std::string_view text, WireUrl& out);

// Percent-encodes plain text, such as a folder or file name as a site holds
// it, for a URL path: every byte but the unreserved ones, "/" (which goes on
// separating segments) and the delimiters a path carries literally
// ($&+,:;=@) is escaped, "%", "?" and "#" among them. The result is validly
// encoded, so ParseUrl sends it as written and the server decodes exactly
// `plain`; a name can neither start a query or fragment nor pass for an escape.
std::string EscapePath(std::string_view plain);

// Whether a base address may carry credentials: an https:// address, or an
// http:// one whose host is a loopback host (127.0.0.0/8, ::1, localhost),
// where nothing leaves the machine. Returns why not, empty when it may.
// The text never quotes the address.
std::string CheckCredentialBase(std::string_view base);

// The host of an absolute URL, without userinfo and port ("[::1]" keeps its
// brackets); empty when there is none.
std::string UrlHost(std::string_view text);

// Whether bytes may go to the upload URL of a session: the rule of
// CheckCredentialBase. The URL itself is a credential (whoever holds it may
// write to the session), so the reason names its host and nothing more.
std::string CheckUploadUrl(std::string_view url);

}  // namespace driveferry::platform
