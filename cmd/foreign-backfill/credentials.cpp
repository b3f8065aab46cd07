#include "cmd/foreign-backfill/credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace backfill {

base::Result<std::string> APIKey(const char* envKey, const char* credentialsDir) {
  if (envKey != nullptr) return std::string(envKey);
  if (credentialsDir == nullptr || *credentialsDir == '\0') return std::string();

  const std::string path = std::string(credentialsDir) + "/" + kAPIKeyCredential;
  auto failed = [&path](int err) {
    return base::Fail(base::Errorf("credentials: %s: %s", path.c_str(), std::strerror(err)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No credential of that name: the key is simply not given, as with no environment.
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return failed(errno);
  }
  std::string key;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      key.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
  }
  ::close(fd);

  // An editor ends the file with a line break; one is not part of the key.
  std::string_view k = key;
  if (k.ends_with("\r\n")) {
    key.resize(key.size() - 2);
  } else if (k.ends_with('\n')) {
    key.pop_back();
  }
  return key;
}

}  // namespace backfill
