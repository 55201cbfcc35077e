#include "common/status.h"

#include <glib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

int oi_hush_errors = 0;

namespace tolvane {

namespace {
thread_local HeldOutput *tHeld = nullptr;
thread_local int tMarks = 0;
} // namespace

void put_error_mark() {
  fits_write_errmark();
  ++tMarks;
}

void clear_error_mark() {
  fits_clear_errmark();
  --tMarks;
}

int error_marks_left() { return tMarks; }

HeldOutput::HeldOutput() : outer_(tHeld) { tHeld = this; }
HeldOutput::~HeldOutput() { tHeld = outer_; }

namespace {

// fmt and args as a string.
std::string formatted(const char *fmt, va_list args) {
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0)
    std::vsnprintf(&text[0], text.size() + 1, fmt, again);
  va_end(again);
  return text;
}

} // namespace

void Said::replay() const {
  for (const Piece &p : pieces) {
    if (p.warning)
      g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", p.text.c_str());
    else
      std::fputs(p.text.c_str(), stdout);
  }
}

void print_out(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (tHeld == nullptr)
    std::vprintf(fmt, args);
  else
    tHeld->said.pieces.push_back({false, formatted(fmt, args)});
  va_end(args);
}

void log_warning(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (tHeld == nullptr)
    g_logv(nullptr, G_LOG_LEVEL_WARNING, fmt, args);
  else
    tHeld->said.pieces.push_back({true, formatted(fmt, args)});
  va_end(args);
}

void report_error(const char *name, STATUS status) {
  if (oi_hush_errors || tHeld != nullptr)
    return;
  std::fprintf(stderr, "CFITSIO error in %s:\n", name);
  fits_report_error(stderr, status);
}

namespace {

// CFITSIO keeps at most 80 characters of a message: a longer one goes on
// the stack as several, broken at blanks where it can be, so that the
// reason at its end (after a long file name) is not lost.
thread_local Failure tFailure;

// Pushes the message; copies it whole into *pKept (of kKept bytes) when
// given.
constexpr std::size_t kKept = sizeof(Failure::reason);
void push_message(const char *fmt, va_list args, char *pKept = nullptr) {
  char text[4 * FLEN_ERRMSG];
  std::vsnprintf(text, sizeof text, fmt, args);
  if (pKept != nullptr)
    g_strlcpy(pKept, text, kKept);
  constexpr std::size_t kWidth = FLEN_ERRMSG - 1;
  std::size_t at = 0, length = std::strlen(text);
  while (at < length) {
    std::size_t n = std::min(kWidth, length - at);
    if (at + n < length) {
      std::size_t blank = n;
      while (blank > kWidth / 2 && text[at + blank] != ' ')
        --blank;
      if (text[at + blank] == ' ')
        n = blank;
    }
    char message[FLEN_ERRMSG];
    std::memcpy(message, text + at, n);
    message[n] = '\0';
    fits_write_errmsg(message);
    at += n;
    while (at < length && text[at] == ' ')
      ++at;
  }
}

// A failure's status and message; the first failure wins.
void vfail(STATUS *pStatus, STATUS code, const char *fmt, va_list args) {
  if (*pStatus != 0)
    return;
  *pStatus = code;
  const bool first = tFailure.status == 0;
  push_message(fmt, args, first ? tFailure.reason : nullptr);
  if (first)
    tFailure.status = code;
}

} // namespace

void fail(STATUS *pStatus, STATUS code, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vfail(pStatus, code, fmt, args);
  va_end(args);
}

void add_message(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  push_message(fmt, args);
  va_end(args);
}

void fail_in(const std::string &file, STATUS *pStatus, STATUS code,
             const char *fmt, ...) {
  if (*pStatus != 0)
    return;
  va_list args;
  va_start(args, fmt);
  vfail(pStatus, code, fmt, args);
  va_end(args);
  add_message("in %s", file.c_str());
}

void add_message_in(const std::string &file, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  push_message(fmt, args,
               tFailure.context[0] == '\0' ? tFailure.context : nullptr);
  va_end(args);
  add_message("in %s", file.c_str());
}

const Failure &first_failure() { return tFailure; }

void forget_failure() { tFailure = Failure(); }

} // namespace tolvane
