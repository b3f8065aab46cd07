// Round trips of Client::Get against the loopback fake, beside the same request made by the
// curl command (one process per request). Prints figures and their ratio; passes or fails on
// nothing.
//
//   build/<dir>/bench/client_bench [--benchmark_min_time=2s]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/deadline.h"
#include "internal/sectors/client.h"
#include "internal/sectors/http.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/foreign_flow.h"

// Times one fixed GET several ways: through a kept client, through a new client, over HTTPS with a
// new HTTP layer, and as a spawned process. The benchmarks pass their work to timed, which runs
// the library's loop and leaves an average in the shared map perOp. Once the library has run the
// selected benchmarks, main reads perOp for its closing lines. The loopback servers are
// function-local statics, started on first use and shared by later runs. The spawned command
// inherits this process's environment through environ.
extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "bench-key";
constexpr char kPath[] = "foreign-flow/BBCA/";
const sectors::Query kQuery{{"start", {"2025-01-01"}}, {"end", {"2025-01-30"}}};

fake::Server& server() {
  static fake::Server s;
  // The comma expression installs the handler and yields true, so initializing this static
  // installs it once, before the first caller gets the server.
  static const bool kReady = (s.SetHandler(fake::ForeignFlowHandler()), true);
  (void)kReady;
  return s;
}

// kPath has no leading slash, so the base URL must end with one.
std::string url() { return server().BaseURL() + kPath + "?" + sectors::EncodeQuery(kQuery); }

// Seconds per iteration of the latest run of each benchmark, for the closing ratio.
std::map<std::string, double> perOp;

// The library may call a benchmark repeatedly while it settles on an iteration count; each call
// overwrites the entry for name, so the last one stands.
template <class F>
void timed(benchmark::State& state, const char* name, F&& body) {
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body(state);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // With no iterations nothing is stored, which avoids a division by zero. For example, 0.5 s over
  // 1000 iterations stores 0.0005, later printed as 500.0 us.
  if (state.iterations() > 0) perOp[name] = took.count() / static_cast<double>(state.iterations());
}

