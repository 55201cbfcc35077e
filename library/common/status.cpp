#include "common/status.h"

#include <glib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

// The longest message pushed, in a few pieces; longer ones are cut.
constexpr std::size_t kLongestMessage = 1024;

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
// the stack as several pieces, so that the reason at its end (after a long
// file name) is not lost. A piece broken at a blank keeps one blank at its
// end and a piece broken inside a word (a long path) ends in two, which no
// report shows but which let read_messages() put the message together
// again, never with a blank inside a name. Nothing here takes memory from
// the heap: failures are recorded where memory ran out.
void push_message(const char *fmt, va_list args) {
  // The stack holds 25 messages, and drops the oldest beyond them.
  char buffer[kLongestMessage + 1];
  const int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
  std::size_t length =
      n <= 0 ? 0 : std::min(static_cast<std::size_t>(n), kLongestMessage);
  // A blank at the end would read as a piece to be continued.
  while (length > 0 && buffer[length - 1] == ' ')
    --length;
  buffer[length] = '\0';
  const std::string_view text(buffer, length);
  constexpr std::size_t kWidth = FLEN_ERRMSG - 1;
  std::size_t at = 0;
  while (text.size() - at > kWidth) {
    // The last single blank (after a character that is not one) that ends
    // a piece that fits: the piece then ends in exactly one blank.
    std::size_t blank = kWidth - 1;
    while (blank > kWidth / 2 &&
           (text[at + blank] != ' ' || text[at + blank - 1] == ' '))
      --blank;
    const bool atBlank = text[at + blank] == ' ' && text[at + blank - 1] != ' ';
    const std::size_t take = atBlank ? blank + 1 : kWidth - 2;
    char piece[FLEN_ERRMSG + 2];
    std::memcpy(piece, buffer + at, take);
    std::strcpy(piece + take, atBlank ? "" : "  ");
    fits_write_errmsg(piece);
    at += take;
  }
  if (at < text.size())
    fits_write_errmsg(buffer + at);
}

} // namespace

std::vector<std::string> read_messages() {
  std::vector<std::string> messages;
  std::string message;
  bool continued = false;
  char piece[FLEN_ERRMSG];
  while (fits_read_errmsg(piece) != 0) {
    std::string text = piece;
    if (!continued)
      message.clear();
    const std::size_t length = text.size();
    continued = length > 0 && text[length - 1] == ' ';
    // Two blanks: broken inside a word; one: at that blank, which stays.
    if (length > 1 && text[length - 2] == ' ' && text[length - 1] == ' ')
      text.resize(length - 2);
    // CFITSIO quotes a card it cannot make sense of, whatever the file
    // holds there: a line break or a terminal's control code is a blank.
    for (char &c : text)
      if (static_cast<unsigned char>(c) < ' ' || c == '\x7f')
        c = ' ';
    message += text;
    if (!continued)
      messages.push_back(message);
  }
  if (continued) {
    while (!message.empty() && message.back() == ' ')
      message.pop_back();
    messages.push_back(message);
  }
  return messages;
}

extern "C" char *tolvane_read_messages(void) {
  try {
    std::string text;
    for (const std::string &message : read_messages()) {
      if (!text.empty())
        text += '\n';
      text += message;
    }
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy != nullptr)
      std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

namespace {

// A failure's status and message; the first failure wins.
void vfail(STATUS *pStatus, STATUS code, const char *fmt, va_list args) {
  if (*pStatus != 0)
    return;
  *pStatus = code;
  push_message(fmt, args);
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
  push_message(fmt, args);
  va_end(args);
  add_message("in %s", file.c_str());
}

} // namespace tolvane
