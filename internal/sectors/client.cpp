#include "internal/sectors/client.h"

#include <limits>
#include <optional>
#include <utility>

#include "internal/base/date.h"
#include "internal/base/escape.h"
#include "internal/base/utf8.h"
#include "internal/sectors/endpoints.h"
#include "internal/sectors/http.h"
#include "internal/sectors/percent.h"

namespace sectors {
namespace {

constexpr int kAttempts = 3;
constexpr size_t kExcerptBytes = 300;
constexpr char kKeyMark[] = "[key]";

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Drops one leading "/" and then one leading "v2/".
std::string_view normalisePath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.starts_with("v2/")) path.remove_prefix(3);
  return path;
}

std::string_view valueOf(const Query* query, const std::string& key) {
  if (query == nullptr) return {};
  auto it = query->find(key);
  if (it == query->end() || it->second.empty()) return {};
  return it->second.front();
}

int64_t countOr(const Query* query, const std::string& key, int64_t fallback) {
  auto n = static_cast<int64_t>(splitCSV(valueOf(query, key)).size());
  return n == 0 ? fallback : n;
}

// `text` with every occurrence of `key` written as kKeyMark.
std::string redactText(std::string_view text, std::string_view key) {
  if (key.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = text.find(key, pos)) != std::string_view::npos; pos = at + key.size()) {
    out.append(text, pos, at - pos);
    out += kKeyMark;
  }
  out.append(text.substr(pos));
  return out;
}

// A sentinel's identity is the address of its text, so it is the sentinel made from that
// address; a created error never is.
bool isSentinel(const base::Error& e) {
  return e.SameAs(base::Error(base::Error::SentinelText{e.Text().data()}));
}

// The text an error adds itself: a wrapping error's prefix, or the whole text of any other.
std::string_view ownText(const base::Error& e) {
  std::string_view text = e.Text();
  base::Error cause = e.Cause();
  if (cause.ok()) return text;
  return text.substr(0, text.size() - cause.Text().size() - 2);  // "prefix: cause"
}

base::Error redactError(const base::Error& e, std::string_view key) {
  // Sentinels are fixed texts of ours, and their identity must survive.
  if (e.ok() || e.Text().find(key) == std::string_view::npos || isSentinel(e)) return e;
  base::Error cause = e.Cause();
  if (cause.ok()) return base::Error::New(redactText(e.Text(), key), e.Code(), e.Kind());
  return base::Error::Wrap(redactText(ownText(e), key), redactError(cause, key), e.Kind());
}

FailureCause causeOfStatus(int status) {
  if (status >= 500) return FailureCause::kHTTP5xx;
  if (status >= 400) return FailureCause::kHTTP4xx;
  return FailureCause::kOther;
}

}  // namespace

base::Error CheckAPIKey(std::string_view key) {
  if (base::TrimSpace(key).empty()) return ErrNoAPIKey;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto b = static_cast<unsigned char>(key[i]);
    // C0 but the tab (which a header value may hold), DEL, and C1 (U+0080..U+009F, which
    // is C2 80..C2 9F in UTF-8).
    const bool c1 = b == 0xC2 && i + 1 < key.size() &&
                    static_cast<unsigned char>(key[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(key[i + 1]) <= 0x9F;
    if ((b < 0x20 && b != '\t') || b == 0x7F || c1) return ErrUnsendableAPIKey;
  }
  return {};
}

int64_t costFor(std::string_view path, const Query* query) {
  std::string_view p = trimSlashes(path);
  if (p == "v2/companies/top-changes" || p == "companies/top-changes") {
    return countOr(query, "classifications", 2) * countOr(query, "periods", 5);
  }
  if (p.starts_with("v2/company/report") || p.starts_with("company/report")) {
    return countOr(query, "sections", 8);
  }
  if (p.starts_with("v2/subsector/report") || p.starts_with("subsector/report")) {
    return countOr(query, "sections", 6);
  }
  if (p.starts_with("v2/financials/quarterly") || p.starts_with("financials/quarterly")) {
    return atoi(valueOf(query, "n_quarters"), 1);
  }
  const bool endsTop = p.ends_with("/top");
  if (p == "v2/most-traded" || p == "most-traded" || p == "v2/brokers/top" || p == "brokers/top" ||
      (endsTop && p.find("broker-activity") != std::string_view::npos)) {
    return 2;
  }
  if (endsTop && p.find("broker-summary") != std::string_view::npos) return 2;
  return 1;
}

std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (;;) {
    size_t comma = s.find(',');
    std::string_view piece = base::TrimSpace(s.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

int64_t atoi(std::string_view s, int64_t def) {
  // Leading white space; a line feed (alone or after a carriage return) ends the reading.
  while (!s.empty()) {
    if (s.front() == '\n') return def;
    if (s.starts_with("\r\n")) return def;
    const base::Rune r = base::DecodeRune(s);
    if (r.len == 0 || !base::IsSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return def;
  // Accumulate as a negative number so that the int64 minimum fits too.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; !s.empty() && s.front() >= '0' && s.front() <= '9'; s.remove_prefix(1)) {
    int d = s.front() - '0';
    if (v < (kMin + d) / 10) return def;  // v*10 - d would overflow
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == kMin) return def;
    v = -v;
  }
  return v > 0 ? v : def;
}

std::string EndpointLabel(std::string_view path) {
  std::string label = "v2/";
  label += trimSlashes(normalisePath(path));
  label += '/';
  return label;
}

std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [key, values] : query) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      AppendQueryEscaped(out, key);
      out += '=';
      AppendQueryEscaped(out, v);
    }
  }
  return out;
}

