// The tests' one launcher of the built command. Every test that runs foreign-backfill as a
// process starts here: it names the build (the plain command, or a loopback build that talks
// to a fake API on 127.0.0.1), and for a loopback build the fake it talks to, whose port
// (and, over HTTPS, certificate) it hands to the child in FB_FAKE_PORT (FB_FAKE_CA_FILE).
// The fake binds port 0, so tests and test binaries may run beside each other.
// Test-only; the functions are pure (they only build a Launch) and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testing/fake_sectors/fake_server.h"
#include "testing/process/process.h"

namespace testproc {

enum class Build {
  kPlain,        // foreign-backfill, as installed (the real API's address compiled in)
  kLoopback,     // foreign-backfill-loopback: http://127.0.0.1:PORT/v2/
  kLoopbackTLS,  // foreign-backfill-loopback-tls: https://127.0.0.1:PORT/v2/
};

// The path of the built program.
std::string CommandPath(Build build);

// A run of the plain command with `args`, in BaseEnv() with DB_PATH set to `dbPath` and
// SECTORS_API_KEY to `key` (each left out when not given), and a limit of 60 s.
Launch Command(std::vector<std::string> args, std::optional<std::string> dbPath,
               std::optional<std::string> key);

// The same run of the loopback build that matches `api` (kLoopbackTLS when it speaks TLS),
// talking to it: FB_FAKE_PORT is its port, and with TLS FB_FAKE_CA_FILE its certificate.
// `api` must outlive the run.
Launch Loopback(const fake::Server& api, std::vector<std::string> args,
                std::optional<std::string> dbPath, std::optional<std::string> key);

// `launch` run under another program: `wrapper` with `wrapperArgs`, then the program and its
// arguments (valgrind, a shell), in the same environment.
Launch Under(Launch launch, std::string wrapper, std::vector<std::string> wrapperArgs);

// The user an unprivileged run has when the test runs as root: nobody's ids.
inline constexpr int kUnprivilegedID = 65534;

// `launch` as a user that file permissions bind: unchanged when the test is not root; as
// root, under setpriv(1) as uid and gid kUnprivilegedID without supplementary groups (the
// files the run needs must be open to that user). None when the test is root and setpriv is
// missing.
std::optional<Launch> Unprivileged(Launch launch);

}  // namespace testproc