void BM_GetReusedConnection(benchmark::State& state) {
  // Built outside the timed body, so setup is not measured and successive requests can share its
  // connection.
  auto client = sectors::Client::New(server().BaseURL(), kKey);
  base::Deadline deadline = base::Deadline::After(base::RealClock(), 1h);
  timed(state, "get-reused", [&](benchmark::State& st) {
    auto r = client->Get(deadline, kPath, &kQuery);
    if (!r) st.SkipWithError(std::string(r.error().Text()).c_str());
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_GetReusedConnection)->Unit(benchmark::kMicrosecond);

void BM_GetFreshClient(benchmark::State& state) {
  base::Deadline deadline = base::Deadline::After(base::RealClock(), 1h);
  timed(state, "get-fresh", [&](benchmark::State& st) {
    // Declared inside the body, so construction and destruction count in every iteration.
    auto client = sectors::Client::New(server().BaseURL(), kKey);
    auto r = client->Get(deadline, kPath, &kQuery);
    if (!r) st.SkipWithError(std::string(r.error().Text()).c_str());
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_GetFreshClient)->Unit(benchmark::kMicrosecond);

// The first request of a run over HTTPS: a new HTTP layer (so a new handle, a new TLS
// context and its trust store), the TCP connection, the handshake and one GET. The trust
// store is the system's hashed folder (with the fake's certificate added, as the TLS loopback
// build does), or, for comparison, the whole bundle file that libcurl parses by default.
void firstHTTPSRequest(benchmark::State& state, const char* name, const std::string& folder) {
  // Both HTTPS benchmarks share this server, and its start stays outside the timed loop.
  static fake::Server tls({.tls = true});
  static const bool kReady = (tls.SetHandler(fake::ForeignFlowHandler()), true);
  (void)kReady;
  base::Deadline deadline = base::Deadline::After(base::RealClock(), 1h);
  const std::string target = tls.BaseURL() + kPath + "?" + sectors::EncodeQuery(kQuery);
  timed(state, name, [&](benchmark::State& st) {
    sectors::HTTP http({.extraCAFile = tls.CertFile(), .hashedCAFolder = folder});
    auto request = http.NewGet(target);
    // A request that could not be built becomes a failed Result of the same type, so the check
    // below covers both failures.
    auto r = request ? http.Do(deadline, *request)
                     : base::Result<sectors::Response>(base::Fail(request.error()));
    if (!r) {
      st.SkipWithError(("the HTTPS request failed: " + std::string(r.error().Text())).c_str());
    } else if (r->status != 200) {
      st.SkipWithError(("the HTTPS request got HTTP " + std::to_string(r->status)).c_str());
    }
    benchmark::DoNotOptimize(r);
  });
}
void BM_FirstHTTPSRequestHashedFolder(benchmark::State& state) {
  firstHTTPSRequest(state, "https-first-folder", "/etc/ssl/certs");
}
BENCHMARK(BM_FirstHTTPSRequestHashedFolder)->Unit(benchmark::kMillisecond);
void BM_FirstHTTPSRequestBundle(benchmark::State& state) {
  firstHTTPSRequest(state, "https-first-bundle", "");
}
BENCHMARK(BM_FirstHTTPSRequestBundle)->Unit(benchmark::kMillisecond);

void BM_CurlCommand(benchmark::State& state) {
  const char* curl = "/usr/bin/curl";
  // Returning before timed leaves no "curl" entry, so main omits the ratios.
  if (access(curl, X_OK) != 0) {
    state.SkipWithError("the curl command is not installed");
    return;
  }
  std::vector<std::string> args = {"curl",
                                   "-sS",
                                   "-o",
                                   "/dev/null",
                                   "--noproxy",
                                   "*",
                                   "--compressed",
                                   "-H",
                                   std::string("Authorization: ") + kKey,
                                   "-H",
                                   "Accept: application/json",
                                   url()};
  // These pointers refer into args, which must stay alive and unchanged until the last spawn. The
  // list must end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  timed(state, "curl", [&](benchmark::State& st) {
    pid_t pid = 0;
    // A nonzero result means there is no child, so the body returns before waitpid, where a pid of
    // 0 would mean any child in the process group.
    if (posix_spawn(&pid, curl, nullptr, nullptr, argv.data(), environ) != 0) {
      st.SkipWithError("cannot start curl");
      return;
    }
    int status = 0;
    // Waiting puts the command's whole lifetime in the measurement, reaps the child and keeps runs
    // from overlapping.
    waitpid(pid, &status, 0);
    // The exit code is meaningful only after a normal exit, so that is tested first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) st.SkipWithError("curl failed");
  });
}
BENCHMARK(BM_CurlCommand)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Initialize removes the flags it recognizes from argv, so it must precede the check for
  // leftovers.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Converts seconds to microseconds. The name must match the one given to timed; without an entry
  // the result is -1.
  auto show = [](const char* name) {
    auto it = perOp.find(name);
    return it == perOp.end() ? -1.0 : it->second * 1e6;
  };
  std::printf(
      "\nper request (us): Get, reused connection %.1f; Get, fresh client %.1f; "
      "curl command %.1f\n",
      show("get-reused"), show("get-fresh"), show("curl"));
  if (show("https-first-folder") > 0 || show("https-first-bundle") > 0) {
    std::printf("first HTTPS request (ms): trust through the hashed folder %.2f; the bundle %.2f\n",
                show("https-first-folder") / 1000, show("https-first-bundle") / 1000);
  }
  // Each ratio needs real figures on both sides. With curl at 9000 us, reused at 150 and fresh at
  // 300, it prints 60.0x and 30.0x.
  if (show("curl") > 0 && show("get-reused") > 0 && show("get-fresh") > 0) {
    std::printf("curl command / Get reused: %.1fx; curl command / Get fresh: %.1fx\n",
                show("curl") / show("get-reused"), show("curl") / show("get-fresh"));
  }
  return 0;
}
