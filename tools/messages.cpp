/*
 * Puts the program's messages on stderr behind "tolvane: ", wiping the progress line first so that
 * the two do not mix. While a WarningCatcher lives, text printed to stdout and GLib warnings go
 * into a Warnings object, which counts repeats; WarningsByFile sorts warnings by the file they
 * concern and shortens long groups. Both are printed later through error(). cfitsio_error() turns
 * CFITSIO's message stack into one reason in the user's file names. The quiet flag must be set
 * before progress::enable(), which reads it once.
 */
#include "messages.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <getopt.h>
#include <glib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/status.h"
#include "fits/buffered_output.h"

namespace tolvane::cli {

namespace {

bool gQuiet = false;
bool gVerbose = false;

// Formats twice: the first pass only measures, on a copy because vsnprintf uses up its va_list.
// For "%d" with 42, n is 2, three bytes are written with the terminator, and the resize drops it.
// A failed or empty format gives an empty string.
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

// Later lines of a message are indented: "a\nb" prints as "tolvane: a", then "  b".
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

// Each line of the synopsis is printed on its own, the first after "usage: " and the rest after
// seven spaces, which line up with it.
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

// Prints even when quiet is set, so callers with mere warnings or notices must test quiet()
// themselves. It does not exit.
void error(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  print_message(vformat(fmt, args));
  va_end(args);
}

// Returns kExitUsage so that a caller can return the call itself. The command named "tolvane" is
// the program, whose name must not be printed twice.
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

// c is what getopt returned, ':' for a missing argument. For an unknown long option optopt holds
// no printable character, so the word just scanned, argv[optind - 1], is quoted instead.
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
// True while a progress line stands on the terminal, so that clear() writes no escape codes
// otherwise.
bool shown = false;
} // namespace

// Takes the quiet flag as it is now; a later set_quiet() does not turn progress off.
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
  // At 80 columns, a text of 80 or more is cut to 79, which leaves the last column free.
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
  // given_ keeps every warning in order, while items_ keeps each distinct text once with its
  // count. Adding a, b, a gives three entries in given_ and (a, 2), (b, 1) in items_; index_ maps
  // a text to its place there.
  given_.push_back(text);
  const auto found = index_.emplace(text, items_.size());
  if (found.second)
    items_.emplace_back(text, 1);
  else
    ++items_[found.first->second].second;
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

// Files a warning under its subject, in order of first appearance. A group can span several files:
// once kShownOfAGroup of its warnings are filed, further ones are only counted, and last stays at
// the final one shown.
void WarningsByFile::add(const std::string &subject, const std::string &text,
                         const std::string &group, const std::string &about) {
  if (!group.empty()) {
    const auto found = groupIndex_.emplace(group, groups_.size());
    if (found.second)
      groups_.emplace_back();
    Group &g = groups_[found.first->second];
    if (++g.count > kShownOfAGroup)
      return;
    g.about = about;
    g.last = key(subject, text);
  }
  const auto found = fileIndex_.emplace(subject, files_.size());
  if (found.second)
    files_.emplace_back(subject, Warnings());
  files_[found.first->second].second.add(text);
}

void WarningsByFile::print() const {
  if (gQuiet)
    return;
  // The groups with more than were shown, by their last shown warning.
  std::unordered_multimap<std::string, const Group *> more;
  // A multimap, since two groups may end on the same subject and text; each then gets its own
  // "more like it" line after that warning.
  for (const Group &g : groups_)
    if (g.count > kShownOfAGroup)
      more.emplace(g.last, &g);
  for (const auto &[subject, warnings] : files_)
    for (const auto &[text, times] : warnings.items()) {
      if (times == 1)
        error("%s: %s", subject.c_str(), text.c_str());
      else
        error("%s: %s (%d times)", subject.c_str(), text.c_str(), times);
      const auto range = more.equal_range(key(subject, text));
      for (auto it = range.first; it != range.second; ++it)
        error("%s: warning: and %d more like it about %s", subject.c_str(),
              it->second->count - kShownOfAGroup, it->second->about.c_str());
    }
}

namespace {

// The innermost living catcher, or null when there is none.
WarningCatcher *gCatching = nullptr;

void on_glib_warning(const gchar *, GLogLevelFlags, const gchar *message,
                     gpointer) {
  const std::string text = std::string("warning: ") + message;
  if (gCatching != nullptr)
    gCatching->add_glib(text);
  else if (!gQuiet)
    error("%s", text.c_str());
}

// A temporary file stands in where memfd_create fails. Its descriptor is duplicated because fclose
// closes the original. The result is negative if both ways fail.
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
  // A static local, so the handler is installed once, with the first catcher, and stays;
  // on_glib_warning finds the current catcher through gCatching.
  static const guint handler = g_log_set_handler(
      nullptr,
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL |
                                  G_LOG_FLAG_RECURSION),
      on_glib_warning, nullptr);
  (void)handler;
  // The destructor puts pOuter_ back, so nested catchers must end in the reverse order of their
  // creation.
  gCatching = this;
  // Sends text already buffered to the real stdout; otherwise it would land in the capture and be
  // taken for warnings.
  std::fflush(stdout);
  savedStdout_ = dup(STDOUT_FILENO);
  if (savedStdout_ < 0)
    return; // no standard output to protect
  capture_ = make_capture_file();
  // If the capture cannot be set up, both descriptors go back to -1: stdout is left alone, and
  // GLib warnings are still caught.
  if (capture_ < 0 || dup2(capture_, STDOUT_FILENO) < 0) {
    if (capture_ >= 0)
      close(capture_);
    close(savedStdout_);
    capture_ = savedStdout_ = -1;
  }
}

