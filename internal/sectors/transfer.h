// One hop of a request of the HTTP layer (http.h): its header lines, its share of the time
// limit, the libcurl transfer with the callbacks that read the answer head and cap and inflate
// the body, and the transport error the hop came to. HTTP::Do runs one hop per redirect.
// Private to the client library.
//
// Thread-safety: a Transfer and a handle belong to the thread that runs the hop.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/deadline.h"
#include "internal/base/error.h"
#include "internal/sectors/gzip.h"
#include "internal/sectors/http.h"
#include "internal/sectors/trust.h"
#include "internal/sectors/url.h"

namespace sectors {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends one line to a libcurl list; false when out of memory (the list stays as it was).
bool AppendLine(SlistPtr& list, const char* line);

// An error when a header name is not a token or a value could break the header block.
base::Error CheckHeaders(const Request& request);

// The header lines of one hop: the request's own (Authorization only while `sendAuth`), then
// "Accept-Encoding: gzip".
base::Result<SlistPtr> HopHeaders(const Request& request, bool sendAuth, const std::string& url);

// How long one hop may take: what is left of the request limit or of the deadline, whichever
// ends first.
struct HopBudget {
  std::chrono::milliseconds left;
  bool deadlineBinds;  // the deadline ends before the request limit
};

// The budget of a hop that starts now, or the error of a deadline or request limit that has
// already ended.
base::Result<HopBudget> HopBudgetFor(const base::Deadline& deadline,
                                     std::chrono::steady_clock::time_point end,
                                     std::chrono::milliseconds limit, const std::string& url);

// What one transfer collects through libcurl's callbacks.
struct Transfer {
  const base::Deadline* deadline = nullptr;
  std::string body;              // decompressed, at most kMaxBodyBytes
  bool truncated = false;        // the answer went on beyond kMaxBodyBytes
  std::string location;          // of the latest response head
  bool gzip = false;             // the latest response head says Content-Encoding: gzip
  long long contentLength = -1;  // of the latest response head; -1 when it gave none
  GzipDecoder inflater;
  base::Error deadlineErr;
  bool headDone = false;  // the latest response head has ended (its blank line arrived)
  // How often libcurl set out to send the request in this hop. It sends it again on a new
  // connection, unasked, when a reused one dies before answering; that second sending is
  // refused (`resendRefused`), so one hop is one request and the client's attempts stay its
  // own.
  int sendings = 0;
  bool resendRefused = false;
  bool sent = false;  // request bytes were written to the server (CURLINFO_REQUEST_SIZE > 0)
};

// What one hop is sent with. The referenced values must outlive RunHop.
struct HopSetup {
  const ParsedURL& url;
  curl_slist* headers;
  curl_slist* resolve;  // may be null
  const Trust& trust;
  std::chrono::milliseconds left;
};

// Sends one GET on `h` and reads its answer into `t`; libcurl's message lands in `errbuf`
// (CURL_ERROR_SIZE bytes). The handle keeps its connections and no pointer into the hop.
CURLcode RunHop(CURL* h, const HopSetup& hop, Transfer& t, char* errbuf);

// The transport error that ends the request after a hop, or none when an answer arrived
// whole (or cut at the body cap).
base::Error HopError(CURLcode rc, const Transfer& t, const char* errbuf, const std::string& url,
                     const base::Deadline& deadline, const HopBudget& budget,
                     std::chrono::milliseconds limit);

// "HTTP/1.1", "HTTP/2", ... for libcurl's CURLINFO_HTTP_VERSION; "" for none.
std::string ProtocolName(long version);

}  // namespace sectors
