/*
 * Checks the Client from its price list down to real sockets. The pure helpers run through tables,
 * the spend ledger runs on a fake clock, and the request pipeline, redirects and TLS run against
 * servers on the loopback address. In the pipeline tests one fake clock is both the client's clock
 * and its sleeper, so retry waits can be compared as exact lists without being waited for. A
 * typical test scripts the fake server's answers per path, makes the call, then compares the
 * result or error text, the ledger, the server's request record and the waits.
 */
#include "internal/sectors/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "internal/base/date.h"
#include "internal/sectors/endpoints.h"
#include "internal/sectors/http.h"
#include "testing/base/fake_clock.h"
#include "testing/base/scoped_tz.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/foreign_flow.h"
#include "testing/support/listening_port.h"
#include "testing/support/temp_dir.h"

// POSIX leaves it to the program to declare this variable. HTTP2Test hands it to posix_spawn, so
// that nghttpd starts with this process's environment.
extern char** environ;

namespace sectors {
namespace {

using namespace std::chrono_literals;
using fake::Answer;

// The value has to pass CheckAPIKey, so it holds no control character. It must also not occur by
// chance in the expected error texts, where Get would replace it with "[key]". One redaction case
// counts on "sk-Test" being a mere beginning of it.
constexpr char kKey[] = "sk-Test_Key.42";

// 2025-03-10 05:00:00 UTC, a Monday.
base::TimePoint startTime() { return base::MidnightUTC({2025, 3, 10}) + 5h; }

using testbase::ScopedTZ;

// ---------------------------------------------------------------------------------------------
// Pure helpers

TEST(CostForTest, PriceList) {
  // Twenty nines are more than an int64_t holds (its largest value has 19 digits), so atoi gives
  // its default and the call is priced at 1 rather than at a wrapped or capped number.
  const std::string huge = "99999999999999999999";
  struct Case {
    std::string path;
    // Without a value costFor gets a null pointer, the way Get passes on a call that has no query.
    std::optional<Query> query;
    // For top-changes the price is a product: "banks,mining" (2) times "1d,7d,30d" (3) is 6. A
    // list with no item left counts as its default, so " , ," with one period is 2 times 1. One
    // value is read per key: {"1d", "7d,30d"} counts as one period, which gives 2 and not 6.
    int64_t want;
  } cases[] = {
      // rule 1: classifications x periods, defaults 2 and 5
      {"companies/top-changes",
       Query{{"classifications", {"banks,mining"}}, {"periods", {"1d,7d,30d"}}}, 6},
      {"v2/companies/top-changes", std::nullopt, 10},
      {"/companies/top-changes/", Query{{"classifications", {" , ,"}}, {"periods", {"1d"}}}, 2},
      {"companies/top-changes", Query{{"classifications", {}}, {"periods", {"1d", "7d,30d"}}}, 2},
      {"companies/top-changes/x", std::nullopt, 1},  // rule 1 wants the whole path
      // rules 2 and 3: sections, defaults 8 and 6; plain prefix tests
      {"v2/company/report/BBCA", Query{{"sections", {"overview, valuation"}}}, 2},
      {"v2/company/report/BBCA", std::nullopt, 8},
      {"company/reports", std::nullopt, 8},
      {"/subsector/report/banks/", std::nullopt, 6},
      {"subsector/report", Query{{"sections", {"a,b,c"}}}, 3},
      // rule 4: n_quarters through atoi, default 1
      {"financials/quarterly", Query{{"n_quarters", {"4"}}}, 4},
      {"v2/financials/quarterly/BBCA", Query{{"n_quarters", {"0"}}}, 1},
      {"financials/quarterly", Query{{"n_quarters", {"-2"}}}, 1},
      {"financials/quarterly", Query{{"n_quarters", {"abc"}}}, 1},
      {"financials/quarterly", Query{{"n_quarters", {"0x10"}}}, 1},
      {"financials/quarterly", Query{{"n_quarters", {huge}}}, 1},
      {"financials/quarterly", Query{{"n_quarters", {"\n4"}}}, 1},
      {"financials/quarterly", std::nullopt, 1},
      {"financials/quarterly", Query{{"n_quarters", {"4q"}}}, 4},
      {"financials/quarterly", Query{{"n_quarters", {" 4"}}}, 4},
      {"financials/quarterly", Query{{"n_quarters", {"+4"}}}, 4},
      // rules 5 and 6
      {"brokers/top", std::nullopt, 2},
      {"v2/brokers/top", std::nullopt, 2},
      {"most-traded", std::nullopt, 2},
      {"/v2/most-traded/", std::nullopt, 2},
      {"v2/x/broker-activity/top", std::nullopt, 2},
      {"v2/x/broker-summary/top", std::nullopt, 2},
      {"v2/x/broker-summary/top/y", std::nullopt, 1},
      {"v2/x/top", std::nullopt, 1},
      {"v2/brokers/TOP", std::nullopt, 1},
      {"V2/most-traded", std::nullopt, 1},
      // rule 7
      {"v2/foreign-flow/BBCA", std::nullopt, 1},
      {"foreign-flow/BBCA/", Query{{"start", {"2025-01-01"}}, {"end", {"2025-01-31"}}}, 1},
      {"", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(costFor(c.path, c.query ? &*c.query : nullptr), c.want) << c.path;
  }
}

// Trimming has to go by whole characters, not by bytes. The letter U+00E0 is the bytes C3 A0, and
// a trim that took the byte A0 for a no-break space would cut the letter in half. Stray bytes such
// as FF are kept for the same reason: they decode to no white space.
TEST(SplitCSVTest, TrimsUnicodeSpaceAndDropsEmptyItems) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"", {}},
      {"a, b,,c ", {"a", "b", "c"}},
      {" , ,\t,", {}},
      {"one", {"one"}},
      {"\u00a0x\u3000,\u2028y\u2029,\u0085z\u200a", {"x", "y", "z"}},
      {"\u00e9t\u00e9 , \u00e0", {"\u00e9t\u00e9", "\u00e0"}},  // multi-byte letters stay
      {"a b , c\u200bd", {"a b", "c\u200bd"}},  // inner blanks stay; U+200B is no white space
      {"\xff, \xc3", {"\xff", "\xc3"}},         // invalid bytes are not space
  };
  for (const auto& c : cases) EXPECT_EQ(splitCSV(c.in), c.want) << c.in;
}

// Reading stops at the first byte that is no digit, so "1_000" is 1, and "0x10" reads as 0, which
// is not positive and gives the default. A line feed among the leading blanks also gives the
// default, while a carriage return with no line feed after it is skipped. One past the int64_t
// maximum gives the default, too, instead of the maximum.
TEST(AtoiTest, ReadsLeadingDecimalOrDefault) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"4", 4},
      {"+4", 4},
      {"  \t4", 4},
      {"\u00a0\u30007", 7},
      {"\r5", 5},  // a lone carriage return is a blank
      {"\v\f6", 6},
      {"4q", 4},
      {"1_000", 1},
      {"0x10", -9},
      {"0004", 4},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", -9},
      {"-9223372036854775808", -9},
      {"99999999999999999999999", -9},
      {"", -9},
      {"abc", -9},
      {"-", -9},
      {"+ 4", -9},
      {"0", -9},
      {"-3", -9},
      {"\n4", -9},
      {"\r\n4", -9},
      {" \n4", -9},
      {"\r\r\n4", -9},
      {"\xff", -9},
  };
  // The default is negative because atoi returns positive numbers from its input; a -9 can
  // therefore only mean that the text was refused.
  for (const auto& c : cases) EXPECT_EQ(atoi(c.in, -9), c.want) << c.in;
}

// A blank becomes "+", so a real "+" has to become "%2B" or the server would read it as a blank.
// Letters beyond ASCII are escaped byte by byte, as in "%C3%A9". A key without values writes
// nothing, not even its name. "B" (0x42) comes before "a" (0x61), and bytes from 0x80 up come last
// because they compare as unsigned.
TEST(EncodeQueryTest, SortedEscapedPairs) {
  struct Case {
    Query q;
    std::string want;
  } cases[] = {
      {{{"start", {"2025-01-01"}}, {"end", {"2025-01-31"}}}, "end=2025-01-31&start=2025-01-01"},
      {{{"q", {"a b/c"}}}, "q=a+b%2Fc"},
      {{{"k", {"x", "y"}}, {"e", {}}}, "k=x&k=y"},
      {{{"e", {}}}, ""},
      {{{"a&b=", {"-_.~%+\xc3\xa9"}}}, "a%26b%3D=-_.~%25%2B%C3%A9"},
      {{{"B", {"1"}}, {"a", {"2"}}, {"\xc3\xa0", {"3"}}}, "B=1&a=2&%C3%A0=3"},  // byte order
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeQuery(c.q), c.want);
}

// The label is the ledger's key, so the four spellings of the BBCA path must give one and the same
// text, or their spend would be split over several entries. For "//x//" one leading "/" goes
// first, then the slashes left at both ends, which leaves "x" and gives "v2/x/". An empty path
// leaves nothing between the two added parts, hence "v2//".
TEST(EndpointLabelTest, NormalisesPath) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"foreign-flow/BBCA/", "v2/foreign-flow/BBCA/"},
      {"/foreign-flow/BBCA/", "v2/foreign-flow/BBCA/"},
      {"v2/foreign-flow/BBCA/", "v2/foreign-flow/BBCA/"},
      {"/v2/foreign-flow/BBCA", "v2/foreign-flow/BBCA/"},
      {"//x//", "v2/x/"},
      {"v2/v2/x", "v2/v2/x/"},  // only one "v2/" is dropped
      {"", "v2//"},
  };
  for (const auto& c : cases) EXPECT_EQ(EndpointLabel(c.path), c.want) << c.path;
}

