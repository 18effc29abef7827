/*
 * Turns errno values and GError objects into C++ exceptions.
 */
#include "runtime/errors.h"

#include <gio/gio.h>

#include <system_error>

#include "runtime/glib_ptr.h"

namespace lumora::runtime {

void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void throwGError(GError* error) {
  // Frees the error as the exception leaves, after its message has been copied. The error must not
  // be null.
  GErrorPtr owned(error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) throw CancelledError();
  throw GioError(error->domain, error->code, error->message != nullptr ? error->message : "");
}

}  // namespace lumora::runtime
