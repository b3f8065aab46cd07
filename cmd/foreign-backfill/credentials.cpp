#include "cmd/foreign-backfill/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "internal/base/escape.h"

namespace backfill {

base::Result<APIKeyReading> ReadAPIKey(const char* envKey, const char* credentialsDir) {
  if (envKey != nullptr) return APIKeyReading{envKey, KeyFrom::kEnvironment};
  if (credentialsDir == nullptr || *credentialsDir == '\0') return APIKeyReading{};

  const std::string path = std::string(credentialsDir) + "/" + kAPIKeyCredential;
  auto failed = [&path](const std::string& why) {
    return base::Fail(
        base::Errorf("credentials: %s: %s", base::EscapeLogText(path).c_str(), why.c_str()));
  };
  // Without blocking: opening a FIFO for reading would otherwise wait for a writer forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // No credential of that name: the key is simply not given, as with no environment.
    if (errno == ENOENT || errno == ENOTDIR) return APIKeyReading{};
    return failed(std::strerror(errno));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failed(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
  }
  // One byte more than allowed tells a file that is too large, whatever its size says.
  std::string key;
  char buf[kMaxCredentialBytes + 1];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf - key.size());
    if (n > 0) {
      key.append(buf, static_cast<size_t>(n));
      if (key.size() > kMaxCredentialBytes) {
        ::close(fd);
        return failed("larger than " + std::to_string(kMaxCredentialBytes) + " bytes");
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return failed(std::strerror(err));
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
  return APIKeyReading{std::move(key), KeyFrom::kCredential};
}

}  // namespace backfill
