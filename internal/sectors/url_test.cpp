// Reading request URLs and Location values, and the host rule of the Authorization header.
#include "internal/sectors/url.h"

#include <gtest/gtest.h>

#include <string>

namespace sectors {
namespace {

using namespace std::string_literals;

TEST(ParseURLTest, KeepsThePathAndRefusesWhatCannotBeSent) {
  auto ok = ParseURL("HTTPS://API.example.com:8443/v2/x/./../y/?");
  ASSERT_TRUE(ok) << ok.error().Text();
  // The text comes back untouched, dot segments and upper case included, while the scheme is
  // lowered and the host loses its port but keeps its case.
  EXPECT_EQ(ok->full, "HTTPS://API.example.com:8443/v2/x/./../y/?");
  EXPECT_EQ(ok->scheme, "https");
  EXPECT_EQ(ok->host, "API.example.com");
  // The lone "?" would be dropped by libcurl; it goes out as the request target.
  EXPECT_EQ(ok->bareQueryTarget, "/v2/x/./../y/?");
  // No lone trailing "?" here: the first URL ends in a query, the second ends in a "?" inside a
  // query already begun, and the third has its "?" in the fragment.
  for (const char* url : {"http://h/v2/x?a=1", "http://h/v2/x?a=1?", "http://h/v2/#x?"}) {
    auto p = ParseURL(url);
    ASSERT_TRUE(p) << url;
    EXPECT_EQ(p->bareQueryTarget, "") << url;
  }

  struct Case {
    std::string url;
    std::string want;
  } refused[] = {
      {"ftp://h/v2/", R"(GET ftp://h/v2/: unsupported protocol scheme "ftp")"},
      {"x/v2/", "GET x/v2/: "},
      {"http://h/v2/\0x"s, "GET http://h/v2/\0x: URL contains a NUL byte"s},
      {"http://[::1/v2/", "GET http://[::1/v2/: "},
  };
  // Only the start of each text is compared, because for "x/v2/" and the unclosed bracket the rest
  // is libcurl's own wording.
  for (const auto& c : refused) {
    auto p = ParseURL(c.url);
    ASSERT_FALSE(p) << c.url;
    EXPECT_TRUE(p.error().Text().starts_with(c.want)) << p.error().Text();
  }
}

TEST(ResolveLocationTest, RelativeAndAbsoluteTargets) {
  struct Case {
    const char* location;
    const char* want;  // the resolved URL; empty when refused
  } cases[] = {
      {"/v2/other/", "http://h:81/v2/other/"},
      {"next", "http://h:81/v2/x/next"},
      {"https://sub.h/y", "https://sub.h/y"},
      {"/a b", "http://h:81/a%20b"},
      {"ftp://h/x", ""},
  };
  for (const auto& c : cases) {
    // The base ends in a slash, so "next" lands below "/v2/x/", while "/v2/other/" replaces the
    // whole path; host and port 81 stay in both.
    auto r = ResolveLocation("http://h:81/v2/x/", c.location);
    if (*c.want == '\0') {
      ASSERT_FALSE(r) << c.location;
      EXPECT_TRUE(r.error().Text().starts_with("GET http://h:81/v2/x/: ")) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->full, c.want);
    }
  }
  // The s suffix keeps the bytes behind the NUL, which a plain literal converted to std::string
  // would lose.
  auto nul = ResolveLocation("http://h/", "/a\0b"s);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Text(),
            "GET http://h/: failed to parse Location header \"/a\0b\": NUL byte"s);
}

TEST(HostRuleTest, SameHostOrSubdomain) {
  struct Case {
    const char* host;
    const char* first;
    bool want;
  } cases[] = {
      {"api.sectors.app", "api.sectors.app", true},
      {"API.Sectors.App", "api.sectors.app", true},
      {"eu.api.sectors.app", "api.sectors.app", true},
      {"x.EU.api.sectors.APP", "API.sectors.app", true},
      {"evilapi.sectors.app", "api.sectors.app", false},
      {"sectors.app", "api.sectors.app", false},
      {"api.sectors.app.evil.com", "api.sectors.app", false},
      {".api.sectors.app", "api.sectors.app", false},
      {"localhost", "127.0.0.1", false},
      {"1.127.0.0.1", "127.0.0.1", false},
      {"[::1]", "[::1]", true},
  };
  // "1.127.0.0.1" ends in ".127.0.0.1" and would pass the suffix test, so the address check alone
  // refuses it; "[::1]" matches by equality before that check. ".api.sectors.app" is 16 long, not
  // more than 15 + 1.
  for (const auto& c : cases) {
    EXPECT_EQ(SameHostOrSubdomain(c.host, c.first), c.want) << c.host << " vs " << c.first;
  }
}

}  // namespace
}  // namespace sectors
