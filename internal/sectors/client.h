// The client of the Sectors market-data API, version 2.
//
// A Client prices every call in credits, sends authenticated GETs with up to three attempts
// (Get; ForeignFlow builds on it with the helpers of endpoints.h), and books counted
// calls in a per-day spend ledger keyed by endpoint label, reporting
// each to an optional spend hook. One Client owns one HTTP layer and its connection pool.
//
// Thread-safety: a Client may be shared by several threads. The ledger and the hook are
// guarded by `mu`; the hook runs on the caller's thread after `mu` is released, so a hook may
// call back into the client. baseURL, apiKey and http never change after New.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/date.h"
#include "internal/base/deadline.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/sectors/types.h"

namespace sectors {

inline constexpr char kNoAPIKeyText[] = "sectors: SECTORS_API_KEY not set (offline/seed mode)";
inline constexpr char kV1GoneText[] = "sectors: v1 API discontinued (410 Gone), use v2 only";
constinit inline const base::Error ErrNoAPIKey =
    base::Error(base::Error::SentinelText{kNoAPIKeyText});
constinit inline const base::Error ErrV1Gone = base::Error(base::Error::SentinelText{kV1GoneText});
inline constexpr char kUnsendableAPIKeyText[] =
    "sectors: SECTORS_API_KEY holds a control character (such as a carriage return left by a "
    "key file with Windows line endings), so it cannot be sent";
constinit inline const base::Error ErrUnsendableAPIKey =
    base::Error(base::Error::SentinelText{kUnsendableAPIKeyText});
// The same for a key read from the systemd credential, so the line names the file to fix.
inline constexpr char kUnsendableCredentialKeyText[] =
    "sectors: the key credential sectors-api-key holds a control character (such as a "
    "carriage return left by a key file with Windows line endings), so it cannot be sent";
constinit inline const base::Error ErrUnsendableCredentialKey =
    base::Error(base::Error::SentinelText{kUnsendableCredentialKeyText});

// Whether `key` can be sent as the API key: ok, or ErrNoAPIKey when it is empty or only white
// space, or ErrUnsendableAPIKey when it holds a control character that a header cannot carry
// (C0 but the tab, DEL, C1; a key file's trailing carriage return among them). Neither error
// shows the key. Get refuses such a key
// before sending anything, and a dry run can report it the same way.
base::Error CheckAPIKey(std::string_view key);

// Query parameters: key to values. std::map orders keys by bytes (unsigned), as the URL needs.
using Query = std::map<std::string, std::vector<std::string>>;

struct Spend {
  int64_t Calls = 0;
  int64_t Credits = 0;
  friend bool operator==(const Spend&, const Spend&) = default;
};

using SpendHook = std::function<void(const std::string& endpoint, int64_t calls, int64_t credits)>;

// A retry about to wait: the attempt that follows the wait (2 or 3), what the attempt before
// it came to (its HTTP status, 429 or 5xx; 0 when it failed in the HTTP layer) and the wait.
struct Retry {
  int attempt = 0;
  int status = 0;
  base::Duration wait{};
};
using RetryHook = std::function<void(const Retry&)>;

class HTTP;  // the HTTP layer (http.h)

// Knobs for tests and benchmarks; the defaults are the product's settings.
// A Client keeps references to the clock and the sleeper: "*clock" and "*sleeper" must remain
// live while the Client is in use (the real ones live as long as the process).
struct Options {
  const base::Clock* clock = nullptr;  // ledger day, the future-end guard; real clock if null
  base::Sleeper* sleeper = nullptr;    // retry waits; real sleeper if null
  std::chrono::milliseconds requestTimeout{30'000};  // the per-request limit
  std::string extraCAFile;  // test-only: a PEM certificate to trust besides the system roots
  // The key came from the systemd credential, not SECTORS_API_KEY: a key that cannot be sent
  // is then ErrUnsendableCredentialKey.
  bool keyFromCredential = false;
  // Test-only: "host:port:address" entries pinning name resolution, so that tests can reach
  // 127.0.0.1 under several host names.
  std::vector<std::string> resolve;
};

class Client {
 public:
  // A base without a trailing "/" gets one (an empty base becomes "/").
  static std::unique_ptr<Client> New(std::string baseURL, std::string apiKey, Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Registers the spend hook, replacing any earlier one; an empty function removes it.
  void OnSpend(SpendHook hook);
  // Registers a hook that Get calls on the caller's thread before each retry wait (outside
  // `mu`), replacing any earlier one; an empty function removes it. For a view of progress
  // only: it changes nothing of the call.
  void OnRetry(RetryHook hook);
  // Credits booked in today's ledger over all labels (0 once the day has turned and nothing
  // was counted yet).
  int64_t CreditsToday();
  // A copy of the current ledger and its day (for tests and diagnostics).
  std::map<std::string, Spend> Ledger();
  std::string LedgerDay();

  // GET of `path` (relative to the v2 root, with or without a leading "/" or "v2/") with
  // `query` (may be null) under `deadline`; the answer body or an error. Three attempts at
  // most, each one request on the wire (a reused connection that dies fails its attempt; the
  // HTTP layer never sends it again unasked). A call is booked once: when the API answered
  // with a final status, when every attempt failed, or when the deadline (or its
  // cancellation) cut a request that had been sent, which the server has and bills; that
  // error reads "sectors: LABEL cut by the deadline after it was sent, booked as 1 credit"
  // and wraps the deadline's own error.
  base::Result<std::string> Get(const base::Deadline& deadline, std::string_view path,
                                const Query* query);

  // The daily net foreign inflow of `symbol` over [start, end] (settled by dateRange with
  // ClampSeriesWindow, its default window ending `today`), asked for as foreign-flow/SYMBOL/
  // and decoded. `today` is the run's day (local); when absent, the local date of the
  // client's clock at the call. An empty symbol is ErrEmptyTicker, with nothing sent or
  // booked; errors of Get pass through unchanged; a body that does not decode is "sectors:
  // decode v2/foreign-flow/{symbol}/: ..." (of kDecodeKind): among them an answer without its
  // "data" array, one with a point dated after `today`, and one longer than kMaxBodyBytes,
  // which Get would hand over cut. A point on a real day before the window's start or after
  // its end (not after today) is kept in the record like the rest.
  base::Result<sectors::ForeignFlow> ForeignFlow(const base::Deadline& deadline,
                                                 std::string_view symbol, std::string_view start,
                                                 std::string_view end,
                                                 std::optional<base::CivilDate> today = {});

  // Books calls and credits under `endpoint` and fires the hook outside the lock.
  void count(const std::string& endpoint, int64_t calls, int64_t credits);

  // `err` with every occurrence of the API key (trimmed of white space) in its texts, and in
  // those of the errors it wraps, written as "[key]". Codes, sentinels and the chain stay as
  // they are; an empty or blank key redacts nothing. Get's errors are already redacted.
  base::Error Redact(const base::Error& err) const;

  const std::string& BaseURL() const { return baseURL; }
  // The clock of the ledger and the future-end guard (resource calls settle windows by it).
  const base::Clock& Clock() const { return clock; }
  // The protocol of the last answer received ("HTTP/1.1", "HTTP/2"; "" before any), for tests
  // and diagnostics.
  std::string LastProtocol() const;

 private:
  // Lets New build a Client through std::make_unique while only New can call the constructor
  // (explicit: no one else can make a key out of "{}").
  struct PassKey {
    explicit PassKey() = default;
  };

 public:
  Client(PassKey, std::string base, std::string key, Options options);

 private:
  // Get, and whether the answer went on beyond kMaxBodyBytes and was cut (*cut; may be null).
  base::Result<std::string> get(const base::Deadline& deadline, std::string_view path,
                                const Query* query, bool* cut);

  std::string baseURL;
  std::string apiKey;
  std::unique_ptr<HTTP> http;
  base::Mutex mu;
  std::string day GUARDED_BY(mu);
  std::map<std::string, Spend> spend GUARDED_BY(mu);
  SpendHook onSpend GUARDED_BY(mu);
  RetryHook onRetry GUARDED_BY(mu);

  const base::Clock& clock;
  base::Sleeper& sleeper;
  const bool keyFromCredential;
};

// The credits one call costs.
int64_t costFor(std::string_view path, const Query* query);
// The credits one foreign-flow call of `symbol` is booked for, whatever its window: the price of
// the path that Client::ForeignFlow requests.
int64_t ForeignFlowCredits(std::string_view symbol);
// Comma-separated items, trimmed of Unicode white space, empty items dropped.
std::vector<std::string> splitCSV(std::string_view s);
// A positive decimal integer read from the start of `s`, or `def`.
int64_t atoi(std::string_view s, int64_t def);
// "v2/" + the path without its leading "/" and "v2/", trimmed of "/" at both ends, + "/".
std::string EndpointLabel(std::string_view path);
// Keys in byte order, one key=value per value, joined by "&", query-component escaping.
std::string EncodeQuery(const Query& query);

// The kinds of the errors of Get. A status error carries the answer's HTTP status as its
// Code(): the final one of an answer other than 200, 410, 429 and 5xx, and the retrying one of
// an attempt that answered 429 or 5xx. A retries-exhausted error wraps the last attempt's
// error: a retrying status error, or one of the HTTP layer, which has no kind. A body that
// did not decode is of kDecodeKind (endpoints.h).
constinit inline const base::ErrorKind kStatusKind{"sectors: HTTP status"};
constinit inline const base::ErrorKind kRetriesExhaustedKind{"sectors: retries exhausted"};
// A call the deadline (or its cancellation) cut after its request was sent, and so booked; it
// wraps the deadline's error, so ClassifyFailure reads it as kDeadline.
constinit inline const base::ErrorKind kCutAfterSendKind{"sectors: cut after sending"};

// What a failed call came to, for the run's figures. Error texts stay as they are;
// classification reads the errors' kinds, codes and sentinels, never their texts.
enum class FailureCause { kNoKey, kHTTP4xx, kHTTP5xx, kTransport, kDeadline, kDecode, kOther };

// kNoKey: ErrNoAPIKey or ErrUnsendableAPIKey. kDeadline: the deadline ended or was cancelled
// (ErrDeadlineExceeded or ErrCanceled anywhere in the chain, during an attempt or a wait).
// kHTTP4xx, kHTTP5xx: the final status error of a 4xx answer, or retries exhausted after a last
// attempt answered 429 or 5xx. kTransport: retries exhausted after a last attempt that failed in
// the HTTP layer (connection, TLS, the request limit, a cut body, too many redirects). kDecode: an
// answer that did not decode. kOther: anything else (ErrV1Gone, a future end date, an empty ticker,
// an unbuildable request, a final status below 400 such as 204 or 302).
FailureCause ClassifyFailure(const base::Error& err);

}  // namespace sectors