// New checks nothing about the base beyond its last character: "x/v2", which has no scheme, is
// accepted here and fails when Get builds a request from it.
TEST(ClientTest, NewAddsTrailingSlash) {
  EXPECT_EQ(Client::New("x/v2", kKey)->BaseURL(), "x/v2/");
  EXPECT_EQ(Client::New("http://h/v2/", kKey)->BaseURL(), "http://h/v2/");
  EXPECT_EQ(Client::New("", kKey)->BaseURL(), "/");
}

// ---------------------------------------------------------------------------------------------
// Ledger

TEST(LedgerTest, CountsAddUpAndTurnAtLocalMidnight) {
  // POSIX zone strings count hours west of Greenwich, so "WIB-7" is seven hours ahead of UTC. At
  // the turn tested below the UTC date is still the 10th (17:00:01), so a ledger that went by UTC
  // days would fail this test.
  ScopedTZ tz("WIB-7");
  // 23:59:30 local on 2025-03-10 (16:59:30 UTC).
  testbase::FakeClock clock(base::MidnightUTC({2025, 3, 10}) + 16h + 59min + 30s);
  // The test books through count alone and sends nothing, so it does not matter that this address
  // has no server.
  auto c = Client::New("http://127.0.0.1:1/v2/", kKey, {.clock = &clock, .sleeper = &clock});
  // The ledger has its day from construction on, before the first call is counted.
  EXPECT_EQ(c->LedgerDay(), "2025-03-10");

  // Two calls under one label add up to 2 calls and 2 + 3 = 5 credits; with the 1 credit of the
  // other label the day's total is 6.
  c->count("v2/a/", 1, 2);  // no hook: only the ledger changes
  c->count("v2/a/", 1, 3);
  c->count("v2/b/", 1, 1);
  EXPECT_EQ(c->Ledger(), (std::map<std::string, Spend>{{"v2/a/", {2, 5}}, {"v2/b/", {1, 1}}}));
  EXPECT_EQ(c->CreditsToday(), 6);

  clock.Advance(31s);                       // 00:00:01 local on the 11th
  EXPECT_EQ(c->CreditsToday(), 0);          // the day has turned, nothing counted yet
  EXPECT_EQ(c->LedgerDay(), "2025-03-10");  // the ledger turns only when counting
  // The first count of a new day empties the old ledger before it books. "v2/b/" therefore starts
  // again at 1 call and 4 credits, not 2 and 5, and "v2/a/" is gone.
  c->count("v2/b/", 1, 4);
  EXPECT_EQ(c->LedgerDay(), "2025-03-11");
  EXPECT_EQ(c->Ledger(), (std::map<std::string, Spend>{{"v2/b/", {1, 4}}}));
  EXPECT_EQ(c->CreditsToday(), 4);
}

TEST(LedgerTest, HookRunsOutsideTheLockAndCanBeReplaced) {
  testbase::FakeClock clock(startTime());
  auto c = Client::New("http://127.0.0.1:1/v2/", kKey, {.clock = &clock, .sleeper = &clock});
  std::vector<std::string> seen;
  c->OnSpend([&](const std::string& label, int64_t calls, int64_t credits) {
    // Reading the client from the hook must not deadlock.
    seen.push_back(label + " " + std::to_string(calls) + " " + std::to_string(credits) +
                   " total=" + std::to_string(c->CreditsToday()) +
                   " labels=" + std::to_string(c->Ledger().size()));
  });
  c->count("v2/a/", 1, 2);
  c->count("v2/b/", 1, 3);
  // The totals already include the call being reported, so the ledger is updated before the hook
  // runs: the second report sees 2 + 3 = 5 credits under two labels.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"v2/a/ 1 2 total=2 labels=1", "v2/b/ 1 3 total=5 labels=2"}));
  int second = 0;
  c->OnSpend([&](const std::string&, int64_t, int64_t) { ++second; });
  c->count("v2/a/", 1, 1);
  // A null pointer makes an empty std::function, which removes the hook. Booking goes on without
  // one: the total below is 2 + 3 + 1 + 1 = 7, while the second hook heard of one call.
  c->OnSpend(nullptr);
  c->count("v2/a/", 1, 1);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(c->CreditsToday(), 7);
}

// ---------------------------------------------------------------------------------------------
// The pipeline against the loopback fake

class PipelineTest : public ::testing::Test {
 protected:
  // The fixture's clock replaces whatever clock and sleeper the given options hold, so a test
  // passes just the settings it is about. Clients made here share one record of sleeps, which
  // grows over the cases of a test.
  std::unique_ptr<Client> newClient(std::string base, Options o = {}, std::string key = kKey) {
    o.clock = &clock;
    o.sleeper = &clock;
    return Client::New(std::move(base), std::move(key), std::move(o));
  }
  base::Result<std::string> get(std::string_view path, const Query* q = nullptr) {
    return client->Get(live, path, q);
  }
  // The ledger after one request of one credit (every path these tests book costs 1).
  static std::map<std::string, Spend> booked(const char* label) { return {{label, {1, 1}}}; }

  // The order of these members matters. The deadline refers to the clock, and the first client
  // needs the port of a running server for its base URL. Destruction runs the other way round, so
  // the client and its connections go before the server, and the clock outlives everything that
  // refers to it.
  testbase::FakeClock clock{startTime()};
  // One hour on the fake clock, far more than the 2.5 s of waits that a call can ask for, so tests
  // using this deadline do not meet it by accident.
  base::Deadline live{clock, startTime() + 1h};
  fake::Server srv;
  std::unique_ptr<Client> client = newClient(srv.BaseURL());
};

// Three requests reach the server but one call is booked, since the ledger counts calls with an
// outcome and not attempts.
TEST_F(PipelineTest, RetriesPassingTroubleWithGrowingWaits) {
  srv.Script("/v2/x/",
             {Answer{.status = 503}, Answer{.status = 503}, Answer{.body = "{\"ok\":1}"}});
  auto r = get("x/");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "{\"ok\":1}");
  EXPECT_EQ(clock.Sleeps(), (std::vector<base::Duration>{500ms, 2s}));
  EXPECT_EQ(client->Ledger(), booked("v2/x/"));
  EXPECT_EQ(srv.Requests().size(), 3u);
}

TEST_F(PipelineTest, ExhaustedRetriesWrapTheLastRetryingError) {
  // One scripted answer is enough for all three attempts, because the fake repeats the last answer
  // of a script once the others are used up. Many scripts below rely on this.
  srv.Script("/v2/financials/quarterly/", {Answer{.status = 429}});
  Query q{{"n_quarters", {"4"}}};
  auto r = get("financials/quarterly/", &q);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "sectors: v2/financials/quarterly/ failed after retries: "
            "sectors: v2/financials/quarterly/ -> HTTP 429 (retrying)");
  EXPECT_EQ(r.error().Cause().Text(), "sectors: v2/financials/quarterly/ -> HTTP 429 (retrying)");
  // The price follows n_quarters, and the failed call is charged once: 4 credits, not 3 times 4.
  EXPECT_EQ(client->Ledger(), (std::map<std::string, Spend>{{"v2/financials/quarterly/", {1, 4}}}));
  EXPECT_EQ(srv.Requests().size(), 3u);
  EXPECT_EQ(clock.Sleeps(), (std::vector<base::Duration>{500ms, 2s}));
}

// The retry hook hears of every wait before it starts: the attempt to come and what the last
// one came to (its status, or 0 when it failed in the HTTP layer); the call is unchanged.
TEST_F(PipelineTest, TheRetryHookHearsOfEachWaitBeforeItStarts) {
  // The second answer starts as a 200 but breaks off after two bytes of its body. The attempt
  // counts as failed in the HTTP layer, so the hook has to report status 0 and not the 200 of the
  // answer's head.
  srv.Script("/v2/x/", {Answer{.status = 503}, Answer{.body = "{\"cut\":1}", .cutAfter = 2},
                        Answer{.body = "{\"ok\":1}"}});
  struct Heard {
    int attempt, status;
    base::Duration wait;
    // How many waits the clock had recorded when the hook ran. Values of 0 and 1 show that the
    // hook runs before the wait it reports; run after it, they would be 1 and 2.
    size_t sleptBefore;
  };
  std::vector<Heard> heard;
  client->OnRetry([&](const Retry& r) {
    heard.push_back({r.attempt, r.status, r.wait, clock.Sleeps().size()});
  });
  auto r = get("x/");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].attempt, 2);
  EXPECT_EQ(heard[0].status, 503);
  EXPECT_EQ(heard[0].wait, base::Duration(500ms));
  EXPECT_EQ(heard[0].sleptBefore, 0u);
  EXPECT_EQ(heard[1].attempt, 3);
  EXPECT_EQ(heard[1].status, 0);
  EXPECT_EQ(heard[1].wait, base::Duration(2s));
  EXPECT_EQ(heard[1].sleptBefore, 1u);
  EXPECT_EQ(clock.Sleeps(), (std::vector<base::Duration>{500ms, 2s}));
  EXPECT_EQ(client->Ledger(), booked("v2/x/"));

  // Removed, it hears nothing more.
  client->OnRetry({});
  srv.Script("/v2/y/", {Answer{.status = 429}, Answer{.body = "{}"}});
  ASSERT_TRUE(get("y/").has_value());
  EXPECT_EQ(heard.size(), 2u);
}

