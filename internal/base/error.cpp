/*
 * Builds immutable error chains and formats their text. New and Wrap fill a node before it is
 * shared as const, so copies of an Error share it without copying text. Wrap joins the whole
 * message at once, while the links to the cause stay for Cause and Is to walk by identity.
 */
#include "internal/base/error.h"

#include <cstdio>
#include <utility>

namespace base {

Error Error::New(std::string text, int code, const ErrorKind* kind) {
  Error e;
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->code = code;
  node->kind = kind;
  e.node_ = std::move(node);
  return e;
}

Error Error::Wrap(std::string prefix, Error cause, const ErrorKind* kind) {
  Error e;
  auto node = std::make_shared<Node>();
  node->kind = kind;
  node->text = std::move(prefix);
  node->text += ": ";
  node->text += cause.Text();
  // Moved only after Text() has read it; the sentinel is copied beside it because a cause holds
  // one or the other.
  node->causeNode = std::move(cause.node_);
  node->causeSentinel = cause.sentinel_;
  e.node_ = std::move(node);
  return e;
}

std::string_view Error::Text() const {
  if (sentinel_ != nullptr) return sentinel_;
  if (node_ != nullptr) return node_->text;
  return {};
}

Error Error::Cause() const {
  Error e;
  if (node_ != nullptr) {
    e.node_ = node_->causeNode;
    e.sentinel_ = node_->causeSentinel;
  }
  return e;
}

int Error::Code() const { return node_ != nullptr ? node_->code : 0; }

const ErrorKind* Error::Kind() const { return node_ != nullptr ? node_->kind : nullptr; }

bool Is(const Error& err, const Error& target) {
  // Cause() of the innermost error is ok, which ends the walk; an ok target therefore never
  // matches.
  for (Error e = err; !e.ok(); e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

std::string Vsprintf(const char* fmt, va_list ap) {
  va_list copy;
  // vsnprintf uses up its argument list, so the first pass takes a copy and leaves ap for a
  // second.
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // 255 characters still fit beside the terminator; 256 go to the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Vsprintf(fmt, ap);
  va_end(ap);
  return s;
}

Error Errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Vsprintf(fmt, ap);
  va_end(ap);
  return Error::New(std::move(s));
}

Error Wrapf(Error cause, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Vsprintf(fmt, ap);
  va_end(ap);
  return Error::Wrap(std::move(s), std::move(cause));
}

Error Wrapf(const ErrorKind& kind, Error cause, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Vsprintf(fmt, ap);
  va_end(ap);
  return Error::Wrap(std::move(s), std::move(cause), &kind);
}

}  // namespace base
