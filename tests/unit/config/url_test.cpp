/*
 * Runs parseUrl over a table of URL references and compares either the resulting scheme or the
 * complete error text. Each row takes one of the two paths, chosen by whether its error is null. A
 * missing scheme is not an error here but yields an empty string, so code that needs http or https
 * has to test the scheme itself.
 */
#include "config/url.h"

#include <gtest/gtest.h>

namespace orvane::config {
namespace {

TEST(ParseUrl, AcceptsReferencesAndRejectsMalformedInput) {
  struct Case {
    const char* raw;
    const char* scheme;  // expected scheme when parsing succeeds
    const char* error;   // expected error text, or nullptr
  };
  // Escapes are judged by position: %25 passes inside the bracketed host, where it introduces the
  // zone, while %41 in a plain host is refused although its digits are valid hex.
  const Case cases[] = {
      {"https://rmm.example.com:8443/api?x=1#top", "https", nullptr},
      {"HTTPS://Example.com", "https", nullptr},
      {"http://user:p%40ss@[fe80::1%25eth0]:80/", "http", nullptr},
      {"mailto:ops@example.com", "mailto", nullptr},
      {"localhost:8080", "localhost", nullptr},  // a scheme followed by an opaque part
      {"example.com", "", nullptr},
      {"/relative/path", "", nullptr},
      {"//host.example/p", "", nullptr},
      {"", "", nullptr},
      {"http://x/%zz", nullptr, "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {"http://x/%4", nullptr, "parse \"http://x/%4\": invalid URL escape \"%4\""},
      {"http://x:80a/", nullptr, "parse \"http://x:80a/\": invalid port \":80a\" after host"},
      {"http://[::1/", nullptr, "parse \"http://[::1/\": missing ']' in host"},
      {"http://a b/", nullptr, "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://a%41/", nullptr, "parse \"http://a%41/\": invalid URL escape \"%41\""},
      {"http://us{er@x/", nullptr, "parse \"http://us{er@x/\": net/url: invalid userinfo"},
      {"http://x/\n", nullptr, "parse \"http://x/\\n\": net/url: invalid control character in URL"},
      {"://x", nullptr, "parse \"://x\": missing protocol scheme"},
      {"1.2.3.4:80", nullptr,
       "parse \"1.2.3.4:80\": first path segment in URL cannot contain colon"},
      {"http://x/#%zz", nullptr, "parse \"http://x/#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.raw);
    if (c.error == nullptr) {
      // ASSERT rather than EXPECT, because the next line reads the parsed value; a failure here
      // also skips the remaining rows.
      ASSERT_TRUE(u.ok()) << c.raw << ": " << u.error().message();
      EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    } else {
      ASSERT_FALSE(u.ok()) << c.raw;
      EXPECT_EQ(u.error().message(), c.error) << c.raw;
    }
  }
}

}  // namespace
}  // namespace orvane::config