TEST_F(PipelineTest, FinalStatusesAreBookedWithAnExcerpt) {
  const std::string k1000(1000, 'k');
  // The excerpt holds at most 300 bytes. After 298 letters a two-byte character ends exactly at
  // 300 and stays; after 299 letters it would end at 301, so it goes as a whole. A body of exactly
  // 300 bytes is shown complete and gets no ellipsis, which marks a real cut.
  const std::string a299(299, 'a'), a298(298, 'a');
  // The length is given because a string built from the literal alone would end at its NUL byte.
  // The case shows that a NUL in the body reaches the error text with what follows it.
  const std::string withNul("a\0b", 3);
  struct Case {
    Answer answer;
    std::string want;
  } cases[] = {
      {Answer{.status = 404, .body = k1000}, "HTTP 404: " + k1000.substr(0, 300) + "\u2026"},
      // A character across the cut is dropped whole: é at bytes 299-300, € at 298-300.
      {Answer{.status = 400, .body = a299 + "\u00e9tail"}, "HTTP 400: " + a299 + "\u2026"},
      {Answer{.status = 400, .body = a298 + "\u20actail"}, "HTTP 400: " + a298 + "\u2026"},
      {Answer{.status = 400, .body = a298 + "\u00e9tail"}, "HTTP 400: " + a298 + "\u00e9\u2026"},
      // Invalid bytes are one-byte units and are kept up to the cut.
      {Answer{.status = 400, .body = a299 + "\xff\xfe"}, "HTTP 400: " + a299 + "\xff\u2026"},
      {Answer{.status = 400, .body = a299 + "\xe2\x82"}, "HTTP 400: " + a299 + "\xe2\u2026"},
      {Answer{.status = 400, .body = std::string(300, 'b')}, "HTTP 400: " + std::string(300, 'b')},
      {Answer{.status = 400, .body = a298 + "\u00e9"}, "HTTP 400: " + a298 + "\u00e9"},
      {Answer{.status = 204}, "HTTP 204: "},
      {Answer{.status = 302}, "HTTP 302: "},  // a redirect without Location is the answer
      {Answer{.status = 302, .headers = {{"Location", ""}}}, "HTTP 302: "},
      {Answer{.status = 304}, "HTTP 304: "},
      {Answer{.status = 300, .body = "many", .headers = {{"Location", "/v2/y/"}}},
       "HTTP 300: many"},
      {Answer{.status = 422, .body = withNul}, "HTTP 422: " + withNul},
  };
  for (const auto& c : cases) {
    srv.Reset();
    // A new client for each case starts with an empty ledger, so the comparison below sees this
    // one call and nothing of the earlier cases.
    auto cl = newClient(srv.BaseURL());
    srv.Script("/v2/x/", {c.answer});
    auto r = cl->Get(live, "x/", nullptr);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Text(), "sectors: v2/x/ -> " + c.want);
    EXPECT_EQ(cl->Ledger(), booked("v2/x/")) << c.want;
    EXPECT_EQ(srv.Requests().size(), 1u) << c.want;
  }
  // None of these statuses is tried again, so no case may leave a wait on the shared clock.
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST_F(PipelineTest, KeyNeverAppearsInAnErrorText) {
  const std::string key = kKey;
  struct Case {
    const char* name;
    std::string clientKey;
    Answer answer;
    // In the case across the cut, 295 letters and the 5 bytes of "[key]" fill the excerpt's 300
    // bytes exactly, and "tail" falls to the ellipsis. Cutting before redacting would have left
    // "sk-Te", which no longer matches the whole key and would have stayed in the text.
    std::string want;
  } cases[] = {
      {"echoed twice", key, Answer{.status = 401, .body = "bad key " + key + ", again " + key},
       "sectors: v2/x/ -> HTTP 401: bad key [key], again [key]"},
      // Redacted before the cut, so the cut cannot leave the key's first bytes.
      {"across the cut", key, Answer{.status = 401, .body = std::string(295, 'a') + key + "tail"},
       "sectors: v2/x/ -> HTTP 401: " + std::string(295, 'a') + "[key]\u2026"},
      // The server sees the header value without the blanks around it.
      {"stored with blanks", "  " + key + "\t", Answer{.status = 403, .body = "got " + key},
       "sectors: v2/x/ -> HTTP 403: got [key]"},
      {"not echoed", key, Answer{.status = 404, .body = "sk-Test"},
       "sectors: v2/x/ -> HTTP 404: sk-Test"},
  };
  for (const auto& c : cases) {
    srv.Reset();
    srv.Script("/v2/x/", {c.answer});
    auto r = newClient(srv.BaseURL(), {}, c.clientKey)->Get(live, "x/", nullptr);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    // Redaction rewrites the text alone; the HTTP status stays readable as the error's code.
    EXPECT_EQ(r.error().Code(), c.answer.status) << c.name;
  }

  // A header value: a Location that carries the key ends up in the transport error's URL.
  srv.Reset();
  // Nothing listens at the redirect's target, so each attempt fails there, and the transport error
  // names the URL that was refused, query and key included.
  srv.Script("/v2/x/",
             {Answer{.status = 302, .headers = {{"Location", "http://127.0.0.1:1/v2/?k=" + key}}}});
  auto r = get("x/");
  ASSERT_FALSE(r.has_value());
  const std::string text(r.error().Text());
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_TRUE(
      text.starts_with("sectors: v2/x/ failed after retries: GET http://127.0.0.1:1/v2/?k=[key]: "))
      << text;
  EXPECT_EQ(ClassifyFailure(r.error()), FailureCause::kTransport);
}

