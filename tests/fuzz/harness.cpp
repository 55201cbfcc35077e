/*
 * Gives each input a file that path-based readers can open, and turns any broken promise into a
 * process abort. put() gets its path from scratch(), which calls quiet() first, so the folder is
 * chosen before a path is built from it. A path stays in gFiles for the life of the process, and
 * put() overwrites that file for the next input. The checks report through finding(), which does
 * not return; since abort() skips exit handlers, the scratch files then stay on disk.
 */
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <unistd.h>

// CFITSIO itself, parsing a header with absurd counts, asks for more
// memory than any machine has; in a normal run that allocation fails and
// CFITSIO returns a status, which is what the targets must see here too.
// The library's own allocations stay within what the file holds, far below
// libFuzzer's malloc limit, which still catches any that does not.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace harness {

namespace {

std::string gFolder;
// References to the mapped strings are handed out by scratch(), and std::map keeps them valid when
// later names are added.
std::map<std::string, std::string> gFiles;

void discard_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

void remove_scratch() {
  for (const auto &[name, path] : gFiles)
    unlink(path.c_str());
}

bool writable_folder(const char *path) {
  return path != nullptr && *path != '\0' && access(path, W_OK | X_OK) == 0;
}

// The release function frees only what a table holds, so the copied struct itself needs its own
// std::free.
template <class Table>
void check_list(GList *list, int count, Table *(*dup)(const Table *),
                void (*release)(Table *), const char *kind) {
  if (static_cast<int>(g_list_length(list)) != count)
    finding(kind);
  for (GList *link = list; link != nullptr; link = link->next) {
    Table *copy = dup(static_cast<const Table *>(link->data));
    if (copy == nullptr)
      finding("a copy failed");
    release(copy);
    std::free(copy);
  }
}

} // namespace

void quiet() {
  static bool done = false;
  if (done)
    return;
  done = true;
  oi_hush_errors = 1;
  g_log_set_default_handler(discard_log, nullptr);
  // Only standard output is redirected; finding() writes to standard error and stays visible.
  if (std::freopen("/dev/null", "w", stdout) == nullptr)
    finding("cannot silence standard output");
  const char *folder = std::getenv("TOLVANE_FUZZ_SCRATCH");
  if (!writable_folder(folder))
    folder = writable_folder("/dev/shm") ? "/dev/shm" : std::getenv("TMPDIR");
  // TMPDIR may be unset, and writable_folder() accepts the null pointer, so /tmp is the last
  // resort.
  gFolder = writable_folder(folder) ? folder : "/tmp";
  // Registered after gFiles was constructed, so the handler runs before the map is destroyed.
  std::atexit(remove_scratch);
}

const std::string &scratch(const char *name) {
  quiet();
  auto found = gFiles.find(name);
  // The process id keeps parallel runs apart: process 4321 gets /dev/shm/tolvane-fuzz-4321-in.fits
  // for "in".
  if (found == gFiles.end())
    found = gFiles
                .emplace(name, gFolder + "/tolvane-fuzz-" +
                                   std::to_string(getpid()) + "-" + name +
                                   ".fits")
                .first;
  return found->second;
}

const std::string &put(const char *name, const std::uint8_t *data,
                       std::size_t size) {
  const std::string &path = scratch(name);
  // O_TRUNC matters because the file is reused: a short input must not keep the tail of a longer
  // one.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    finding("cannot write the scratch file");
  // write() may take fewer bytes than asked, so the loop resumes at the offset reached; an empty
  // input leaves an empty file.
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0)
      finding("cannot write the scratch file");
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return path;
}

void finding(const char *what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

bool zeroed(const oi_fits &oi) {
  return oi.numArray == 0 && oi.numWavelength == 0 && oi.numVis == 0 &&
         oi.numVis2 == 0 && oi.numT3 == 0 && oi.targets.ntarget == 0 &&
         oi.targets.targ == nullptr && oi.arrayList == nullptr &&
         oi.wavelengthList == nullptr && oi.visList == nullptr &&
         oi.vis2List == nullptr && oi.t3List == nullptr &&
         oi.arrayHash == nullptr && oi.wavelengthHash == nullptr;
}

void check_container(const oi_fits &oi) {
  oi_target *targets = dup_oi_target(&oi.targets);
  if (targets == nullptr)
    finding("a copy failed");
  free_oi_target(targets);
  std::free(targets);
  check_list(oi.arrayList, oi.numArray, dup_oi_array, free_oi_array,
             "OI_ARRAY count and list differ");
  check_list(oi.wavelengthList, oi.numWavelength, dup_oi_wavelength,
             free_oi_wavelength, "OI_WAVELENGTH count and list differ");
  check_list(oi.visList, oi.numVis, dup_oi_vis, free_oi_vis,
             "OI_VIS count and list differ");
  check_list(oi.vis2List, oi.numVis2, dup_oi_vis2, free_oi_vis2,
             "OI_VIS2 count and list differ");
  check_list(oi.t3List, oi.numT3, dup_oi_t3, free_oi_t3,
             "OI_T3 count and list differ");
  // The summary walks every table's header and every wavelength channel.
  format_oi_fits_summary(&oi);
}

} // namespace harness
