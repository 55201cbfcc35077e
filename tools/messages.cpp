#include "messages.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <getopt.h>
#include <glib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fits/buffered_output.h"

namespace tolvane::cli {

namespace {

bool gQuiet = false;

std::string vformat(const char *fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0)
    return std::string();
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), fmt, args);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

void print_message(const std::string &text) {
  progress::clear();
  std::string out = "tolvane: ";
  for (char c : text) {
    out += c;
    if (c == '\n')
      out += "  ";
  }
  out += '\n';
  std::fputs(out.c_str(), stderr);
}

void print_usage(std::FILE *stream, const Command &cmd) {
  const char *line = cmd.synopsis;
  const char *lead = "usage: ";
  while (*line != '\0') {
    const char *end = std::strchr(line, '\n');
    const std::size_t len = end ? end - line : std::strlen(line);
    std::fprintf(stream, "%s%.*s\n", lead, static_cast<int>(len), line);
    lead = "       ";
    line += len + (end ? 1 : 0);
  }
}

} // namespace

void error(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  print_message(vformat(fmt, args));
  va_end(args);
}

int usage_error(const Command &cmd, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = vformat(fmt, args);
  va_end(args);
  progress::clear();
  if (std::strcmp(cmd.name, "tolvane") == 0)
    std::fprintf(stderr, "tolvane: %s\n", text.c_str());
  else
    std::fprintf(stderr, "tolvane %s: %s\n", cmd.name, text.c_str());
  print_usage(stderr, cmd);
  if (std::strcmp(cmd.name, "tolvane") == 0)
    std::fprintf(stderr, "Try 'tolvane --help' for more information.\n");
  else
    std::fprintf(stderr, "Try 'tolvane %s --help' for more information.\n",
                 cmd.name);
  return kExitUsage;
}

int option_error(const Command &cmd, int c, char **argv) {
  if (c == ':')
    return usage_error(cmd, "option '%s' needs an argument", argv[optind - 1]);
  if (optopt > ' ' && optopt < 127)
    return usage_error(cmd, "unknown option '-%c'", optopt);
  return usage_error(cmd, "unknown option '%s'", argv[optind - 1]);
}

int print_help(const Command &cmd) {
  print_usage(stdout, cmd);
  std::fputs(cmd.help, stdout);
  return kExitOk;
}

void set_quiet(bool quiet) { gQuiet = quiet; }
bool quiet() { return gQuiet; }

// --------------------------------------------------------------------------
// Progress
// --------------------------------------------------------------------------

namespace progress {

namespace {
bool on = false;
bool shown = false;
} // namespace

void enable() { on = !gQuiet && isatty(STDERR_FILENO); }
bool enabled() { return on; }

void show(const char *fmt, ...) {
  if (!on)
    return;
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  // A line wider than the terminal would wrap, and the carriage return
  // would then no longer rewrite all of it.
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
      text.size() >= size.ws_col)
    text.resize(size.ws_col - 1);
  std::fprintf(stderr, "\r\033[K%s", text.c_str());
  std::fflush(stderr);
  shown = true;
}

void clear() {
  if (!shown)
    return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown = false;
}

} // namespace progress

// --------------------------------------------------------------------------
// Warnings
// --------------------------------------------------------------------------

void Warnings::add(const std::string &text) {
  given_.push_back(text);
  for (auto &item : items_)
    if (item.first == text) {
      ++item.second;
      return;
    }
  items_.emplace_back(text, 1);
}

void Warnings::print(const std::string &subject) const {
  if (gQuiet)
    return;
  for (const auto &item : items_) {
    if (item.second == 1)
      error("%s: %s", subject.c_str(), item.first.c_str());
    else
      error("%s: %s (%d times)", subject.c_str(), item.first.c_str(),
            item.second);
  }
}

