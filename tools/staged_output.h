// The command's side of writing files that appear whole or not at all (the
// files themselves are the library's StagedFile): what a signal that stops
// the command leaves, and the text files it writes beside OUT.
#ifndef TOLVANE_TOOLS_STAGED_OUTPUT_H
#define TOLVANE_TOOLS_STAGED_OUTPUT_H

#include <string>

#include "fits/staged_file.h"
#include "messages.h"

namespace tolvane::cli {

// While alive, SIGINT, SIGTERM, SIGHUP and SIGPIPE remove every file being
// staged that has a name, then end the command as the signal would have
// (exit status 128 + the signal). Files staged without a name need nothing:
// the kernel frees them with the process.
class CleanupOnSignal {
public:
  CleanupOnSignal();
  ~CleanupOnSignal();
  CleanupOnSignal(const CleanupOnSignal &) = delete;
  CleanupOnSignal &operator=(const CleanupOnSignal &) = delete;
};

// Makes text a staged file for path (replacing what is there), to be
// committed once the merge's output is; false with *pWhy.
bool stage_text(StagedFile *pFile, const std::string &path,
                const std::string &text, std::string *pWhy);

// What a failed write or commit of out says: the system's reason (errno
// why) when there is one, in one line (CFITSIO's report after it with -v),
// else CFITSIO's report, with names as cfitsio_error takes them.
std::string output_failure(int why, STATUS status, const std::string &out,
                           const Names &names);

} // namespace tolvane::cli

#endif
