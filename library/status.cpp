/*
 * Keeps a failure's status code and its formatted text together: the text goes onto CFITSIO's
 * message stack, which fits_report_error later prints and empties along with the status.
 */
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

namespace {

void push_message(const char *fmt, va_list args) {
  char message[FLEN_ERRMSG];
  std::vsnprintf(message, sizeof message, fmt, args);
  fits_write_errmsg(message);
}

} // namespace

void fail(STATUS *pStatus, STATUS code, const char *fmt, ...) {
  // The first failure wins; a later one changes neither the code nor the messages.
  if (*pStatus != 0)
    return;
  *pStatus = code;
  va_list args;
  va_start(args, fmt);
  push_message(fmt, args);
  va_end(args);
}

void add_message(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  push_message(fmt, args);
  va_end(args);
}

} // namespace tolvane