namespace {

WarningCatcher *gCatching = nullptr;

void on_glib_warning(const gchar *, GLogLevelFlags, const gchar *message,
                     gpointer) {
  const std::string text = std::string("warning: ") + message;
  if (gCatching != nullptr)
    gCatching->add_glib(text);
  else if (!gQuiet)
    error("%s", text.c_str());
}

int make_capture_file() {
  int fd = memfd_create("tolvane-stdout", MFD_CLOEXEC);
  if (fd >= 0)
    return fd;
  if (std::FILE *file = std::tmpfile()) {
    fd = dup(fileno(file));
    std::fclose(file);
  }
  return fd;
}

} // namespace

WarningCatcher::WarningCatcher(Warnings *pWarnings)
    : pWarnings_(pWarnings), pOuter_(gCatching) {
  static const guint handler = g_log_set_handler(
      nullptr,
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL |
                                  G_LOG_FLAG_RECURSION),
      on_glib_warning, nullptr);
  (void)handler;
  gCatching = this;
  std::fflush(stdout);
  savedStdout_ = dup(STDOUT_FILENO);
  if (savedStdout_ < 0)
    return; // no standard output to protect
  capture_ = make_capture_file();
  if (capture_ < 0 || dup2(capture_, STDOUT_FILENO) < 0) {
    if (capture_ >= 0)
      close(capture_);
    close(savedStdout_);
    capture_ = savedStdout_ = -1;
  }
}

void WarningCatcher::add_glib(const std::string &text) {
  drain();
  pWarnings_->add(text);
}

void WarningCatcher::drain() {
  if (capture_ < 0)
    return;
  std::fflush(stdout);
  char buffer[4096];
  for (;;) {
    const ssize_t n = pread(capture_, buffer, sizeof buffer, read_);
    if (n <= 0)
      break;
    partial_.append(buffer, static_cast<std::size_t>(n));
    read_ += n;
  }
  std::size_t start = 0;
  for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos;
       start = end + 1)
    if (end > start)
      pWarnings_->add(partial_.substr(start, end - start));
  partial_.erase(0, start);
}

WarningCatcher::~WarningCatcher() {
  gCatching = pOuter_;
  if (savedStdout_ < 0)
    return;
  drain();
  if (!partial_.empty())
    pWarnings_->add(partial_);
  dup2(savedStdout_, STDOUT_FILENO);
  close(savedStdout_);
  close(capture_);
}

std::string replace_name(std::string text, const std::string &given,
                         const std::string &shown) {
  if (given.empty())
    return text;
  for (std::size_t at = text.find(given); at != std::string::npos;) {
    const std::size_t end = at + given.size();
    if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      at = text.find(given, end);
      continue;
    }
    text.replace(at, given.size(), shown);
    at = text.find(given, at + shown.size());
  }
  return text;
}

std::string cfitsio_error(STATUS status, const std::string &given,
                          const std::string &shown) {
  char text[FLEN_STATUS] = "";
  fits_get_errstatus(status, text);
  std::string out =
      std::string(text) + " (CFITSIO status " + std::to_string(status) + ")";
  // A failing write leaves the same messages for every buffer it could not
  // flush: each is shown once.
  std::vector<std::string> seen;
  char message[FLEN_ERRMSG];
  while (fits_read_errmsg(message) != 0) {
    std::string line = message;
    line = replace_name(line, given, shown);
    // The file written through large buffers goes by a name of its own.
    const std::string buffered = kBufferedFitsPrefix;
    for (std::size_t at = line.find(buffered); at != std::string::npos;
         at = line.find(buffered, at + shown.size())) {
      std::size_t end = at + buffered.size();
      while (end < line.size() && line[end] >= '0' && line[end] <= '9')
        ++end;
      line.replace(at, end - at, shown);
    }
    while (!line.empty() && line.back() == ' ')
      line.pop_back();
    if (line.empty() || std::find(seen.begin(), seen.end(), line) != seen.end())
      continue;
    seen.push_back(line);
    out += "\n" + line;
  }
  return out;
}

} // namespace tolvane::cli