Client::Client(PassKey, std::string base, std::string key, Options options)
    : baseURL(std::move(base)),
      apiKey(std::move(key)),
      http(std::make_unique<HTTP>(HTTPOptions{.requestTimeout = options.requestTimeout,
                                              .extraCAFile = std::move(options.extraCAFile),
                                              .resolve = std::move(options.resolve)})),
      clock(options.clock != nullptr ? *options.clock : base::RealClock()),
      sleeper(options.sleeper != nullptr ? *options.sleeper : base::RealSleeper()),
      keyFromCredential(options.keyFromCredential) {
  day = base::LocalToday(clock);
}

Client::~Client() = default;

std::unique_ptr<Client> Client::New(std::string baseURL, std::string apiKey, Options options) {
  if (!baseURL.ends_with('/')) baseURL += '/';
  return std::make_unique<Client>(PassKey{}, std::move(baseURL), std::move(apiKey),
                                  std::move(options));
}

void Client::OnSpend(SpendHook hook) {
  base::MutexLock lock(mu);
  onSpend = std::move(hook);
}

void Client::OnRetry(RetryHook hook) {
  base::MutexLock lock(mu);
  onRetry = std::move(hook);
}

void Client::count(const std::string& endpoint, int64_t calls, int64_t credits) {
  SpendHook hook;
  {
    base::MutexLock lock(mu);
    std::string today = base::LocalToday(clock);
    if (today != day) {
      spend = {};
      day = std::move(today);
    }
    Spend& s = spend[endpoint];
    s.Calls += calls;
    s.Credits += credits;
    hook = onSpend;
  }
  if (hook) hook(endpoint, calls, credits);
}

int64_t Client::CreditsToday() {
  base::MutexLock lock(mu);
  if (base::LocalToday(clock) != day) return 0;
  int64_t total = 0;
  for (const auto& [label, s] : spend) total += s.Credits;
  return total;
}

std::map<std::string, Spend> Client::Ledger() {
  base::MutexLock lock(mu);
  return spend;
}

std::string Client::LedgerDay() {
  base::MutexLock lock(mu);
  return day;
}

std::string Client::LastProtocol() const { return http->LastProtocol(); }

FailureCause ClassifyFailure(const base::Error& err) {
  if (base::Is(err, ErrNoAPIKey) || base::Is(err, ErrUnsendableAPIKey) ||
      base::Is(err, ErrUnsendableCredentialKey)) {
    return FailureCause::kNoKey;
  }
  if (base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, base::ErrCanceled)) {
    return FailureCause::kDeadline;
  }
  const base::ErrorKind* kind = err.Kind();
  if (kind == &kStatusKind) return causeOfStatus(err.Code());
  if (kind == &kDecodeKind) return FailureCause::kDecode;
  if (kind == &kRetriesExhaustedKind) {
    // The last attempt either answered 429 or 5xx (a status error) or failed in the HTTP
    // layer, whose errors have no kind.
    const base::Error last = err.Cause();
    return last.Kind() == &kStatusKind ? causeOfStatus(last.Code()) : FailureCause::kTransport;
  }
  return FailureCause::kOther;
}

base::Error Client::Redact(const base::Error& err) const {
  const std::string_view key = base::TrimSpace(apiKey);
  if (key.empty()) return err;
  return redactError(err, key);
}

base::Result<std::string> Client::Get(const base::Deadline& deadline, std::string_view path,
                                      const Query* query) {
  return get(deadline, path, query, nullptr);
}

