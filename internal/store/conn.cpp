// The connection, its slot and its busy handler. See conn.h.
#include "internal/store/conn.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "internal/store/state.h"

namespace store {
namespace {

// A read-only look waits this long for another process's commit when the name sets no
// _busy_timeout: readers are only ever held up by a writer's commit, which is short.
constexpr int kReadOnlyBusyTimeoutMs = 5000;

// The longest sleep of one wait for a lock: how late a stop may end it.
constexpr std::chrono::milliseconds kBusySlice{100};

}  // namespace

int internal::openHandle(const ConnParams& params, int flags, Handle& h) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(params.filename.c_str(), &raw, flags,
                           params.vfs.empty() ? nullptr : params.vfs.c_str());
  h.reset(raw);
  return rc;
}

int DB::Conn::busyWait(void* self, int count) {
  auto* c = static_cast<Conn*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) c->busySince = now;
  if (c->stopWaiting && c->stopWaiting()) {
    c->stoppedWaiting = true;
    return 0;
  }
  const auto left = c->busySince + c->busyTimeout - now;
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Short slices first (a lock is usually gone within milliseconds), as SQLite's own.
  constexpr std::array<int, 8> kSlicesMs = {1, 2, 5, 10, 15, 20, 25, 50};
  auto slice = count < static_cast<int>(kSlicesMs.size())
                   ? std::chrono::milliseconds(kSlicesMs[static_cast<size_t>(count)])
                   : kBusySlice;
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(slice, left));
  return 1;
}

base::Error DB::Conn::acquire() {
  base::MutexLock lock(mu);
  const std::thread::id self = std::this_thread::get_id();
  if (inUse && holder == self) return base::Error::New(kRowsOpenText);
  while (inUse) freed.Wait(mu);
  if (closed) return base::Errorf("store: database is closed");
  inUse = true;
  holder = self;
  return {};
}

void DB::Conn::release() {
  {
    base::MutexLock lock(mu);
    inUse = false;
    holder = std::thread::id();
  }
  freed.NotifyOne();
}

base::Error DB::Conn::ensureOpen() {
  if (db != nullptr) return {};
  auto params = internal::parseName(name);
  if (!params) return params.error();
  if (readOnly) params->filename = internal::readOnlyName(params->filename);
  // Every way out below closes the handle unless it is kept at the end.
  internal::Handle h;
  int rc =
      internal::openHandle(*params, readOnly ? internal::kReadOnlyFlags : internal::kOpenFlags, h);
  if (rc != SQLITE_OK) {
    base::Error err = internal::dbError(h.get(), rc);
    const bool missing =
        readOnly && (rc & 0xFF) == SQLITE_CANTOPEN && sqlite3_system_errno(h.get()) == ENOENT;
    return missing ? ErrNoDatabase : err;
  }
  if (readOnly) {
    // Opening has read nothing yet: look at the file, then open it as the look says.
    auto found = internal::lookAt(h.get());
    if (!found) return found.error();
    if (!found->parameter.empty()) {
      params->filename = internal::withParameter(params->filename, found->file, found->parameter);
      h.reset();
      rc = internal::openHandle(*params, internal::kReadOnlyFlags, h);
      if (rc != SQLITE_OK) return internal::dbError(h.get(), rc);
    }
    look = std::move(*found);
  }
  sqlite3_extended_result_codes(h.get(), 1);
  if (readOnly && !params->busyTimeoutMs) params->busyTimeoutMs = kReadOnlyBusyTimeoutMs;
  if (readOnly) params->pragmas.clear();
  if (params->busyTimeoutMs) {
    busyTimeout = std::chrono::milliseconds(*params->busyTimeoutMs);
    rc = sqlite3_busy_handler(h.get(), &Conn::busyWait, this);
    if (rc != SQLITE_OK) return internal::dbError(h.get(), rc);
  }
  for (const auto& [pragma, value] : params->pragmas) {
    std::string sql = "PRAGMA " + pragma + "=" + value;
    if (base::Error err = internal::execScript(h.get(), sql, {}, trace); !err.ok()) {
      return base::Wrapf(err, "_pragma %s(%s)", pragma.c_str(), value.c_str());
    }
  }
  db = std::move(h);
  begin = params->begin;
  return {};
}

}  // namespace store
