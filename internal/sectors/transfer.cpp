/*
 * Runs one HTTP hop on a libcurl easy handle and judges how it ended. The caller checks the
 * headers, builds the hop's list and budget, calls RunHop, and passes the result code with the
 * filled Transfer to HopError. During the transfer the callbacks share that Transfer: the header
 * callback sets the encoding and length that the body callback reads, and each callback that stops
 * the transfer leaves its reason there. HopError needs those reasons because libcurl reports
 * different stops with the same code. A Transfer serves one hop and must start fresh.
 */
#include "internal/sectors/transfer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

namespace sectors {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// These are long because curl_easy_setopt is variadic and reads a long for such options; an int
// could be misread.
constexpr long kMaxConnectsPerHandle = 8;
constexpr long kIdleConnectionSeconds = 90;

// Takes an unsigned char because isalnum is undefined for negative values. The test for '\0' is
// needed since strchr also finds the string's terminator.
bool tokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool iequalsPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Also strips the line ending that libcurl leaves on header lines. The result points into the
// caller's buffer, so a value needed after the callback must be copied.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR; HopError then
// tells a cut at the cap from a damaged stream by `truncated` and the inflater's error.
size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  // Cannot wrap around, because both branches below keep the body within the cap.
  size_t room = kMaxBodyBytes - t->body.size();
  if (t->gzip) {
    // Started only when the first body bytes arrive, so an answer that announces gzip but has no
    // body leaves the inflater inactive, which HopError accepts.
    if (!t->inflater.active() && !t->inflater.Start()) return 0;
    bool full = false;
    if (!t->inflater.Feed(std::string_view(data, len), t->body, room, &full)) return 0;
    if (full) {
      t->truncated = true;
      return 0;  // stops the transfer; Do treats it as a complete, cut body
    }
    return len;
  }
  if (t->body.empty() && t->contentLength > 0) {
    // One allocation of the announced size (within the cap) instead of growing by doubling,
    // which holds the old and the new buffer at once.
    t->body.reserve(static_cast<size_t>(
        std::min<long long>(t->contentLength, static_cast<long long>(kMaxBodyBytes))));
  }
  // With 8 bytes of room and 20 arriving, 8 are kept and the body is marked truncated. Exactly 8
  // would fit uncut, and only a further piece would then mark it.
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return 0;  // stops the transfer; Do treats it as a complete, cut body
  }
  t->body.append(data, len);
  return len;
}

// libcurl calls this once for each complete header line, the status line and the closing blank
// line included.
size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->location.clear();  // a new response head (an interim 1xx came before)
    t->gzip = false;
    t->contentLength = -1;
    t->headDone = false;
  } else if (line == "\r\n" || line == "\n") {
    t->headDone = true;
  } else if (iequalsPrefix(line, "location:")) {
    t->location = std::string(trimBlanks(line.substr(9)));
  } else if (iequalsPrefix(line, "content-length:")) {
    std::string_view v = trimBlanks(line.substr(15));
    long long announced = 0;
    // The whole value must be one non-negative number that fits; "12x", "-5" or an overflow gives
    // -1. The result only sizes the reservation in onBody and never limits what is read.
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), announced);
    t->contentLength =
        (ec == std::errc() && ptr == v.data() + v.size() && announced >= 0) ? announced : -1;
  } else if (iequalsPrefix(line, "content-encoding:")) {
    std::string_view v = trimBlanks(line.substr(17));
    // The length test makes the prefix match an exact one, so "gzip, br" does not count as gzip
    // and its body is stored undecoded.
    t->gzip = v.size() == 4 && iequalsPrefix(v, "gzip");
  }
  return size * n;
}

// libcurl calls this repeatedly during a transfer, also while no data moves, so a cancelled
// deadline ends a stalled hop. A non-zero return aborts it, and the saved error lets HopError name
// the cause.
int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  if (base::Error e = t->deadline->Err(); !e.ok()) {
    t->deadlineErr = e;
    return 1;
  }
  return 0;
}

// Called before each sending of the request, libcurl's own re-send on a fresh connection
// included: only the first may go.
int onPrerequest(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  if (++t->sendings > 1) {
    t->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace

base::Error CheckHeaders(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    // The emptiness test is needed because all_of is true for an empty name.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return tokenChar(static_cast<unsigned char>(c));
        })) {
      return URLError(request.url, "invalid header field name \"" + name + "\"");
    }
    // A CR or LF would start a new header line, and a NUL would cut the line short when it is
    // passed on as a C string. The explicit length 3 keeps the NUL in the search set.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return URLError(request.url, "invalid header field value for \"" + name + "\"");
    }
  }
  return {};
}

bool AppendLine(SlistPtr& list, const char* line) {
  // curl_slist_append returns the head of the list, which is the same pointer unless the list was
  // empty. Ownership must therefore be released before the reset below, or the reset would free
  // the list it is about to hold.
  curl_slist* next = curl_slist_append(list.get(), line);
  if (next == nullptr) return false;
  (void)list.release();  // now owned through `next`
  list.reset(next);
  return true;
}

