#pragma once

#include <glib.h>

#include <stdexcept>
#include <string>

namespace lumora::runtime {

// Thrown into a coroutine whose operation was cancelled through its GCancellable.
class CancelledError : public std::runtime_error {
 public:
  CancelledError() : std::runtime_error("Operation was cancelled") {}
};

// Thrown when an operation ran past its time limit.
class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(const std::string& what) : std::runtime_error(what) {}
};

// A GError turned into an exception; keeps domain and code for callers that branch on them.
class GioError : public std::runtime_error {
 public:
  GioError(GQuark domain, int code, const std::string& message)
      : std::runtime_error(message), domain_(domain), code_(code) {}
  GQuark domain() const { return domain_; }
  int code() const { return code_; }
  bool matches(GQuark domain, int code) const { return domain_ == domain && code_ == code; }

 private:
  GQuark domain_;
  int code_;
};

// Throws std::system_error for an errno value, with what failed as its text.
[[noreturn]] void throwErrno(int error, const std::string& what);

// Consumes the error: throws CancelledError for G_IO_ERROR_CANCELLED, GioError otherwise.
[[noreturn]] void throwGError(GError* error);

// Throws when the GError out-parameter was set; frees it either way.
inline void checkGError(GError* error) {
  if (error != nullptr) throwGError(error);
}

}  // namespace lumora::runtime
