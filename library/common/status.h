// Status and error-report helpers shared by the file-level functions.
#ifndef TOLVANE_STATUS_H
#define TOLVANE_STATUS_H

#include <new>
#include <string>
#include <vector>

#include "exchange.h"

namespace tolvane {

// Writes "CFITSIO error in <name>:" and CFITSIO's error stack to standard
// error, unless oi_hush_errors is set. When hushed, the stack is left for the
// caller to read with fits_read_errmsg().
void report_error(const char *name, STATUS status);

// Sets *pStatus to code (unless it already holds an error) and pushes a
// printf-style message onto CFITSIO's error stack, so that the report shows
// why the library refused the file.
void fail(STATUS *pStatus, STATUS code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Pushes a printf-style message onto CFITSIO's error stack, leaving the
// status as it is: context for a failure already reported. CFITSIO holds
// 80 characters a message; a longer one goes on as pieces broken at
// blanks, or inside a word too long for one, each marked by blanks at its
// end (invisible in a report) that read_messages() understands.
void add_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Takes every message off CFITSIO's stack, oldest first, with the pieces
// of a long one (see add_message) put together again: whole paths and
// names, never broken; a control character within one (CFITSIO quotes the
// cards it cannot read as the file holds them) is a blank.
std::vector<std::string> read_messages();

// read_messages() for the Python module's wrapper, which is C: the
// messages in one string that the caller frees, separated by newlines;
// null when memory runs out.
extern "C" char *tolvane_read_messages(void);

// fail() and add_message() followed by a message "in FILE", so that a
// message naming the reason comes first, whole, however long the name.
void fail_in(const std::string &file, STATUS *pStatus, STATUS code,
             const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void add_message_in(const std::string &file, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// What the library prints on standard output (a table's revision warning)
// and logs as GLib warnings, in the order said.
struct Said {
  struct Piece {
    bool warning; // a GLib warning, else printed text
    std::string text;
  };
  std::vector<Piece> pieces;
  // Says it all again, in order, on the calling thread.
  void replay() const;
};

// What the library says (see Said), and its error reports, held back on
// the thread that holds one of these: a worker reading an input ahead of
// the thread that merges it. What was said is given to that thread, which
// says it when it takes the input, in input order; error reports are
// dropped, as a worker that fails hands back nothing and its input is
// read again alone.
class HeldOutput {
public:
  HeldOutput();
  ~HeldOutput();
  HeldOutput(const HeldOutput &) = delete;
  HeldOutput &operator=(const HeldOutput &) = delete;

  // What was said on this thread while the object lived.
  Said said;

private:
  HeldOutput *outer_;
};

// CFITSIO's error marks, put and cleared through these so that a thread
// knows how many of its own it left on the stack all threads share: a read
// that fails leaves its mark, with its messages above it, for its caller.
void put_error_mark();
void clear_error_mark();
// The marks the calling thread put and did not clear.
int error_marks_left();

// Keeps the messages pushed while it lives off CFITSIO's stack, through a
// counted mark. One mark serves a whole header rather than one per card:
// the stack is shared by all threads, and each mark and clearing takes
// CFITSIO's global lock.
class ErrorMark {
public:
  ErrorMark() { put_error_mark(); }
  ~ErrorMark() { clear(); }
  ErrorMark(const ErrorMark &) = delete;
  ErrorMark &operator=(const ErrorMark &) = delete;
  // Clears now, before a message of the caller's own.
  void clear() {
    if (!cleared_)
      clear_error_mark();
    cleared_ = true;
  }

private:
  bool cleared_ = false;
};

// printf onto standard output, or into the calling thread's HeldOutput.
void print_out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A GLib warning of the default domain, or one held as print_out holds.
void log_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));


// Gives the error report of an exported file-level function when it returns
// with a non-zero status; dismiss() for the silent END_OF_FILE of a scan.
class ReportOnExit {
public:
  ReportOnExit(const char *name, STATUS *pStatus)
      : name_(name), pStatus_(pStatus) {}
  ReportOnExit(const ReportOnExit &) = delete;
  ReportOnExit &operator=(const ReportOnExit &) = delete;
  ~ReportOnExit() {
    if (!dismissed_ && *pStatus_ != 0)
      report_error(name_, *pStatus_);
  }
  void dismiss() { dismissed_ = true; }

private:
  const char *name_;
  STATUS *pStatus_;
  bool dismissed_ = false;
};

// Runs body and turns an exhausted heap into MEMORY_ALLOCATION, so that no
// C++ exception ever crosses the C interface.
template <class Body> void guarded(STATUS *pStatus, Body &&body) {
  try {
    body();
  } catch (const std::bad_alloc &) {
    fail(pStatus, MEMORY_ALLOCATION, "out of memory");
  }
}

} // namespace tolvane

#endif
