// The run's progress for the service manager: the status text that `systemctl status` shows
// while a run lasts, sent as STATUS= datagrams to the socket that NOTIFY_SOCKET names (the
// service manager's notification protocol), and the summary's text at the end so that the
// last status stays readable after the run. A status never holds up the run: a socket whose
// reader is slow or gone (its queue full) loses the message, and the run goes on at once.
//
// main.cpp makes one only when NOTIFY_SOCKET is set (a run under systemd with NotifyAccess=);
// without one nothing of this file sends anything. Progress is sent at most once per
// interval (a few times a second) so that a fast run does not flood the manager; Final always
// goes out. Every message is one line of printable ASCII: a byte outside that (a control
// character, a line break that would start another assignment, any byte of a non-ASCII
// character) is sent as '?', one per character. Thread-safe: Progress and Final may be called
// from any thread; the send function runs under one mutex.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace backfill {

class ServiceNotifier {
 public:
  // Sends one notification message ("STATUS=..."). The real one is SendToNotifySocket.
  using Send = std::function<void(const std::string& message)>;
  inline static constexpr base::Duration kDefaultInterval = std::chrono::milliseconds(250);

  // `clock` (its monotonic reading paces the messages) must outlive the notifier.
  ServiceNotifier(const base::Clock& clock, Send send, base::Duration interval = kDefaultInterval);
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // The status line's text (FormatStatus with the ASCII separator). Sent when at least one
  // interval has passed since the last message; otherwise dropped (the run's next update
  // comes within a pause, and the end of the run is Final's).
  void Progress(std::string_view text);
  // The end of the run (the summary's text): sent at once, whatever the interval.
  void Final(std::string_view text);

  // `text` as one line of printable ASCII, as the messages carry it.
  static std::string PlainASCII(std::string_view text);

 private:
  void send(std::string_view text) REQUIRES(mu_);

  const base::Clock& clock_;
  const Send send_;
  const base::Duration interval_;
  base::Mutex mu_;
  std::optional<base::MonoTime> lastSent_ GUARDED_BY(mu_);
};

// Sends `message` as one datagram to the AF_UNIX socket that NOTIFY_SOCKET names (a path, or
// "@name" for an abstract one), without waiting: a full queue, a missing socket or any other
// failure drops the message (the status is a courtesy to the operator and never changes or
// delays a run). A no-op when NOTIFY_SOCKET is unset or names no such socket.
void SendToNotifySocket(const std::string& message);

// True when `notifySocket` (the value of NOTIFY_SOCKET) names a socket to send to.
bool NotifySocketSet(const char* notifySocket);

}  // namespace backfill