// Every text of an error is redacted once, where the error is made (through `shown`, or
// Redact for the HTTP layer's errors), and never again: a key that is part of the mark itself
// ("k", "e", "key") would otherwise redact the mark too.
base::Result<std::string> Client::get(const base::Deadline& deadline, std::string_view path,
                                      const Query* query, bool* cut) {
  using std::chrono::milliseconds;
  if (base::Error e = CheckAPIKey(apiKey); !e.ok()) {
    const bool credential = keyFromCredential && base::Is(e, ErrUnsendableAPIKey);
    return base::Fail(credential ? ErrUnsendableCredentialKey : e);
  }
  const std::string_view key = base::TrimSpace(apiKey);
  auto shown = [key](std::string_view text) { return redactText(text, key); };
  if (path.find("/v1/") != std::string_view::npos || path.starts_with("v1/")) {
    return base::Fail(ErrV1Gone);
  }
  if (std::string_view end = valueOf(query, "end"); !end.empty()) {
    if (auto date = base::ParseDate(end);
        date && base::MidnightUTC(*date) > clock.Now() + std::chrono::hours(24)) {
      return base::Fail(base::Error::New(
          shown("sectors: future end date " + std::string(end) + " rejected (API returns 400)")));
    }
  }

  const std::string_view p = normalisePath(path);
  const std::string label = EndpointLabel(path);
  const int64_t credits = costFor(path, query);
  std::string url = baseURL;
  url += p;
  if (query != nullptr && !query->empty()) {
    url += '?';
    url += EncodeQuery(*query);
  }

  base::Error last;
  int lastStatus = 0;  // of the last attempt that answered 429 or 5xx; 0 after a transport failure
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      const milliseconds wait(attempt * attempt * 500);
      RetryHook hook;
      {
        base::MutexLock lock(mu);
        hook = onRetry;
      }
      if (hook && deadline.Err().ok()) {
        hook(Retry{.attempt = attempt + 1, .status = lastStatus, .wait = wait});
      }
      if (base::Error e = deadline.Wait(wait, sleeper); !e.ok()) {
        return base::Fail(e);
      }
    }
    auto request = http->NewGet(url);
    if (!request) return base::Fail(Redact(request.error()));
    request->headers = {{"Authorization", apiKey}, {"Accept", "application/json"}};

    Wire wire;
    auto response = http->Do(deadline, *request, &wire);
    if (!response) {
      if (wire.sent && (base::Is(response.error(), base::ErrDeadlineExceeded) ||
                        base::Is(response.error(), base::ErrCanceled))) {
        // The server has the request, and bills it as it bills an answer.
        count(label, 1, credits);
        base::Error over = deadline.Err();
        if (over.ok()) over = base::ErrDeadlineExceeded;  // the transfer's timer ran out first
        return base::Fail(base::Error::Wrap(
            shown(base::Sprintf("sectors: %s cut by the deadline after it was sent, booked as "
                                "%lld %s",
                                label.c_str(), static_cast<long long>(credits),
                                credits == 1 ? "credit" : "credits")),
            over, &kCutAfterSendKind));
      }
      last = Redact(response.error());
      lastStatus = 0;
      continue;
    }
    const int status = response->status;
    if (status == 200) {
      count(label, 1, credits);
      if (cut != nullptr) *cut = response->truncated;
      return std::move(response->body);
    }
    if (status == 410) return base::Fail(ErrV1Gone);
    if (status == 429 || status >= 500) {
      lastStatus = status;
      last = base::Error::New(
          shown(base::Sprintf("sectors: %s -> HTTP %d (retrying)", label.c_str(), status)), status,
          &kStatusKind);
      continue;
    }
    count(label, 1, credits);
    // Built by concatenation: the body may hold NUL bytes, which printf would stop at. The
    // key goes before the cut, so that the cut cannot leave half of it.
    std::string text = shown("sectors: " + label + " -> HTTP " + std::to_string(status) + ": ");
    text += base::Excerpt(shown(response->body), kExcerptBytes);
    return base::Fail(base::Error::New(std::move(text), status, &kStatusKind));
  }
  count(label, 1, credits);
  return base::Fail(base::Error::Wrap(shown("sectors: " + label + " failed after retries"), last,
                                      &kRetriesExhaustedKind));
}

int64_t ForeignFlowCredits(std::string_view symbol) {
  return costFor("foreign-flow/" + SymbolPathSegment(symbol) + "/", nullptr);
}

base::Result<ForeignFlow> Client::ForeignFlow(const base::Deadline& deadline,
                                              std::string_view symbol, std::string_view start,
                                              std::string_view end,
                                              std::optional<base::CivilDate> today) {
  // Without it the path would be foreign-flow//, which names another resource.
  if (symbol.empty()) return base::Fail(ErrEmptyTicker);
  const base::CivilDate day = today ? *today : base::LocalDate(clock.Now());
  auto [s, e] = dateRange(start, end, ClampSeriesWindow, day);
  Query query{{"start", {s}}, {"end", {e}}};
  std::string path = "foreign-flow/" + SymbolPathSegment(symbol) + "/";
  bool cut = false;
  base::Result<std::string> body = get(deadline, path, &query, &cut);
  if (!body) return base::Fail(body.error());
  constexpr std::string_view kLabel = "v2/foreign-flow/{symbol}/";
  // A cut answer is not the answer, whatever its first 8 MiB would decode to.
  if (cut) return base::Fail(AnswerTooLong(kLabel));
  sectors::ForeignFlow flow;
  // In place: a large answer's texts are not copied again, and the body is gone on return.
  // A day after today is no day the API has data for yet; a day outside the window asked for
  // is a day all the same, and is kept.
  if (base::Error err = decode(*body, &flow, kLabel, day); !err.ok()) {
    // A decoder error quotes a token of the body, which might echo the key.
    return base::Fail(Redact(err));
  }
  return flow;
}

}  // namespace sectors
