// fake-sectors: the loopback fake of the market-data API as a command, for the demo and the
// fault scripts.
//
//   fake-sectors --port P --fixture FILE [--tls-dir DIR] [--log FILE]
//   fake-sectors --help
//
// Listens on 127.0.0.1:P (0 picks a free port), serves the fixture (format in fixture.h),
// prints "fake-sectors listening on 127.0.0.1:P" on stdout once ready, and serves until
// SIGTERM or SIGINT. With --tls-dir it speaks HTTPS with a certificate it writes to
// DIR/cert.pem (and DIR/key.pem). With --log it appends one JSON line per request, naming
// whether an Authorization header came and its length, never its value. On exit it prints
// the counts of connections, TLS handshakes and requests on stderr. Exit status: 0 after a
// signal, 2 for bad flags or fixture, 1 when it cannot start.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/fixture.h"
#include "testing/fake_sectors/foreign_flow.h"

namespace {

constexpr char kUsage[] =
    "usage: fake-sectors --port P --fixture FILE [--tls-dir DIR] [--log FILE]\n";
constexpr char kHelp[] =
    "A loopback fake of the market-data API, for the demo, the tests and the scripts.\n"
    "\n"
    "  --port P        listen on 127.0.0.1:P (0: a free port)\n"
    "  --fixture FILE  the tickers to serve and their scripted answers\n"
    "                  (format: testing/fake_sectors/fixture.h)\n"
    "  --tls-dir DIR   speak HTTPS with a certificate written to DIR/cert.pem\n"
    "  --log FILE      append one JSON line per request (whether an Authorization\n"
    "                  header came and its length, never its value)\n"
    "\n"
    "Prints \"fake-sectors listening on 127.0.0.1:P\" once ready and serves until\n"
    "SIGTERM or SIGINT, then prints its counts of connections, TLS handshakes and\n"
    "requests on stderr. Exit status: 0 after a signal, 2 for bad flags or fixture,\n"
    "1 when it cannot start.\n";

int usage(const std::string& why) {
  std::cerr << "fake-sectors: " << why << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string portText, fixtureFile, tlsDir, logFile;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage << kHelp;
      return 0;
    }
    std::string* target = flag == "--port"      ? &portText
                          : flag == "--fixture" ? &fixtureFile
                          : flag == "--tls-dir" ? &tlsDir
                          : flag == "--log"     ? &logFile
                                                : nullptr;
    if (target == nullptr) return usage("unknown flag " + flag);
    if (i + 1 >= argc) return usage(flag + " needs a value");
    *target = argv[++i];
  }
  if (portText.empty() || fixtureFile.empty()) return usage("--port and --fixture are required");
  char* end = nullptr;
  long port = std::strtol(portText.c_str(), &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return usage("bad port " + portText);

  std::ifstream in(fixtureFile);
  if (!in) return usage("cannot read fixture " + fixtureFile);
  std::stringstream text;
  text << in.rdbuf();
  auto tickers = fake::ParseFixture(text.str());
  if (!tickers) return usage(std::string(tickers.error().Text()));

  FILE* log = nullptr;
  if (!logFile.empty()) {
    log = std::fopen(logFile.c_str(), "a");
    if (log == nullptr) return usage("cannot open log " + logFile);
  }

  // The signals are taken by sigwait below; every server thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  fake::Options options{.port = static_cast<int>(port)};
  try {
    if (!tlsDir.empty()) {
      std::filesystem::create_directories(tlsDir);
      options.tls = true;
      std::tie(options.certFile, options.keyFile) = fake::MakeTestCertificate(tlsDir);
    }
  } catch (const std::exception& e) {
    std::cerr << "fake-sectors: " << e.what() << "\n";
    return 1;
  }

  std::unique_ptr<fake::Server> server;
  try {
    server = std::make_unique<fake::Server>(options);
  } catch (const std::exception& e) {
    std::cerr << "fake-sectors: " << e.what() << "\n";
    return 1;
  }
  std::mutex logMu;
  auto serve = fake::FixtureHandler(std::move(*tickers));
  server->SetHandler([&, serve](const fake::Request& req) {
    if (log != nullptr) {
      auto auth = req.Header("authorization");
      std::string line = "{\"method\":" + fake::JSONString(req.method, true) +
                         ",\"target\":" + fake::JSONString(req.target, true) +
                         ",\"tls\":" + (req.tls ? "true" : "false") +
                         ",\"authorization\":" + (auth ? "true" : "false") +
                         ",\"authorization_length\":" + std::to_string(auth ? auth->size() : 0) +
                         ",\"connection\":" + std::to_string(req.connection) + "}\n";
      std::lock_guard lock(logMu);
      std::fputs(line.c_str(), log);
      std::fflush(log);
    }
    return serve(req);
  });

  std::printf("fake-sectors listening on 127.0.0.1:%d\n", server->Port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  int connections = server->Connections();
  int handshakes = server->TLSHandshakes();
  size_t requests = server->Requests().size();
  server.reset();
  if (log != nullptr) std::fclose(log);
  std::fprintf(stderr, "fake-sectors: %d connections, %d TLS handshakes, %zu requests\n",
               connections, handshakes, requests);
  return 0;
}