void WarningCatcher::add_glib(const std::string &text) {
  // Lines printed before this warning are taken in first, which keeps the order in which they were
  // given.
  drain();
  pWarnings_->add(text);
}

void WarningCatcher::drain() {
  if (capture_ < 0)
    return;
  std::fflush(stdout);
  char buffer[4096];
  for (;;) {
    // pread with an offset of its own, because capture_ and stdout share one file position: a
    // plain read would start where the writer stopped, and seeking back would make it overwrite
    // text.
    const ssize_t n = pread(capture_, buffer, sizeof buffer, read_);
    if (n <= 0)
      break;
    partial_.append(buffer, static_cast<std::size_t>(n));
    read_ += n;
  }
  // Only whole lines are added, and blank ones are skipped; the rest waits in partial_. From
  // "a\n\nb", "a" is added and "b" kept.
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
  // Must come before stdout is restored, as drain() flushes stdio's buffer into the capture. A
  // last line without a newline is then added too.
  drain();
  if (!partial_.empty())
    pWarnings_->add(partial_);
  dup2(savedStdout_, STDOUT_FILENO);
  close(savedStdout_);
  close(capture_);
}

void set_verbose(bool verbose) { gVerbose = verbose; }
bool verbose() { return gVerbose; }

// As a name in Names, it matches /proc/self/fd/ followed by whatever digits come next.
const char kAnyDescriptor[] = "/proc/self/fd/N";

namespace {

// text with every name CFITSIO was given as the user knows it.
std::string renamed(std::string text, const Names &names) {
  for (const auto &[given, shown] : names) {
    const bool anyDescriptor = given == kAnyDescriptor;
    const std::string &find = anyDescriptor ? "/proc/self/fd/" : given;
    // An empty name would match everywhere. The pair of "" and OUT is there only to put OUT first,
    // for the buffered name below.
    if (find.empty())
      continue;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t at = text.find(find);
    while (at != std::string::npos) {
      std::size_t end = at + find.size();
      if (anyDescriptor) {
        while (end < text.size() && digit(text[end]))
          ++end;
      } else if (end < text.size() && digit(text[end]) &&
                 digit(find.back())) {
        // A mention is the whole name: /proc/self/fd/1 is not mentioned
        // in /proc/self/fd/13.
        at = text.find(find, end);
        continue;
      }
      text.replace(at, end - at, shown);
      // Resumes after the inserted name, so one that itself contains the searched text is not
      // replaced again.
      at = text.find(find, at + shown.size());
    }
  }
  // The file written through large buffers goes by a name of its own; it
  // is the first of names, where a file is written.
  const std::string buffered = kBufferedFitsPrefix;
  const std::string out = names.empty() ? std::string() : names[0].second;
  for (std::size_t at = text.find(buffered);
       at != std::string::npos && !out.empty();
       at = text.find(buffered, at + out.size())) {
    std::size_t end = at + buffered.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
      ++end;
    text.replace(at, end - at, out);
  }
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
}

// CFITSIO's own messages speak of its routines ("ffopen could not ...",
// "(ffmahd)") or announce a name on the next line ("... from file:"): what
// it did, not what is wrong with the file in the user's terms.
bool cfitsio_internal(const std::string &line) {
  if (!line.empty() && line.back() == ':')
    return true;
  // Looks for a word of 4 to 8 characters, "ff" and then lowercase letters: "ffopen" matches, but
  // "off" does not, since a letter stands before its "ff".
  for (std::size_t at = line.find("ff"); at != std::string::npos;
       at = line.find("ff", at + 2)) {
    if (at > 0 && std::isalnum(static_cast<unsigned char>(line[at - 1])))
      continue;
    std::size_t end = at + 2;
    while (end < line.size() && std::islower(static_cast<unsigned char>(line[end])))
      ++end;
    if (end - at >= 4 && end - at <= 8 &&
        (end == line.size() ||
         !std::isalnum(static_cast<unsigned char>(line[end]))))
      return true;
  }
  return false;
}

} // namespace

// Gives the reason and then the CFITSIO code on a second line, or, with no usable reason, one line
// such as "could not open the named file (CFITSIO status 104)". Verbose mode appends the whole
// renamed stack.
std::string cfitsio_error(STATUS status, const std::string &subject,
                          const Names &names) {
  char text[FLEN_STATUS] = "";
  fits_get_errstatus(status, text);
  const std::string code =
      "CFITSIO status " + std::to_string(status) + ": " + text;
  // A failing write leaves the same messages for every buffer it could not
  // flush: each is shown once.
  std::vector<std::string> stack;
  for (const std::string &message : read_messages()) {
    const std::string line = renamed(message, names);
    if (!line.empty() &&
        std::find(stack.begin(), stack.end(), line) == stack.end())
      stack.push_back(line);
  }
  // The library's reason comes after CFITSIO's own messages, and is often
  // followed by one that only names the file, which the subject does.
  std::string why;
  // Searches from the newest message back, passing over those that only name the subject or speak
  // of CFITSIO's routines, and stops at the first that is left.
  for (auto it = stack.rbegin(); it != stack.rend() && why.empty(); ++it)
    if (*it != subject && *it != "in " + subject && !cfitsio_internal(*it))
      why = *it;
  std::string out = why.empty() ? std::string(text) + " (CFITSIO status " +
                                      std::to_string(status) + ")"
                                : why + "\n" + code;
  if (gVerbose)
    for (const std::string &line : stack)
      out += "\n" + line;
  return out;
}

std::string cfitsio_error(STATUS status, const std::string &given,
                          const std::string &shown) {
  return cfitsio_error(status, shown, Names{{given, shown}});
}

} // namespace tolvane::cli