// A key that is part of the mark ("[key]") or of the text around it is redacted once: the
// mark is never redacted again, whichever path the error took.
TEST_F(PipelineTest, AShortKeyIsRedactedOnce) {
  // Replacement covers the whole error text, the client's own words too: the key "e" turns
  // "sectors" into "s[key]ctors". Each mark is written once. A second pass with that same key
  // would find the "e" inside the mark and make "[k[key]y]" of it.
  struct Case {
    const char *key, *body, *want;
  } cases[] = {
      {"k", "unknown key", "sectors: v2/x/ -> HTTP 401: un[key]nown [key]ey"},
      {"e", "key", "s[key]ctors: v2/x/ -> HTTP 401: k[key]y"},
      {"y", "key", "sectors: v2/x/ -> HTTP 401: ke[key]"},
      {"ey", "key", "sectors: v2/x/ -> HTTP 401: k[key]"},
      {"key", "key key", "sectors: v2/x/ -> HTTP 401: [key] [key]"},
      {"[", "[x]", "sectors: v2/x/ -> HTTP 401: [key]x]"},
      {"]", "[x]", "sectors: v2/x/ -> HTTP 401: [x[key]"},
      {"[key]", "a [key]", "sectors: v2/x/ -> HTTP 401: a [key]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    srv.Reset();
    srv.Script("/v2/x/", {Answer{.status = 401, .body = c.body}});
    auto r = newClient(srv.BaseURL(), {}, c.key)->Get(live, "x/", nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }

  // Through the HTTP layer and the retries-exhausted wrapping, and through the decoder.
  srv.Reset();
  srv.Script("/v2/x/",
             {Answer{.status = 302, .headers = {{"Location", "http://127.0.0.1:1/v2/?q=k"}}}});
  srv.Script("/v2/foreign-flow/BBCA/", {Answer{.body = R"({"data":[{"date":"unknown"}]})"}});
  auto cl = newClient(srv.BaseURL(), {}, "k");
  auto r = cl->Get(live, "x/", nullptr);
  ASSERT_FALSE(r.has_value());
  const std::string text(r.error().Text());
  EXPECT_TRUE(
      text.starts_with("sectors: v2/x/ failed after retries: GET "
                       "http://127.0.0.1:1/v2/?q=[key]: "))
      << text;
  EXPECT_EQ(text.find("[[key]"), std::string::npos) << text;
  // The symbol is given in small letters while the script above is for BBCA: ForeignFlow puts it
  // into the path in capitals. The decoder's error quotes the bad date from the body, which is how
  // the key gets into this text.
  auto flow = cl->ForeignFlow(live, "bbca", "2025-03-01", "2025-03-07");
  ASSERT_FALSE(flow.has_value());
  EXPECT_EQ(flow.error().Text(),
            R"(sectors: decode v2/foreign-flow/{symbol}/: data[0]: date "un[key]nown" is not a )"
            "calendar day written YYYY-MM-DD");
}

TEST(RedactTest, KeepsTheChainItsCodesAndSentinels) {
  // The key is trimmed before the search. With its blanks, " sk-1\t" would match none of the texts
  // below and nothing would be redacted.
  auto c = Client::New("http://127.0.0.1:1/v2/", " sk-1\t");
  const base::Error status = base::Error::New("sectors: v2/x/ -> HTTP 404: sk-1 and sk-1", 404);
  // Three errors deep, with the key in the middle one, whose text the outer one repeats. Redaction
  // has to rewrite both levels and still leave the sentinel at the bottom recognisable to
  // base::Is.
  const base::Error chain =
      base::Wrapf(base::Wrapf(base::ErrDeadlineExceeded, "GET http://h/?k=sk-1"),
                  "sectors: v2/x/ failed after retries");

  base::Error r = c->Redact(status);
  EXPECT_EQ(r.Text(), "sectors: v2/x/ -> HTTP 404: [key] and [key]");
  EXPECT_EQ(r.Code(), 404);
  r = c->Redact(chain);
  EXPECT_EQ(r.Text(),
            "sectors: v2/x/ failed after retries: GET http://h/?k=[key]: deadline exceeded");
  EXPECT_EQ(r.Cause().Text(), "GET http://h/?k=[key]: deadline exceeded");
  EXPECT_TRUE(base::Is(r, base::ErrDeadlineExceeded));
  EXPECT_EQ(ClassifyFailure(r), FailureCause::kDeadline);
  // Kinds survive the redaction, on the error and on the errors it wraps.
  const base::Error kinded =
      base::Wrapf(kRetriesExhaustedKind,
                  base::Error::New("sectors: v2/x/ -> HTTP 503 (sk-1)", 503, &kStatusKind),
                  "sectors: v2/x/ failed after retries");
  r = c->Redact(kinded);
  EXPECT_EQ(r.Text(), "sectors: v2/x/ failed after retries: sectors: v2/x/ -> HTTP 503 ([key])");
  EXPECT_EQ(r.Kind(), &kRetriesExhaustedKind);
  EXPECT_EQ(r.Cause().Kind(), &kStatusKind);
  // ClassifyFailure reads the outer kind and the code of the wrapped error, so losing either in
  // the redaction would turn this result into another cause.
  EXPECT_EQ(ClassifyFailure(r), FailureCause::kHTTP5xx);

  // Nothing to redact: the very same error comes back.
  const base::Error clean = base::Error::New("no key here");
  // SameAs compares identity, not text. Callers test sentinels such as ErrV1Gone this way, so an
  // error without the key must come back as the same object and not as an equal copy.
  EXPECT_TRUE(c->Redact(clean).SameAs(clean));
  EXPECT_TRUE(c->Redact(ErrV1Gone).SameAs(ErrV1Gone));
  EXPECT_TRUE(c->Redact(base::Error{}).ok());
  // A blank key redacts nothing.
  for (const char* blank : {"", " \t "}) {
    auto b = Client::New("http://127.0.0.1:1/v2/", blank);
    EXPECT_TRUE(b->Redact(status).SameAs(status));
  }
}

TEST_F(PipelineTest, ClassifiesEveryKindOfFailure) {
  using FC = FailureCause;
  srv.Script("/v2/s404/", {Answer{.status = 404, .body = "no"}});
  srv.Script("/v2/s429/", {Answer{.status = 429}});
  srv.Script("/v2/s503/", {Answer{.status = 503}});
  srv.Script("/v2/s204/", {Answer{.status = 204}});
  srv.Script("/v2/s302/", {Answer{.status = 302}});
  srv.Script("/v2/s410/", {Answer{.status = 410}});
  srv.Script("/v2/cut/", {Answer{.body = std::string(100, 'c'), .cutAfter = 10}});
  srv.Script("/v2/loop/", {Answer{.status = 302, .headers = {{"Location", "/v2/loop/"}}}});
  // Two answers that are retried, then one that never comes, so that a deadline can be made to end
  // inside the third attempt.
  srv.Script("/v2/late/", {Answer{.status = 503}, Answer{.status = 503}, Answer{.stall = true}});
  srv.Script("/v2/foreign-flow/SYNTAX/", {Answer{.body = "{"}});
  srv.Script("/v2/foreign-flow/FRACTION/",
             {Answer{.body = R"({"data":[{"net_foreign_inflow":1.5}]})"}});
  srv.Script("/v2/foreign-flow/MISSING/", {Answer{.status = 404}});
  // Two days ahead of the UTC date, because an end date one day ahead still passes the guard, as
  // RefusedBeforeSending shows.
  const std::string later = base::FormatDate(base::AddDays(base::UTCDate(clock.Now()), 2));

  // The three helpers each vary one side of the call: this one the deadline, the next the base URL
  // and the key, and the last the symbol of a ForeignFlow call, which adds decoding to what can
  // fail.
  auto getWith = [&](const base::Deadline& d, const char* path) {
    return client->Get(d, path, nullptr).error();
  };
  auto getAt = [&](const std::string& base, const std::string& key, const char* path) {
    return newClient(base, {}, key)->Get(live, path, nullptr).error();
  };
  auto flow = [&](const char* symbol) {
    return client->ForeignFlow(live, symbol, "2025-03-01", "2025-03-07").error();
  };
  struct Case {
    const char* name;
    std::function<base::Error()> run;
    FC want;
  } cases[] = {
      {"no key", [&] { return getAt(srv.BaseURL(), "", "s404/"); }, FC::kNoKey},
      {"blank key", [&] { return getAt(srv.BaseURL(), " \t", "s404/"); }, FC::kNoKey},
      {"final 404", [&] { return get("s404/").error(); }, FC::kHTTP4xx},
      {"429 three times", [&] { return get("s429/").error(); }, FC::kHTTP4xx},
      {"503 three times", [&] { return get("s503/").error(); }, FC::kHTTP5xx},
      {"final 204", [&] { return get("s204/").error(); }, FC::kOther},
      {"final 302 without Location", [&] { return get("s302/").error(); }, FC::kOther},
      {"410", [&] { return get("s410/").error(); }, FC::kOther},
      {"v1 path", [&] { return get("v1/x/").error(); }, FC::kOther},
      {"future end",
       [&] {
         // The path itself would answer 404. If the date guard let the request through, the case
         // would come out as kHTTP4xx instead of kOther. The two cases without a key use the same
         // path to the same end.
         Query q{{"end", {later}}};
         return get("s404/", &q).error();
       },
       FC::kOther},
      {"unbuildable URL", [&] { return getAt("ftp://127.0.0.1/v2/", kKey, "x/"); }, FC::kOther},
      {"body cut three times", [&] { return get("cut/").error(); }, FC::kTransport},
      {"connection refused", [&] { return getAt("http://127.0.0.1:1/v2/", kKey, "x/"); },
       FC::kTransport},
      {"too many redirects", [&] { return get("loop/").error(); }, FC::kTransport},
      {"deadline over before",
       [&] {
         base::Deadline over(clock, clock.Now() - 1s);
         return getWith(over, "s503/");
       },
       FC::kDeadline},
      {"deadline ends in a wait",
       [&] {
         // One second covers the first wait of 500 ms but not the second of 2 s, so the deadline
         // ends between attempts, with no request under way.
         base::Deadline soon(clock, clock.Now() + 1s);
         return getWith(soon, "s503/");
       },
       FC::kDeadline},
      {"deadline ends in the last attempt",
       [&] {
         // 0.5 s and 2 s of waits, then 100 ms left for an answer that never comes.
         base::Deadline d(clock, clock.Now() + 2600ms);
         base::Error e = getWith(d, "late/");
         EXPECT_EQ(e.Text(),
                   "sectors: v2/late/ cut by the deadline after it was sent, booked as 1 credit: "
                   "deadline exceeded");
         return e;
       },
       FC::kDeadline},
      {"cancelled",
       [&] {
         // Cancelled before the call with an hour still to run, so the result can come from the
         // cancellation alone and not from the time.
         base::Deadline d(clock, clock.Now() + 1h);
         d.Cancel();
         return getWith(d, "s503/");
       },
       FC::kDeadline},
      {"syntax error in the answer", [&] { return flow("syntax"); }, FC::kDecode},
      {"wrong type in the answer", [&] { return flow("fraction"); }, FC::kDecode},
      {"resource call passes the status on", [&] { return flow("missing"); }, FC::kHTTP4xx},
      {"empty ticker", [&] { return flow(""); }, FC::kOther},
  };
  for (const auto& c : cases) {
    base::Error err = c.run();
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(ClassifyFailure(err), c.want) << c.name << ": " << err.Text();
  }

  // The status travels as the code: on the final status error, and on the retrying error
  // that a retries-exhausted error wraps.
  EXPECT_EQ(get("s404/").error().Code(), 404);
  base::Error exhausted = get("s429/").error();
  // The wrapping error carries no code of its own. Whether exhausted retries count as 4xx or 5xx
  // is read from the error it wraps, here 429.
  EXPECT_EQ(exhausted.Code(), 0);
  EXPECT_EQ(exhausted.Cause().Code(), 429);
  // An ok value is no failure, yet it may be passed in: it gives kOther instead of failing an
  // assertion.
  EXPECT_EQ(ClassifyFailure(base::Error{}), FC::kOther);
}

// A 410 ends the call at the first answer. It is not retried or booked, and its body is not
// quoted: the caller gets the fixed sentinel, which can be recognised by identity.
TEST_F(PipelineTest, GoneIsTheSentinelAndUnbooked) {
  srv.Script("/v2/x/", {Answer{.status = 410, .body = "gone"}});
  auto r = get("x/");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(ErrV1Gone));
  EXPECT_TRUE(client->Ledger().empty());
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST_F(PipelineTest, LongBodyIsCutAtTheCapAndGzipIsDecoded) {
  // 9 MiB is more than kMaxBodyBytes. The marked byte is the last one inside the cap, so finding
  // it at the end of the result shows that the cut is neither a byte early nor a byte late. Get
  // hands over a cut body as a success.
  std::string big(9 << 20, 'z');
  big[kMaxBodyBytes - 1] = 'L';
  srv.Script("/v2/big/", {Answer{.body = big}});
  auto r = get("big/");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), kMaxBodyBytes);
  EXPECT_EQ(r->back(), 'L');
  EXPECT_EQ(client->Ledger(), booked("v2/big/"));

  // The cap counts decompressed bytes: 9 MiB of zeros compress to a few KiB.
  std::string json = fake::ForeignFlowBody("BBCA", "2025-01-01", "2025-01-31");
  srv.Script("/v2/gz/", {Answer{.body = json, .gzip = true}});
  srv.Script("/v2/gzbig/", {Answer{.body = std::string(9 << 20, '0'), .gzip = true}});
  auto g = get("gz/");
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ(*g, json);
  auto gb = get("gzbig/");
  ASSERT_TRUE(gb.has_value()) << gb.error().Text();
  EXPECT_EQ(gb->size(), kMaxBodyBytes);
  // The client asks for gzip alone, an encoding it can undo; the results above are the plain
  // bytes.
  EXPECT_EQ(srv.Requests().back().Header("Accept-Encoding"), "gzip");
}

