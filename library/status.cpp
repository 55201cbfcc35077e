#include "status.h"

#include <cstdarg>
#include <cstdio>

int oi_hush_errors = 0;

namespace tolvane {

void report_error(const char *name, STATUS status) {
  if (oi_hush_errors)
    return;
  std::fprintf(stderr, "CFITSIO error in %s:\n", name);
  fits_report_error(stderr, status);
}

void fail(STATUS *pStatus, STATUS code, const char *fmt, ...) {
  if (*pStatus != 0)
    return;
  *pStatus = code;
  char message[FLEN_ERRMSG];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
  fits_write_errmsg(message);
}

void add_message(const char *fmt, ...) {
  char message[FLEN_ERRMSG];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
  fits_write_errmsg(message);
}

} // namespace tolvane
