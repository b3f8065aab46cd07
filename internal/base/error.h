// Error values shared by every package.
//
// An Error is either ok (no error: a default-constructed Error, or base::OK()) or carries a
// text and, when it wraps, a cause. A wrapping error prints "prefix: cause". Sentinel errors
// are single shared values defined with constinit (no code runs before main) and compared by
// identity through base::Is. What kind of failure an error is (an answer's status, retries
// exhausted, an answer that did not decode) is data it carries, an ErrorKind that callers
// compare instead of reading the text.
//
// One convention for failure: `ok()` is true on success, for an Error as for a Result<T>, and
// both types are [[nodiscard]], so an ignored error does not compile (-Werror); write
// `(void)f()` where dropping one is meant, with a comment saying why.
// Errors are immutable and cheap to copy; they may be passed between threads freely.
#pragma once

#include <cstdarg>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// A kind of failure: one constinit value with static storage per kind, defined by the package
// whose errors carry it, and compared by address (two kinds with the same name are still two
// kinds). The name is for diagnostics only; no error text is made from it.
struct ErrorKind {
  const char* name;
};

class [[nodiscard]] Error {
 public:
  constexpr Error() = default;

  // A sentinel: its identity is the address of `text`, which must have static storage.
  struct SentinelText {
    const char* text;
  };
  constexpr explicit Error(SentinelText s) : sentinel_(s.text) {}
  // `kind`, when given, must outlive every copy of the error (a constinit value does).
  static Error New(std::string text, int code = 0, const ErrorKind* kind = nullptr);
  // text = prefix + ": " + cause.Text(); Is() sees the cause through it. The kind is this
  // error's own: the cause keeps its own kind.
  static Error Wrap(std::string prefix, Error cause, const ErrorKind* kind = nullptr);

  // True when this is no error.
  bool ok() const { return node_ == nullptr && sentinel_ == nullptr; }
  // The text; empty when ok().
  std::string_view Text() const;
  // The error this one wraps, or an empty error.
  Error Cause() const;
  // A numeric code carried by this error itself (0 when none), such as SQLite's result code.
  int Code() const;
  // The kind this error itself was made with (not one of the errors it wraps); null when none,
  // and for sentinels and ok().
  const ErrorKind* Kind() const;

  // Identity: the same sentinel, or the same created value.
  bool SameAs(const Error& other) const {
    return sentinel_ == other.sentinel_ && node_ == other.node_;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> causeNode;
    const char* causeSentinel = nullptr;
    int code = 0;
    const ErrorKind* kind = nullptr;
  };
  const char* sentinel_ = nullptr;
  std::shared_ptr<const Node> node_;
};

// No error.
inline Error OK() { return Error(); }

// True when `err` or any error it wraps is `target` itself.
bool Is(const Error& err, const Error& target);

// printf-style formatting into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Vsprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// An error whose text is the formatted message.
[[nodiscard]] Error Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A wrapping error whose prefix is the formatted message: "<prefix>: <cause>".
[[nodiscard]] Error Wrapf(Error cause, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same, as an error of `kind`.
[[nodiscard]] Error Wrapf(const ErrorKind& kind, Error cause, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// A value or the error that kept it from being made. ok() (or the conversion to bool) is
// true when it holds the value.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  bool ok() const { return this->has_value(); }
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace base
