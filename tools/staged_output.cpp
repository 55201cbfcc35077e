/*
 * Removes staged files when a signal ends the command, fills a staged file from a string, and
 * words a failed write. The handler is in place only between a CleanupOnSignal's constructor and
 * destructor, so staging belongs within that object's life. stage_text leaves the commit to its
 * caller.
 */
#include "staged_output.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <unistd.h>

#include "messages.h"

namespace tolvane::cli {

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
// One set for the whole process: a second CleanupOnSignal alive at the same time would overwrite
// what the first saved.
struct sigaction gPrevious[kSignalCount];

extern "C" void remove_staged_and_die(int sig) {
  remove_staged_names();
  // Raised again with its default action, the signal, blocked until this
  // handler returns, ends the process the way it would have.
  signal(sig, SIG_DFL);
  raise(sig);
}

} // namespace

CleanupOnSignal::CleanupOnSignal() {
  struct sigaction action {};
  action.sa_handler = remove_staged_and_die;
  sigemptyset(&action.sa_mask);
  // Blocks all four during the handler, so a second signal, say SIGTERM after SIGINT, cannot
  // interrupt the removal.
  for (int sig : kSignals)
    sigaddset(&action.sa_mask, sig);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kSignals[i], nullptr, &gPrevious[i]);
    // A signal ignored by whoever started the command stays ignored
    // (nohup, a shell's background job).
    if (gPrevious[i].sa_handler != SIG_IGN)
      sigaction(kSignals[i], &action, nullptr);
  }
}

CleanupOnSignal::~CleanupOnSignal() {
  for (std::size_t i = 0; i < kSignalCount; ++i)
    sigaction(kSignals[i], &gPrevious[i], nullptr);
}

bool stage_text(StagedFile *pFile, const std::string &path,
                const std::string &text, std::string *pWhy) {
  STATUS status = 0;
  // The mark lets the messages of a failed create be dropped without touching older ones; the
  // reason comes from create_error() instead.
  fits_write_errmark();
  pFile->create(path, true, &status);
  fits_clear_errmark();
  if (status != 0) {
    *pWhy = std::strerror(pFile->create_error());
    return false;
  }
  const char *p = text.data();
  for (std::size_t left = text.size(); left > 0;) {
    const ssize_t put = write(pFile->fd(), p, left);
    if (put < 0 && errno == EINTR)
      continue;
    // A write that takes nothing sets no errno, so it is reported as a full disk rather than
    // retried forever.
    if (put <= 0) {
      *pWhy = std::strerror(put < 0 ? errno : ENOSPC);
      return false;
    }
    p += put;
    left -= static_cast<std::size_t>(put);
  }
  return true;
}

std::string output_failure(int why, STATUS status, const std::string &out,
                           const Names &names) {
  if (why == 0)
    return cfitsio_error(status, out, names);
  std::string text = std::strerror(why);
  if (verbose())
    text += "\n" + cfitsio_error(status, out, names);
  else
    fits_clear_errmsg();
  return text;
}

} // namespace tolvane::cli
