#include "cmd/foreign-backfill/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace backfill {

ServiceNotifier::ServiceNotifier(const base::Clock& clock, Send send, base::Duration interval)
    : clock_(clock), send_(std::move(send)), interval_(interval) {}

void ServiceNotifier::Progress(std::string_view text) {
  base::MutexLock lock(mu_);
  const base::MonoTime now = clock_.Monotonic();
  // lastSent_ is empty before the first message, so that one goes out. With an interval of 250 ms,
  // a text 249 ms after the last message is dropped and one at 250 ms is sent.
  if (lastSent_ && now - *lastSent_ < interval_) return;
  send(text);
}

void ServiceNotifier::Final(std::string_view text) {
  base::MutexLock lock(mu_);
  send(text);
}

void ServiceNotifier::send(std::string_view text) {
  lastSent_ = clock_.Monotonic();
  send_("STATUS=" + PlainASCII(text));
}

std::string ServiceNotifier::PlainASCII(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    out += '?';
    // The continuation bytes of a UTF-8 sequence belong to the '?' of its lead byte.
    if (c >= 0xc0) {
      while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xc0) == 0x80) {
        ++i;
      }
    }
  }
  return out;
}

void SendToNotifySocket(const std::string& message) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (!NotifySocketSet(name)) return;
  const std::string_view path = name;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path, with its terminating NUL; an abstract name ("@name") without one, '@' read as NUL.
  const bool abstract = path.front() == '@';
  if ((!abstract && path.front() != '/') ||
      path.size() + (abstract ? 0 : 1) > sizeof addr.sun_path) {
    return;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (abstract) addr.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // MSG_DONTWAIT: a reader that never reads fills its queue, and then the message is dropped
  // (EAGAIN) instead of blocking the run until a signal cannot stop it.
  (void)::sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), length);
  ::close(fd);
}

bool NotifySocketSet(const char* notifySocket) {
  return notifySocket != nullptr && *notifySocket != '\0';
}

}  // namespace backfill
