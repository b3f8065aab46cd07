/*
 * Builds Launch descriptions without starting anything. Command and Loopback share the file-local
 * launch, which fills in program, environment and time limit; Loopback then adds what the child
 * needs to reach the fake. Under and Unprivileged rewrite only the program and arguments of a
 * finished Launch, so its environment and timeout carry over.
 */
#include "testing/process/command.h"

#include <unistd.h>

#include <string>
#include <utility>

#ifndef FB_COMMAND_PATH
#error "the build defines the paths of the built commands"
#endif

namespace testproc {

std::string CommandPath(Build build) {
  switch (build) {
    case Build::kPlain:
      return FB_COMMAND_PATH;
    case Build::kLoopback:
      return FB_LOOPBACK_COMMAND_PATH;
    case Build::kLoopbackTLS:
      return FB_LOOPBACK_TLS_COMMAND_PATH;
  }
  return "";
}

namespace {

Launch launch(Build build, std::vector<std::string> args, std::optional<std::string> dbPath,
              std::optional<std::string> key) {
  Launch l;
  l.program = CommandPath(build);
  l.args = std::move(args);
  l.env = BaseEnv();
  // An absent value leaves the variable unset, while a present but empty one sets it to the empty
  // string.
  if (dbPath) l.env["DB_PATH"] = std::move(*dbPath);
  if (key) l.env["SECTORS_API_KEY"] = std::move(*key);
  l.timeout = std::chrono::seconds(60);
  return l;
}

}  // namespace

Launch Command(std::vector<std::string> args, std::optional<std::string> dbPath,
               std::optional<std::string> key) {
  return launch(Build::kPlain, std::move(args), std::move(dbPath), std::move(key));
}

Launch Loopback(const fake::Server& api, std::vector<std::string> args,
                std::optional<std::string> dbPath, std::optional<std::string> key) {
  const bool tls = !api.CertFile().empty();
  Launch l = launch(tls ? Build::kLoopbackTLS : Build::kLoopback, std::move(args),
                    std::move(dbPath), std::move(key));
  l.env["FB_FAKE_PORT"] = std::to_string(api.Port());
  if (tls) l.env["FB_FAKE_CA_FILE"] = api.CertFile();
  return l;
}

Launch Under(Launch launch, std::string wrapper, std::vector<std::string> wrapperArgs) {
  // The old program must be moved out before launch.program is overwritten: program p with {a}
  // under w with {x} becomes w with {x, p, a}.
  wrapperArgs.push_back(std::move(launch.program));
  wrapperArgs.insert(wrapperArgs.end(), launch.args.begin(), launch.args.end());
  launch.program = std::move(wrapper);
  launch.args = std::move(wrapperArgs);
  return launch;
}

std::optional<Launch> Unprivileged(Launch launch) {
  if (::geteuid() != 0) return launch;
  for (const char* setpriv : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (::access(setpriv, X_OK) != 0) continue;
    const std::string id = std::to_string(kUnprivilegedID);
    // The "--" ends setpriv's own options, so flags of the program pass through to it.
    return Under(std::move(launch), setpriv,
                 {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  return std::nullopt;
}

}  // namespace testproc