// An answer head libcurl will not hold is said to be one, not "Out of memory"; it is a
// transport failure like any other, retried and booked once.
TEST_F(PipelineTest, AnAnswerHeaderTooLargeIsSaidToBeOne) {
  // A single header line of 200,000 bytes is more than libcurl accepts in an answer's head.
  // libcurl reports that with its out-of-memory code, which is why the expected text names the
  // real cause and keeps libcurl's words in brackets.
  srv.Script("/v2/x/", {Answer{.body = "{}", .headers = {{"X-Big", std::string(200'000, 'h')}}}});
  auto r = get("x/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "sectors: v2/x/ failed after retries: GET " + srv.BaseURL() +
                                  "x/: answer header too large (libcurl: Out of memory)");
  EXPECT_EQ(ClassifyFailure(r.error()), FailureCause::kTransport);
  EXPECT_EQ(srv.Requests().size(), 3u);
  EXPECT_EQ(client->Ledger(), booked("v2/x/"));
}

TEST_F(PipelineTest, RequestLimitCoversAStalledAnswer) {
  // This limit runs in real time, since the fake clock stands still while an answer hangs. It is
  // kept short because the stalled path uses it up three times, about 0.9 s in all.
  auto cl = newClient(srv.BaseURL(), {.requestTimeout = 300ms});
  srv.Script("/v2/slow/", {Answer{.stall = true}});
  // A body that stops halfway is a transport failure too.
  srv.Script("/v2/cut/", {Answer{.body = std::string(1000, 'c'), .cutAfter = 10}});
  auto r = cl->Get(live, "slow/", nullptr);
  ASSERT_FALSE(r.has_value());
  // Just the start of the text is compared, so what follows the limit in the message may change
  // without failing the test.
  const std::string prefix = "sectors: v2/slow/ failed after retries: GET " + srv.BaseURL() +
                             "slow/: request limit of 300 ms exceeded";
  EXPECT_EQ(r.error().Text().substr(0, prefix.size()), prefix);
  // The limit of one request must not look like the caller's deadline. The first fails an attempt
  // and is followed by a retry, the second ends the whole call and would be classified as
  // kDeadline.
  EXPECT_FALSE(base::Is(r.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(srv.Requests().size(), 3u);

  auto c = cl->Get(live, "cut/", nullptr);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Text().starts_with("sectors: v2/cut/ failed after retries: GET "))
      << c.error().Text();
  EXPECT_EQ(cl->Ledger(),
            (std::map<std::string, Spend>{{"v2/slow/", {1, 1}}, {"v2/cut/", {1, 1}}}));
}

TEST_F(PipelineTest, DeadlineEndsTheCall) {
  srv.Script("/v2/x/", {Answer{.status = 503}});
  {
    // Over before the call: nothing is sent, the first wait returns the deadline's error.
    base::Deadline over(clock, clock.Now() - 1s);
    auto r = client->Get(over, "x/", nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().SameAs(base::ErrDeadlineExceeded)) << r.error().Text();
    EXPECT_TRUE(srv.Requests().empty());
  }
  {
    // Ends during the 2 s wait before the third attempt: both answers were passing trouble.
    base::Deadline soon(clock, clock.Now() + 1s);
    auto r = client->Get(soon, "x/", nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().SameAs(base::ErrDeadlineExceeded)) << r.error().Text();
    // The block before sent nothing, so both requests belong to this one: the first attempt, and
    // the second after 500 ms. Neither answer was final and the third attempt did not start, so
    // the call ends without being booked.
    EXPECT_EQ(srv.Requests().size(), 2u);
  }
  {
    // Cut before the request went out: the TLS handshake with a server that never answers
    // it (the plain fake reads the handshake as the start of a request head and waits).
    const std::string tlsBase = "https://127.0.0.1:" + std::to_string(srv.Port()) + "/v2/";
    // The handshake hangs in real time, which the fake clock would not notice, so this deadline
    // runs on the real clock.
    base::Deadline real = base::Deadline::After(base::RealClock(), 200ms);
    auto r = newClient(tlsBase)->Get(real, "hs/", nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().SameAs(base::ErrDeadlineExceeded)) << r.error().Text();
    // Still the two requests of the block before. The handshake bytes never completed a request on
    // the server, and a call cut before its request was sent returns the plain sentinel without
    // the wording about booking.
    EXPECT_EQ(srv.Requests().size(), 2u);
  }
  EXPECT_TRUE(client->Ledger().empty());
}

// A request the server has when the deadline cuts it (or a stop cancels it) is booked, as the
// server bills it, and the error says so; the call still counts as cut by the deadline.
TEST_F(PipelineTest, ARequestCutAfterItWasSentIsBooked) {
  enum class Cut { kCancel, kPass, kReal };  // a stop; the test clock passes it; a real one
  struct Case {
    const char* name;
    const char* path;
    Cut cut;
    size_t requests;  // the server has them all before the cut
    std::vector<base::Duration> sleeps;
  } cases[] = {
      {"cancelled while the answer hangs", "hang/", Cut::kCancel, 1, {}},
      {"the deadline passes while the answer hangs", "hang/", Cut::kPass, 1, {}},
      {"the deadline passes while the answer drips in", "drip/", Cut::kPass, 1, {}},
      {"the transfer's timer meets the deadline", "hang/", Cut::kReal, 1, {}},
      {"cancelled in the second attempt", "late/", Cut::kCancel, 2, {500ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Reset();
    srv.Script("/v2/hang/", {Answer{.stall = true}});
    srv.Script("/v2/drip/", {Answer{.body = std::string(200, 'd'), .dripEvery = 20ms}});
    srv.Script("/v2/late/", {Answer{.status = 503}, Answer{.stall = true}});
    // Each case has its own clock, because one way of cutting moves it on by two hours. On the
    // fixture's clock that jump and the recorded waits would carry over into the next case.
    testbase::FakeClock own{startTime()};
    auto cl = Client::New(srv.BaseURL(), kKey, {.clock = &own, .sleeper = &own});
    std::vector<std::string> spent;
    cl->OnSpend([&](const std::string& label, int64_t, int64_t credits) {
      spent.push_back(label + " " + std::to_string(credits));
    });
    // The kReal deadline ends by itself after one second of real time. The others have an hour on
    // the case's own clock, which the cutter ends by cancelling or by moving that clock on by two
    // hours.
    base::Deadline d = c.cut == Cut::kReal ? base::Deadline::After(base::RealClock(), 1s)
                                           : base::Deadline(own, own.Now() + 1h);
    std::thread cutter([&] {
      if (c.cut == Cut::kReal) return;
      // The cut must come after the server has the request, or the call would count as unsent and
      // not be booked. The extra 100 ms give Get time to be waiting for the answer when the cut
      // arrives.
      srv.WaitForRequests(c.requests, 10s);
      std::this_thread::sleep_for(100ms);
      if (c.cut == Cut::kCancel) d.Cancel();
      if (c.cut == Cut::kPass) own.Advance(2h);
    });
    auto r = cl->Get(d, c.path, nullptr);
    // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
    // that was not joined ends the whole process. The thread also uses the deadline, the clock and
    // the case by reference.
    cutter.join();
    ASSERT_FALSE(r.has_value());
    const bool cancelled = c.cut == Cut::kCancel;
    EXPECT_EQ(r.error().Text(), "sectors: v2/" + std::string(c.path) +
                                    " cut by the deadline after it was sent, booked as 1 "
                                    "credit: " +
                                    (cancelled ? "deadline canceled" : "deadline exceeded"));
    EXPECT_TRUE(base::Is(r.error(), cancelled ? base::ErrCanceled : base::ErrDeadlineExceeded));
    EXPECT_EQ(ClassifyFailure(r.error()), FailureCause::kDeadline);
    EXPECT_EQ(r.error().Kind(), &kCutAfterSendKind);
    // One report of one credit, even when the cut came in the second attempt: the 503 before it
    // adds nothing to the booking.
    EXPECT_EQ(spent, std::vector<std::string>{"v2/" + std::string(c.path) + " 1"});
    EXPECT_EQ(srv.Requests().size(), c.requests);
    EXPECT_EQ(own.Sleeps(), c.sleeps);
  }
}

// Three attempts are three requests: a kept-alive connection that the server closed under a
// reused request fails that attempt (libcurl would send the request again on a new connection
// by itself, a request the call never counted), and the next attempt follows after its wait.
TEST_F(PipelineTest, AReusedConnectionThatDiesCostsAnAttempt) {
  struct Case {
    const char* name;
    std::vector<Answer> second;  // the answers after the first call's 200
    bool ok;
    size_t requests;  // of the second call
    std::vector<base::Duration> sleeps;
    std::string want;  // the error's start, when not ok
  } cases[] = {
      {"dropped, then answered",
       {Answer{.drop = true}, Answer{.body = "{}"}},
       true,
       2,
       {500ms},
       ""},
      {"dropped, then passing trouble twice",
       {Answer{.drop = true}, Answer{.status = 503}},
       false,
       3,
       {500ms, 2s},
       "sectors: v2/x/ failed after retries: sectors: v2/x/ -> HTTP 503 (retrying)"},
      {"passing trouble, dropped, passing trouble",
       {Answer{.status = 503}, Answer{.drop = true}, Answer{.status = 503}},
       false,
       3,
       {500ms, 2s},
       "sectors: v2/x/ failed after retries: sectors: v2/x/ -> HTTP 503 (retrying)"},
      {"passing trouble, then dropped last",
       {Answer{.status = 503}, Answer{.status = 503}, Answer{.drop = true}},
       false,
       3,
       {500ms, 2s},
       "sectors: v2/x/ failed after retries: GET " + srv.BaseURL() +
           "x/: the server closed a reused connection without answering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Reset();
    auto cl = newClient(srv.BaseURL());
    // The leading 200 belongs to the first call, which leaves an open connection in the pool.
    // Without it the second call would open a new connection, and the drop would not hit a reused
    // one.
    std::vector<Answer> script{Answer{.body = "{}"}};
    script.insert(script.end(), c.second.begin(), c.second.end());
    srv.Script("/v2/x/", script);
    ASSERT_TRUE(cl->Get(live, "x/", nullptr).has_value());
    // The fixture's clock keeps the waits of the earlier cases, so just those recorded after this
    // point are compared.
    const size_t sleepsBefore = clock.Sleeps().size();
    auto r = cl->Get(live, "x/", nullptr);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().Text(), c.want);
    }
    // The request of the first call plus one for each attempt of the second. A hidden resend by
    // the HTTP layer would show here as one request too many.
    EXPECT_EQ(srv.Requests().size(), 1 + c.requests);
    const auto sleeps = clock.Sleeps();
    EXPECT_EQ(
        std::vector<base::Duration>(sleeps.begin() + static_cast<long>(sleepsBefore), sleeps.end()),
        c.sleeps);
    // Two calls, two bookings of one credit each, however many attempts the second one took and
    // whether it succeeded or failed.
    EXPECT_EQ(cl->Ledger(), (std::map<std::string, Spend>{{"v2/x/", {2, 2}}}));
  }
}

TEST_F(PipelineTest, RefusedBeforeSending) {
  using namespace std::string_literals;
  // The guard allows one day beyond the UTC date of the client's clock. With the clock on
  // 2025-03-10 an end of 2025-03-11 is sent, and 2025-03-12 is refused.
  const std::string tomorrow = base::FormatDate(base::AddDays(base::UTCDate(clock.Now()), 1));
  const std::string later = base::FormatDate(base::AddDays(base::UTCDate(clock.Now()), 2));
  const std::string noKey = "sectors: SECTORS_API_KEY not set (offline/seed mode)";
  const std::string v1Gone = "sectors: v1 API discontinued (410 Gone), use v2 only";
  const std::string unsendable =
      "sectors: SECTORS_API_KEY holds a control character (such as a carriage return left by a "
      "key file with Windows line endings), so it cannot be sent";
  struct Case {
    std::string key;
    std::string path;
    Query query;
    std::string want;                       // the error text, as the run logs it
    // Stays null for the date errors, which are built at the call because they quote the date, so
    // they have no fixed object to compare with.
    const base::Error* sentinel = nullptr;  // the error itself, when it is a sentinel
  } cases[] = {
      {"", "x/", {}, noKey, &ErrNoAPIKey},
      {" \t\u00a0\u3000\n", "x/", {}, noKey, &ErrNoAPIKey},
      // A key that cannot go into a header is refused like a missing one, never shown.
      {std::string(kKey) + "\r", "x/", {}, unsendable, &ErrUnsendableAPIKey},
      {std::string(kKey) + "\n", "x/", {}, unsendable, &ErrUnsendableAPIKey},
      {"\v" + std::string(kKey), "x/", {}, unsendable, &ErrUnsendableAPIKey},
      {"ab\0cd"s, "x/", {}, unsendable, &ErrUnsendableAPIKey},
      {"ab\x1b[2Jcd", "x/", {}, unsendable, &ErrUnsendableAPIKey},
      {"ab\x7f", "x/", {}, unsendable, &ErrUnsendableAPIKey},
      {"ab\u0085", "x/", {}, unsendable, &ErrUnsendableAPIKey},
      {kKey, "v1/companies/", {}, v1Gone, &ErrV1Gone},
      {kKey, "/v1/x", {}, v1Gone, &ErrV1Gone},
      {kKey, "v2/a/v1/b", {}, v1Gone, &ErrV1Gone},
      {kKey,
       "x/",
       {{"end", {later}}},
       "sectors: future end date " + later + " rejected (API returns 400)"},
      {kKey,
       "x/",
       {{"end", {later, "not-a-date"}}, {"start", {"2025-01-01"}}},
       "sectors: future end date " + later + " rejected (API returns 400)"},
  };
  for (const auto& c : cases) {
    auto cl = newClient(srv.BaseURL(), {}, c.key);
    auto r = cl->Get(live, c.path, &c.query);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
    if (c.sentinel != nullptr) {
      // The order of the key checks shows in two cases. A key of nothing but white space counts as
      // missing although it holds a line feed, which is a control character. A real key followed
      // by a line feed is refused as unsendable and is not trimmed into a usable one.
      EXPECT_TRUE(r.error().SameAs(*c.sentinel)) << c.want;
    }
    EXPECT_TRUE(cl->Ledger().empty());
    EXPECT_EQ(ClassifyFailure(r.error()) == FailureCause::kNoKey,
              c.sentinel == &ErrNoAPIKey || c.sentinel == &ErrUnsendableAPIKey)
        << c.want;
    // CheckAPIKey has to agree with Get about each key, so that a dry run can report the same
    // error without a call. The rows refused for their path or date use the good key, which passes
    // here.
    EXPECT_EQ(CheckAPIKey(c.key).ok(), c.key == kKey) << c.want;
  }
  EXPECT_TRUE(srv.Requests().empty());
  // Blanks, letters beyond ASCII and invalid UTF-8 inside a key are sent as they are.
  for (std::string_view key : {" k ", "k\tk", "k\u00a0k", "k\u00e9", "k\xff"}) {
    EXPECT_TRUE(CheckAPIKey(key).ok()) << key;
  }

  // What passes the guard is sent.
  srv.SetHandler([](const fake::Request&) { return Answer{.body = "{}"}; });
  // The guard acts on real calendar days alone. "not-a-date" would sort after every date in a
  // plain text comparison, and 30 February does not exist; both are sent, and judging them is left
  // to the API.
  for (const std::string& end : {tomorrow, std::string("not-a-date"), std::string("2025-02-30")}) {
    Query q{{"end", {end}}};
    EXPECT_TRUE(get("x/", &q).has_value()) << end;
  }
  // The counterpart of the refused row above whose first value is the late date: here the first
  // value is empty, so the late date behind it goes out. Three ends from the loop and this one
  // make four requests.
  Query q{{"end", {"", later}}};  // only the first value is looked at
  EXPECT_TRUE(get("x/", &q).has_value());
  EXPECT_EQ(srv.Requests().size(), 4u);
}

TEST_F(PipelineTest, RequestShape) {
  srv.SetHandler([](const fake::Request&) { return Answer{.body = "{}"}; });
  struct Case {
    std::string path;
    std::optional<Query> query;
    // A null query and an empty one both leave the target without "?", while a query whose one key
    // has no values still adds a bare "?". The path is sent as it was given: "x" gets no closing
    // slash here, though its label has one.
    std::string target;
    std::string label;
  } cases[] = {
      {"foreign-flow/BBCA/", Query{{"start", {"2025-01-01"}}, {"end", {"2025-01-31"}}},
       "/v2/foreign-flow/BBCA/?end=2025-01-31&start=2025-01-01", "v2/foreign-flow/BBCA/"},
      {"/foreign-flow/BBCA/", std::nullopt, "/v2/foreign-flow/BBCA/", "v2/foreign-flow/BBCA/"},
      {"v2/foreign-flow/BBCA/", Query{}, "/v2/foreign-flow/BBCA/", "v2/foreign-flow/BBCA/"},
      {"x", Query{{"q", {"a b/c"}}}, "/v2/x?q=a+b%2Fc", "v2/x/"},
      {"x", Query{{"q", {}}}, "/v2/x?", "v2/x/"},
      // Dot segments are not squashed: what is sent is what the label names.
      {"x/./y/../z/", std::nullopt, "/v2/x/./y/../z/", "v2/x/./y/../z/"},
      {"../..", Query{{"q", {}}}, "/v2/../..?", "v2/../../"},
  };
  for (const auto& c : cases) {
    srv.Reset();
    auto cl = newClient(srv.BaseURL());
    auto r = cl->Get(live, c.path, c.query ? &*c.query : nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(srv.Requests().size(), 1u);
    EXPECT_EQ(srv.Requests()[0].target, c.target) << c.path;
    EXPECT_EQ(cl->Ledger(), booked(c.label.c_str())) << c.path;
  }

  // Exactly our two headers, plus what the transport adds itself.
  const fake::Request req = srv.Requests()[0];
  // The server was reset for each case, so this is the request of the last row.
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.Header("Authorization"), kKey);
  EXPECT_EQ(req.Header("Accept"), "application/json");
  std::vector<std::string> names;
  for (const auto& [name, value] : req.headers) names.push_back(name);
  // The list is compared as a whole, so a header that the transport began to add by itself, such
  // as a User-Agent, would fail the test.
  EXPECT_EQ(names,
            (std::vector<std::string>{"accept", "accept-encoding", "authorization", "host"}));
}

TEST_F(PipelineTest, UnbuildableRequestIsReturnedAtOnce) {
  // A host with an unclosed bracket, a base without a scheme, and a scheme other than http or
  // https. Trying again could not help, so the error comes back as it is, without the words about
  // retries, and no wait or booking follows.
  for (const char* base : {"http://[::1/v2/", "x/v2", "ftp://127.0.0.1/v2/"}) {
    auto cl = newClient(base);
    auto r = cl->Get(live, "x/", nullptr);
    ASSERT_FALSE(r.has_value()) << base;
    EXPECT_TRUE(r.error().Text().starts_with(std::string("GET ") + base)) << r.error().Text();
    EXPECT_TRUE(cl->Ledger().empty());
  }
  EXPECT_TRUE(clock.Sleeps().empty());
}

// Written into a header as it stands, this key would end the Authorization line and begin a header
// of its own. Get refuses it before a connection is opened, so the request record stays empty.
TEST_F(PipelineTest, KeyWithLineBreakNeverReachesTheWire) {
  auto cl = newClient(srv.BaseURL(), {}, "key\r\nX-Injected: 1");
  auto r = cl->Get(live, "x/", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(ErrUnsendableAPIKey)) << r.error().Text();
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_TRUE(cl->Ledger().empty());
}

TEST_F(PipelineTest, SequentialCallsReuseOneConnection) {
  srv.SetHandler([](const fake::Request&) { return Answer{.body = "{}"}; });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(get("x/").has_value());
  // One connection for five calls shows that each answer was read to its end and the connection
  // went back to the pool.
  EXPECT_EQ(srv.Connections(), 1);
  EXPECT_EQ(client->LastProtocol(), "HTTP/1.1");
}

TEST_F(PipelineTest, IgnoresProxyEnvironment) {
  // A proxy that would refuse every connection; reaching the fake shows it was not used.
  const char* vars[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  // libcurl picks these variables up from the environment unless told otherwise. HTTP_PROXY in
  // capitals is not in the list because libcurl does not read that spelling.
  for (const char* v : vars) setenv(v, "http://127.0.0.1:1", 1);
  srv.Script("/v2/x/", {Answer{.body = "direct"}});
  auto r = get("x/");
  // Removed before the assertion, since a failed ASSERT would leave the test early and the
  // variables would stay set for the tests after it.
  for (const char* v : vars) unsetenv(v);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "direct");
}

TEST_F(PipelineTest, ConcurrentCallsBookEveryCall) {
  srv.SetHandler([](const fake::Request& r) {
    return r.path == "/v2/bad/" ? Answer{.status = 404} : Answer{.body = "{}"};
  });
  // Atomic because the hook runs on whichever thread made the call and outside the client's lock,
  // so several threads can be in it at once.
  std::atomic<int64_t> hookCredits{0};
  client->OnSpend([&](const std::string&, int64_t, int64_t credits) {
    hookCredits += credits;
    (void)client->CreditsToday();
  });
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable is captured by value: it goes on changing while the thread runs, and a
    // reference would give a thread another one's number.
    threads.emplace_back([&, t] {
      Query q{{"sections", {"a,b,c"}}};
      for (int i = 0; i < kEach; ++i) {
        if (i % 3 == 0) {
          (void)get("bad/");
        } else if (t % 2 == 0) {
          (void)get("company/report/BBCA", &q);
        } else {
          (void)get("x/");
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each thread makes 12 calls. Those with i at 0, 3, 6 and 9 go to the 404 path: 4 times 8
  // threads is 32. The other 8 go to the report on the four even threads, 32 calls at 3 credits
  // for "a,b,c" or 96, and to "x/" on the four odd ones, 32 again. The sum is 160, and a lost
  // update would lower it.
  EXPECT_EQ(client->Ledger(), (std::map<std::string, Spend>{
                                  {"v2/bad/", {32, 32}},
                                  {"v2/company/report/BBCA/", {32, 96}},
                                  {"v2/x/", {32, 32}},
                              }));
  EXPECT_EQ(hookCredits.load(), 160);
  EXPECT_EQ(client->CreditsToday(), 160);
}

// ---------------------------------------------------------------------------------------------
// Redirects

class RedirectTest : public PipelineTest {
 protected:
  // Where the answer finally comes from: records whether the key arrived.
  fake::Server other;
  // One entry in the "host:port:address" form of Options::resolve. The port is part of the entry,
  // so a name used with two servers needs two of them.
  std::string pin(const char* host, int port) {
    return std::string(host) + ":" + std::to_string(port) + ":127.0.0.1";
  }
  // Tells three outcomes apart: the key that arrived, no value when a request arrived without one,
  // and a marker text when no request arrived at all. Without the marker, a redirect that was not
  // followed would pass for a key that was dropped.
  std::optional<std::string> finalKey() {
    auto reqs = other.Requests();
    if (reqs.empty()) return "<no request>";
    return reqs.back().Header("Authorization");
  }
};

TEST_F(RedirectTest, FollowsRedirectStatusesWithAGet) {
  other.Script("/v2/there/", {Answer{.body = "landed"}});
  for (int status : {301, 302, 303, 307, 308}) {
    srv.Script("/v2/x/",
               {Answer{.status = status, .headers = {{"Location", other.BaseURL() + "there/"}}}});
    auto r = get("x/");
    ASSERT_TRUE(r.has_value()) << status << ": " << r.error().Text();
    EXPECT_EQ(*r, "landed");
    EXPECT_EQ(other.Requests().back().method, "GET");
    EXPECT_EQ(other.Requests().back().Header("Accept"), "application/json");
    EXPECT_EQ(finalKey(), kKey) << "same host, other port keeps the key";
  }
  // A relative Location resolves against the URL that answered.
  srv.Script("/v2/rel/", {Answer{.status = 302, .headers = {{"Location", "../here/?a=1"}}}});
  srv.Script("/v2/here/", {Answer{.body = "here"}});
  auto r = get("rel/");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "here");
  EXPECT_EQ(srv.Requests().back().target, "/v2/here/?a=1");
  // Redirect hops cost nothing extra. The five calls to "x/" are booked as five, under the label
  // of the path first asked for and not of the place that answered.
  EXPECT_EQ(client->Ledger(),
            (std::map<std::string, Spend>{{"v2/x/", {5, 5}}, {"v2/rel/", {1, 1}}}));
}

TEST_F(RedirectTest, KeyOnlyForTheFirstHostAndItsSubdomains) {
  const int a = srv.Port(), b = other.Port();
  Options pins{.resolve = {pin("localhost", a), pin("localhost", b), pin("api.localhost", b),
                           pin("API.LOCALHOST", a)}};
  struct Case {
    std::string base;                   // the first request's base URL
    std::vector<std::string> hops;      // the Location of each hop; the last leads to `other`
    // Empty both when the middle hop must arrive without the key and when the case has no middle
    // hop; in the latter the check below meets no such request.
    std::optional<std::string> midKey;  // what reaches the middle hop on `srv`, if any
    std::optional<std::string> key;     // what reaches `other`
  } cases[] = {
      // Another host altogether (by name): dropped.
      {srv.BaseURL(), {"http://localhost:" + std::to_string(b) + "/v2/end/"}, {}, std::nullopt},
      // A subdomain, letters in any case: kept.
      {"http://localhost:" + std::to_string(a) + "/v2/",
       {"http://API.LOCALHOST:" + std::to_string(a) + "/v2/h1/",
        "http://api.localhost:" + std::to_string(b) + "/v2/end/"},
       kKey,
       kKey},
      // Once outside, never again, even back on the first host.
      {"http://localhost:" + std::to_string(a) + "/v2/",
       {"http://127.0.0.1:" + std::to_string(a) + "/v2/h1/",
        "http://localhost:" + std::to_string(b) + "/v2/end/"},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    srv.Reset();
    other.Reset();
    other.Script("/v2/end/", {Answer{.body = "ok"}});
    srv.Script("/v2/x/", {Answer{.status = 302, .headers = {{"Location", c.hops[0]}}}});
    if (c.hops.size() > 1) {
      srv.Script("/v2/h1/", {Answer{.status = 307, .headers = {{"Location", c.hops[1]}}}});
    }
    auto cl = newClient(c.base, pins);
    auto r = cl->Get(live, "x/", nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, "ok");
    // In the third case the last hop is on the first host again and still carries no key: the
    // decision is kept for the rest of the chain and not made anew for each hop.
    EXPECT_EQ(finalKey(), c.key) << c.base << " -> " << c.hops.back();
    for (const auto& req : srv.Requests()) {
      if (req.path == "/v2/x/") {
        EXPECT_EQ(req.Header("Authorization"), kKey);
      } else if (req.path == "/v2/h1/") {
        EXPECT_EQ(req.Header("Authorization"), c.midKey) << c.hops[0];
      }
    }
    // One Location means that `srv` saw the first request alone; two mean the first request and
    // the middle hop. The last hop goes to `other` each time.
    EXPECT_EQ(srv.Requests().size(), c.hops.size());
  }
}

TEST_F(RedirectTest, NineRedirectsAreFollowedTheTenthFails) {
  srv.SetHandler([](const fake::Request& r) {
    // /v2/hop/N/ redirects to /v2/hop/N-1/; /v2/hop/0/ answers.
    int n = std::stoi(r.path.substr(std::string("/v2/hop/").size()));
    if (n == 0) return Answer{.body = "bottom"};
    return Answer{.status = 302,
                  .headers = {{"Location", "/v2/hop/" + std::to_string(n - 1) + "/"}}};
  });
  auto r = get("hop/9/");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "bottom");
  // The first request and nine redirects that were followed make ten.
  EXPECT_EQ(srv.Requests().size(), 10u);

  // Reset empties the request record but leaves the handler in force, so the next call still gets
  // its chain of redirects.
  srv.Reset();
  auto f = get("hop/10/");
  ASSERT_FALSE(f.has_value());
  // An attempt starts at hop 10 and its tenth request is hop 1. That answer is the tenth redirect,
  // so the attempt ends there, and the error names the URL that sent it.
  EXPECT_EQ(f.error().Text(), "sectors: v2/hop/10/ failed after retries: GET " + srv.Origin() +
                                  "/v2/hop/1/: stopped after 10 redirects");
  EXPECT_EQ(srv.Requests().size(), 30u);  // ten per attempt, the last redirect not followed
  EXPECT_EQ(client->Ledger(),
            (std::map<std::string, Spend>{{"v2/hop/9/", {1, 1}}, {"v2/hop/10/", {1, 1}}}));
}

// ---------------------------------------------------------------------------------------------
// TLS

// The system roots come from a folder of certificates named by subject hash when there is
// one; a certificate outside it is refused, and without a usable folder the bundle is used.
TEST(TLSTest, TrustsTheHashedFolderAlone) {
  testbase::FakeClock clock(startTime());
  base::Deadline live(clock, startTime() + 1h);
  fake::Server tls({.tls = true});
  tls.SetHandler([](const fake::Request&) { return Answer{.body = "secure"}; });

  const testsupport::TempDir temp("fb-capath-");
  const std::filesystem::path& dir = temp.Path();
  const std::filesystem::path withCert = dir / "with", without = dir / "without",
                              unhashed = dir / "unhashed";
  for (const auto& d : {withCert, without, unhashed}) std::filesystem::create_directories(d);
  {
    FILE* f = std::fopen(tls.CertFile().c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    char name[16];
    // OpenSSL finds a certificate in a folder by file name: the subject hash as eight hex digits,
    // then a dot and a counter starting at 0. With the closing NUL that takes 11 of the 16 bytes.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    std::filesystem::copy_file(tls.CertFile(), withCert / name);
    // The right certificate under a name that is no hash. The folder then does not count as
    // hashed, the bundle is used, and the self-signed certificate is not in it.
    std::filesystem::copy_file(tls.CertFile(), unhashed / "fake.pem");
    // Another certificate under a hash name, so that the folder counts as hashed.
    std::ofstream(without / "00000000.0") << "not a certificate\n";
  }
  // Works on the HTTP layer directly, because the client's Options have no setting for this
  // folder. A new layer for each folder also means that no open connection from the accepted case
  // can be reused by the refused ones.
  auto get = [&](const std::string& folder) {
    sectors::HTTP http({.hashedCAFolder = folder});
    auto request = http.NewGet(tls.BaseURL() + "x/");
    EXPECT_TRUE(request.has_value());
    return http.Do(live, *request);
  };
  auto ok = get(withCert.string());
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->body, "secure");
  for (const auto& refused : {without, unhashed, dir / "missing"}) {
    auto r = get(refused.string());
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();
  }
  // The accepted call is the one request. The three refusals came during the handshake, before any
  // request was sent.
  EXPECT_EQ(tls.Requests().size(), 1u);
}

TEST(TLSTest, VerifiesTheServerAndDropsTheKeyOnDowngrade) {
  testbase::FakeClock clock(startTime());
  base::Deadline live(clock, startTime() + 1h);
  fake::Server tls({.tls = true});
  fake::Server plain;

  // Trusted through the test-only extra certificate.
  auto trusted = Client::New(tls.BaseURL(), kKey,
                             {.clock = &clock, .sleeper = &clock, .extraCAFile = tls.CertFile()});
  tls.Script("/v2/x/", {Answer{.body = "secure"}});
  for (int i = 0; i < 3; ++i) {
    auto r = trusted->Get(live, "x/", nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, "secure");
  }
  // Three calls over one handshake: the encrypted connection is kept and reused like a plain one.
  EXPECT_EQ(tls.TLSHandshakes(), 1);
  EXPECT_TRUE(tls.Requests().back().tls);
  EXPECT_EQ(tls.Requests().back().Header("Authorization"), kKey);
  EXPECT_EQ(trusted->LastProtocol(), "HTTP/1.1");  // the fake offers only http/1.1

  // https -> http on the same host: the key stays behind.
  tls.Script("/v2/down/",
             {Answer{.status = 302, .headers = {{"Location", plain.BaseURL() + "x/"}}}});
  plain.Script("/v2/x/", {Answer{.body = "plain"}});
  auto d = trusted->Get(live, "down/", nullptr);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(*d, "plain");
  EXPECT_EQ(plain.Requests().back().Header("Authorization"), std::nullopt);

  // Without the extra certificate the self-signed server is refused on every attempt.
  auto untrusted = Client::New(tls.BaseURL(), kKey, {.clock = &clock, .sleeper = &clock});
  tls.Reset();
  auto r = untrusted->Get(live, "x/", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("sectors: v2/x/ failed after retries: GET " +
                                           tls.BaseURL() + "x/: "))
      << r.error().Text();
  EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();
  // The certificate is checked before the request goes out, so the server did not get to see the
  // path or the key on any of the attempts.
  EXPECT_TRUE(tls.Requests().empty());

  // An unreadable extra certificate fails the request rather than trusting less or more.
  auto broken = Client::New(
      tls.BaseURL(), kKey, {.clock = &clock, .sleeper = &clock, .extraCAFile = "/nonexistent.pem"});
  // Making the client does not fail on the missing file; the error, which names the file, comes
  // with the request.
  auto b = broken->Get(live, "x/", nullptr);
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().Text().find("reading CA file /nonexistent.pem"), std::string::npos)
      << b.error().Text();
}

TEST(HTTP2Test, NegotiatedOverTLSWhenOffered) {
  const char* nghttpd = "/usr/sbin/nghttpd";
  if (access(nghttpd, X_OK) != 0) GTEST_SKIP() << "nghttpd (nghttp2-server) is not installed";
  const testsupport::TempDir temp("h2-");  // removed after the reaper has stopped nghttpd
  const std::filesystem::path& dir = temp.Path();
  // nghttpd serves files by URL path below its document root, so the "v2" of the base URL has to
  // exist as a folder.
  std::filesystem::create_directories(dir / "htdocs" / "v2");
  auto [cert, key] = fake::MakeTestCertificate(dir.string());
  std::ofstream(dir / "htdocs" / "v2" / "ping.json") << "{\"pong\":true}";

  // On port 0: the port the kernel gives it is read back, never chosen beforehand.
  std::string docs = (dir / "htdocs").string();
  std::vector<std::string> args = {nghttpd, "-a", "127.0.0.1", "-d", docs, "0", key, cert};
  std::vector<char*> argv;
  // argv holds pointers into the strings of `args`, so `args` must not change or go away before
  // the spawn. posix_spawn also needs the null pointer at the end to know where the list stops.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno. The check has to stand before
  // the reaper is made: with `pid` still 0, its kill would send SIGTERM to the whole process group
  // of the test.
  ASSERT_EQ(posix_spawn(&pid, nghttpd, nullptr, nullptr, argv.data(), environ), 0);
  // Stops the server on every way out of the test, failed assertions included. Waiting for the
  // process after the signal leaves no zombie and makes sure that it has ended before the folder
  // it serves is removed.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  const int port = testsupport::ListeningPort(pid, 5s);
  ASSERT_GT(port, 0) << "nghttpd did not start listening";
  const std::string portText = std::to_string(port);

  testbase::FakeClock clock(startTime());
  base::Deadline live(clock, startTime() + 1h);
  auto c = Client::New("https://127.0.0.1:" + portText + "/v2/", kKey,
                       {.clock = &clock, .sleeper = &clock, .extraCAFile = cert});
  auto r = c->Get(live, "ping.json", nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "{\"pong\":true}");
  // The version is agreed on during the TLS handshake. The client's settings are the same as
  // against the fake, which offers just HTTP/1.1, so the server's offer is what makes the
  // difference.
  EXPECT_EQ(c->LastProtocol(), "HTTP/2");
}

}  // namespace
}  // namespace sectors
