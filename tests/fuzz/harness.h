// What the fuzz targets share: a quiet process and a scratch file for the
// bytes of each input.
//
// read_oi_fits takes a file name, so each input is written to a file of
// its own, on a memory file system when there is one. Warnings and error
// reports are silenced: they are the library's answer to bad input, and
// printing thousands of them a second would only slow the search.
#ifndef TOLVANE_FUZZ_HARNESS_H
#define TOLVANE_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "tolvane.h"

namespace harness {

// Silences the library and picks the scratch folder; once per process.
void quiet();

// The path of scratch file `name` of this process (made on first use and
// removed at exit).
const std::string &scratch(const char *name);

// Writes size bytes to scratch file `name` and returns its path.
const std::string &put(const char *name, const std::uint8_t *data,
                       std::size_t size);

// Aborts with a message on standard error: a finding.
[[noreturn]] void finding(const char *what);

// Whether the container is what a failed read leaves: no tables, no
// indexes, all counts zero.
bool zeroed(const oi_fits &oi);

// Checks what a successful read or merge promises of a container: counts
// that match the lists, and tables whose arrays hold what their counts say
// (each is deep-copied, so a short array shows as an overrun).
void check_container(const oi_fits &oi);

} // namespace harness

#endif
