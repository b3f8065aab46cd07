/*
 * Turns status texts into STATUS= messages for a send function. Progress and Final both take mu_
 * and go through send, which notes the time and replaces unprintable bytes. Progress first checks
 * that time and may drop its text.
 */
#include "cmd/foreign-backfill/notify.h"

#include <systemd/sd-daemon.h>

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

void SdNotify(const std::string& message) { (void)sd_notify(0, message.c_str()); }

bool NotifySocketSet(const char* notifySocket) {
  return notifySocket != nullptr && *notifySocket != '\0';
}

}  // namespace backfill