base::Result<SlistPtr> HopHeaders(const Request& request, bool sendAuth, const std::string& url) {
  SlistPtr headers;
  for (const auto& [name, value] : request.headers) {
    // The prefix test plus the length of 13 matches the whole name in any letter case; a longer
    // name that merely begins this way is still sent.
    if (!sendAuth && iequalsPrefix(name, "authorization") && name.size() == 13) continue;
    // "Name;" sends an empty value; "Name:" alone would remove the header instead.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!AppendLine(headers, line.c_str())) return base::Fail(URLError(url, "out of memory"));
  }
  // gzip is asked for here and decoded by GzipDecoder (libcurl's decoding stays off).
  if (!AppendLine(headers, "Accept-Encoding: gzip")) {
    return base::Fail(URLError(url, "out of memory"));
  }
  return headers;
}

base::Result<HopBudget> HopBudgetFor(const base::Deadline& deadline, steady_clock::time_point end,
                                     milliseconds limit, const std::string& url) {
  // With 18,000 ms left of the request limit and 5,000 ms of the deadline, the hop gets 5,000 and
  // deadlineBinds is true; a tie counts as the request limit. The casts drop fractions, so less
  // than one millisecond left counts as none.
  auto requestLeft = std::chrono::duration_cast<milliseconds>(end - steady_clock::now());
  auto deadlineLeft = std::chrono::duration_cast<milliseconds>(deadline.Remaining());
  HopBudget b{std::min(requestLeft, deadlineLeft), deadlineLeft < requestLeft};
  if (base::Error e = deadline.Err(); !e.ok())
    return base::Fail(base::Wrapf(e, "GET %s", url.c_str()));
  if (b.left <= milliseconds::zero()) {
    if (b.deadlineBinds) {
      return base::Fail(base::Wrapf(base::ErrDeadlineExceeded, "GET %s", url.c_str()));
    }
    return base::Fail(
        URLError(url, "request limit of " + std::to_string(limit.count()) + " ms exceeded"));
  }
  return b;
}

CURLcode RunHop(CURL* h, const HopSetup& hop, Transfer& t, char* errbuf) {
  // Clears the options of the previous hop but keeps the connections, so every option a hop relies
  // on must be set again below.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.full.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The path goes out as built: "." and ".." segments are not squashed (a ticker's are
  // escaped anyway), so what is asked for is what is booked.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // An empty string, unlike an unset option, makes libcurl ignore the proxy variables of the
  // environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxConnectsPerHandle);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  ApplyTrust(h, hop.trust);
  if (hop.resolve != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, hop.resolve);
  if (!hop.url.bareQueryTarget.empty()) {
    curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, hop.url.bareQueryTarget.c_str());
  }
  // libcurl reads a timeout of 0 as no limit at all, hence the minimum of 1 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<long long>(1, hop.left.count())));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hop.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Despite its name, this switches the progress callback on; without it onProgress would never
  // run and cancellation would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrerequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  // Read whatever `rc` says, since a failed hop may still have sent its request.
  long requestBytes = 0;
  if (curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestBytes) == CURLE_OK) {
    t.sent = requestBytes > 0;
  }
  // The handle keeps pointers to the caller's values; drop them before the next hop or the
  // pool.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  return rc;
}

// The order of the checks matters: a cut at the cap is first turned into success, then gzip faults
// are reported, and the remaining codes are explained from the most specific cause to libcurl's
// own text.
base::Error HopError(CURLcode rc, const Transfer& t, const char* errbuf, const std::string& url,
                     const base::Deadline& deadline, const HopBudget& budget, milliseconds limit) {
  if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;
  if (rc == CURLE_WRITE_ERROR && !t.inflater.error().empty()) {
    return URLError(url, t.inflater.error());
  }
  if (rc == CURLE_OK && t.gzip && !t.truncated && !t.inflater.done()) {
    // Redirect and bodiless answers carry no stream at all; anything else must end properly.
    if (t.inflater.active() || !t.body.empty()) {
      return URLError(url, "gzip: stream ends before its end");
    }
  }
  if (rc == CURLE_OK) return {};
  // Both aborting callbacks end in this code, so the Transfer's fields decide which of them
  // stopped the hop.
  if (rc == CURLE_ABORTED_BY_CALLBACK && !t.deadlineErr.ok()) {
    return base::Wrapf(t.deadlineErr, "GET %s", url.c_str());
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.resendRefused) {
    return URLError(url, "the server closed a reused connection without answering");
  }
  // libcurl holds one header line of an answer to 100 KB and says only "Out of memory" of a
  // longer one.
  if (rc == CURLE_OUT_OF_MEMORY && !t.headDone) {
    return URLError(url, "answer header too large (libcurl: " +
                             std::string(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)) +
                             ")");
  }
  // libcurl's timer works on rounded milliseconds and may fire just before the deadline itself
  // reports its end; deadlineBinds then still puts the timeout down to the deadline.
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (base::Error e = deadline.Err(); !e.ok()) return base::Wrapf(e, "GET %s", url.c_str());
    if (budget.deadlineBinds) return base::Wrapf(base::ErrDeadlineExceeded, "GET %s", url.c_str());
    return URLError(url, "request limit of " + std::to_string(limit.count()) + " ms exceeded (" +
                             std::string(errbuf) + ")");
  }
  // The buffer may hold no message, which shows as an empty string only because the caller zeroes
  // it before the hop.
  std::string what = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  return URLError(url, what);
}

std::string ProtocolName(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1:
      return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0:
      return "HTTP/2";
    case CURL_HTTP_VERSION_3:
      return "HTTP/3";
    default:
      return "";
  }
}

}  // namespace sectors
