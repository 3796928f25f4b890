#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>

namespace driveferry::platform {
namespace {

TEST(ParseUrlTest, PathReachesTheWireEncodedOnce) {
  struct Case {
    std::string input;
    std::string path;  // as sent
    std::string text;  // the whole wire URL
  };
  const Case cases[] = {
      // Blanks and non-ASCII letters are escaped byte by byte in UTF-8.
      {"https://g.test/v1.0/me/drive/root:/My Files/a b.txt:/content",
       "/v1.0/me/drive/root:/My%20Files/a%20b.txt:/content",
       "https://g.test/v1.0/me/drive/root:/My%20Files/a%20b.txt:/content"},
      {"https://g.test/root:/Fotos/Grüße.jpg:/content", "/root:/Fotos/Gr%C3%BC%C3%9Fe.jpg:/content",
       "https://g.test/root:/Fotos/Gr%C3%BC%C3%9Fe.jpg:/content"},
      // Validly encoded paths are kept exactly, lower-case hex and %23 included.
      {"https://g.test/root:/a%20b%23c.txt:/content", "/root:/a%20b%23c.txt:/content",
       "https://g.test/root:/a%20b%23c.txt:/content"},
      {"https://g.test/Gr%c3%bc%c3%9fe", "/Gr%c3%bc%c3%9fe", "https://g.test/Gr%c3%bc%c3%9fe"},
      {"https://g.test/it's(1)*!.txt;v=2@x+y,z$&", "/it's(1)*!.txt;v=2@x+y,z$&",
       "https://g.test/it's(1)*!.txt;v=2@x+y,z$&"},
      // One unencoded byte makes the whole path decoded and encoded again:
      // existing escapes are normalised and sub-delimiters beyond the safe
      // few are escaped.
      {"https://g.test/%c3%bc a", "/%C3%BC%20a", "https://g.test/%C3%BC%20a"},
      {"https://g.test/a%20b c", "/a%20b%20c", "https://g.test/a%20b%20c"},
      {"https://g.test/it's (1) *!.txt", "/it%27s%20%281%29%20%2A%21.txt",
       "https://g.test/it%27s%20%281%29%20%2A%21.txt"},
      {"https://g.test/a %23 b", "/a%20%23%20b", "https://g.test/a%20%23%20b"},
      {"https://g.test/x[1]", "/x%5B1%5D", "https://g.test/x%5B1%5D"},
      {"https://g.test/a\"b<c>", "/a%22b%3Cc%3E", "https://g.test/a%22b%3Cc%3E"},
      // "#" starts the fragment, which is never sent, query or not.
      {"https://g.test/a/b#frag", "/a/b", "https://g.test/a/b"},
      {"https://g.test/a b#frag ment", "/a%20b", "https://g.test/a%20b"},
      {"https://g.test/a#x?y=1", "/a", "https://g.test/a"},
      // Queries are sent as written.
      {"http://127.0.0.1:8080/api/getList?num=1", "/api/getList",
       "http://127.0.0.1:8080/api/getList?num=1"},
      {"https://u.test/up/abc?sig=a%2Fb+c&x=ü", "/up/abc", "https://u.test/up/abc?sig=a%2Fb+c&x=ü"},
      {"https://u.test/a?", "/a", "https://u.test/a?"},
      {"https://u.test/a?b?c", "/a", "https://u.test/a?b?c"},
      // Double slashes stay; nothing is normalised.
      {"http://h.test:81//getList?num=1", "//getList", "http://h.test:81//getList?num=1"},
      {"http://h.test/a/../b/./c", "/a/../b/./c", "http://h.test/a/../b/./c"},
      // Empty paths.
      {"https://h.test", "", "https://h.test"},
      {"https://h.test?x=1", "", "https://h.test?x=1"},
      // Relative references parse; they fail later, when sent.
      {"basicInfo", "basicInfo", "basicInfo"},
      {"/getList?num=1", "/getList", "/getList?num=1"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    WireUrl url;
    ASSERT_EQ(ParseUrl(c.input, url), "");
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.Text(), c.text);
  }
}

TEST(ParseUrlTest, SplitsSchemeAuthorityAndQuery) {
  struct Case {
    std::string input;
    std::string scheme, authority, path, query;
    bool has_query;
  };
  const Case cases[] = {
      {"HTTPS://Graph.Test/v1.0", "https", "Graph.Test", "/v1.0", "", false},
      {"https://user:pw@h.test:8443/x?a=1&b", "https", "user:pw@h.test:8443", "/x", "a=1&b", true},
      {"http://[::1]:9000/p", "http", "[::1]:9000", "/p", "", false},
      {"https://h.test?", "https", "h.test", "", "", true},
      {"mailto:someone", "mailto", "", "someone", "", false},
      {"//h.test/p", "", "h.test", "/p", "", false},
      {"getPolicy?id=-7", "", "", "getPolicy", "id=-7", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    WireUrl url;
    ASSERT_EQ(ParseUrl(c.input, url), "");
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.authority, c.authority);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.query, c.query);
    EXPECT_EQ(url.has_query, c.has_query);
  }
  WireUrl url;
  ASSERT_EQ(ParseUrl("mailto:someone", url), "");
  EXPECT_EQ(url.Text(), "mailto:someone");
}

// What Text() puts on the wire must parse back into the same parts; a
// difference means the URL sent is not the URL that was parsed.
TEST(ParseUrlTest, WireTextParsesBackIntoTheSameParts) {
  struct Case {
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {"https://h.test/a b/c?x=1 2", "https://h.test/a%20b/c?x=1 2"},
      {"https:///a b", "https:///a%20b"},
      {"https://h.test//a b", "https://h.test//a%20b"},
      {"mailto:a b", "mailto:a%20b"},
      {"//h.test/p q", "//h.test/p%20q"},
      // An empty authority before a path that starts with "//": without it
      // the path's first segment would read back as the host.
      {"////x", "////x"},
      {"//////a b", "//////a%20b"},
      // A decoded ":" in a relative reference's first segment would read
      // back as a scheme.
      {"a%3Ab c/d:e", "a%3Ab%20c/d:e"},
      {"a%3A%2Fb c", "a%3A/b%20c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    WireUrl url;
    ASSERT_EQ(ParseUrl(c.input, url), "");
    EXPECT_EQ(url.Text(), c.text);
    WireUrl again;
    ASSERT_EQ(ParseUrl(url.Text(), again), "");
    EXPECT_EQ(again.scheme, url.scheme);
    EXPECT_EQ(again.authority, url.authority);
    EXPECT_EQ(again.path, url.path);
    EXPECT_EQ(again.query, url.query);
    EXPECT_EQ(again.has_query, url.has_query);
  }
}

TEST(ParseUrlTest, RejectsControlCharactersAndBrokenEscapes) {
  struct Case {
    std::string input;
    std::string error_part;
  };
  const Case cases[] = {
      {"https://h.test/secret%zz", "invalid URL escape"},
      {"https://h.test/secret%2", "invalid URL escape"},
      {"https://h.test/secret%", "invalid URL escape"},
      {"https://h.test/secret%g0/x y", "invalid URL escape"},
      {"https://h.test/p?secret=%zz", "invalid URL escape"},
      {"https://h.test/p?secret=100%", "invalid URL escape"},
      {"https://h.test/secret\n", "control character"},
      {std::string("https://h.test/se\0cret", 22), "control character"},
      {"https://h.test/secret\t.txt", "control character"},
      {"https://h.test/secret\x7f", "control character"},
      {"https://h.test\r/secret", "control character"},
      {"https://h.test/p?secret=\x1f", "control character"},
      {"https://h.test/p#secret\x01", "control character"},
      {"://h.test/secret", "missing protocol scheme"},
      {"a b:secret", "first path segment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    WireUrl url;
    url.path = "left over";
    std::string error = ParseUrl(c.input, url);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << "the error quotes its input";
    EXPECT_EQ(url.path, "") << "a failed parse leaves no half result";
  }
}

// Names as a site holds them reach the server as they stand: once escaped,
// ParseUrl sends them as written, and decoding gives the name back.
TEST(EscapePathTest, NamesSurviveTheWire) {
  struct Case {
    std::string plain;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain-name_1.jpg", "plain-name_1.jpg"},
      {"Fotos #1/Bild #2.jpg", "Fotos%20%231/Bild%20%232.jpg"},
      {"100% Rabatt.pdf", "100%25%20Rabatt.pdf"},
      {"a%20b.jpg", "a%2520b.jpg"},  // looks escaped, but is a name
      {"Was?.txt", "Was%3F.txt"},
      {"Grüße", "Gr%C3%BC%C3%9Fe"},
      {"Tom & Jerry + Co; a=b, @x $5:y", "Tom%20&%20Jerry%20+%20Co;%20a=b,%20@x%20$5:y"},
      {"it's (1) *![2]", "it%27s%20%281%29%20%2A%21%5B2%5D"},
      {"", ""},
      {"/a//b/", "/a//b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(EscapePath(c.plain), c.escaped);
    WireUrl url;
    ASSERT_EQ(ParseUrl("https://g.test/root:/" + EscapePath(c.plain) + ":/content", url), "");
    EXPECT_EQ(url.path, "/root:/" + c.escaped + ":/content");
    EXPECT_FALSE(url.has_query);
  }
}

// Access tokens travel to the Graph base: only over TLS, or to this machine.
TEST(CheckCredentialBaseTest, HttpsOrLoopbackOnly) {
  struct Case {
    std::string base;
    bool ok;
  };
  const Case cases[] = {
      {"https://graph.microsoft.com/v1.0", true},
      {"HTTPS://graph.example/v1.0", true},
      {"http://127.0.0.1:8080/v1.0", true},
      {"http://127.200.3.4/v1.0", true},
      {"http://localhost:9000/v1.0", true},
      {"http://LocalHost/v1.0", true},
      {"http://[::1]:9000/v1.0", true},
      {"http://graph.microsoft.com/v1.0", false},
      {"http://128.0.0.1/v1.0", false},
      {"http://127.0.0.1.evil.example/v1.0", false},
      {"http://localhost.evil.example/v1.0", false},
      {"http://127.0.0.1@evil.example/v1.0", false},
      {"http://[::2]/v1.0", false},
      {"http://1270.0.0.1/", false},
      {"ftp://127.0.0.1/", false},
      {"graph.microsoft.com/v1.0", false},
      {"https:///v1.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    std::string error = CheckCredentialBase(c.base);
    EXPECT_EQ(error.empty(), c.ok) << error;
    EXPECT_EQ(error.find("evil"), std::string::npos) << "never quotes the address";
  }
}

// An upload URL comes in Graph's reply and carries the session's
// authorisation itself: the reason it is refused names its host, never more.
TEST(CheckUploadUrlTest, HttpsOrLoopbackAndTheReasonNamesOnlyTheHost) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://api.onedrive.com/rup/abc?sig=SECRET", ""},
      {"http://127.0.0.1:8080/_upload/SECRET", ""},
      {"http://[::1]:8080/_upload/SECRET", ""},
      {"http://other-host.example/up/SECRET?sig=SECRET",
       "the upload URL's host other-host.example is refused: plain http:// would send access "
       "tokens in clear text; use https:// (http:// is for a loopback host only)"},
      {"http://user:SECRET@evil.example:81/up", "the upload URL's host evil.example is refused: "
       "plain http:// would send access tokens in clear text; use https:// (http:// is for a "
       "loopback host only)"},
      {"ftp://files.example/SECRET", "the upload URL's host files.example is refused: not an https:// address"},
      {"/relative/SECRET", "the upload URL names no host: not an https:// address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string why = CheckUploadUrl(c.url);
    EXPECT_EQ(why, c.want);
    EXPECT_EQ(why.find("SECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace driveferry::platform
