// What the subcommands of the tolvane command share besides their messages
// (messages.h): files opened as the plain paths they name, and numbers
// parsed from the command line.
#ifndef TOLVANE_TOOLS_CLI_H
#define TOLVANE_TOOLS_CLI_H

#include <functional>
#include <string>

#include "fits/file_witness.h"
#include "messages.h"
#include "oifile.h"

namespace tolvane::cli {

// A file opened for reading as the plain path it names, which CFITSIO
// reaches as /proc/self/fd/N: nothing of the path is taken as CFITSIO's
// extended file-name syntax. Closed when the object goes.
class PlainFile {
public:
  PlainFile() = default;
  ~PlainFile();
  PlainFile(const PlainFile &) = delete;
  PlainFile &operator=(const PlainFile &) = delete;
  PlainFile(PlainFile &&other) noexcept;

  // False with *pError set (the file's name not included) when path cannot
  // be opened, is a folder, or cannot be reached through /proc.
  bool open(const std::string &path, std::string *pError);
  // The name to give CFITSIO.
  const std::string &cfitsio_name() const { return name_; }
  // Empty while the file open and the file at path are the one opened,
  // unchanged; else how it changed since (see FileWitness).
  std::string change(const std::string &path) const {
    return witness_.change(fd_, path);
  }

private:
  int fd_ = -1;
  std::string name_;
  FileWitness witness_;
};

// Opens path into *pFile and calls use with the name CFITSIO knows it by
// and a status, catching the library's warnings into *pWarnings. Returns
// false with *pError set (the file's name not included) when path cannot
// be opened or use leaves a non-zero status; CFITSIO's messages then name
// the file as path.
bool use_file(const std::string &path, PlainFile *pFile, Warnings *pWarnings,
              std::string *pError,
              const std::function<void(const char *, STATUS *)> &use);

// As use_file, for a file already opened into file.
bool use_open_file(const std::string &path, const PlainFile &file,
                   Warnings *pWarnings, std::string *pError,
                   const std::function<void(const char *, STATUS *)> &use);

// Reads the OIFITS file at path into *pOi, opening path as the file it
// names: nothing of it is taken as CFITSIO's extended file-name syntax.
// Returns false with *pError set (the file's name not included) when the
// file cannot be opened or read; *pOi is then empty. The library's
// warnings go to *pWarnings.
bool read_file(const std::string &path, oi_fits *pOi, Warnings *pWarnings,
               std::string *pError);

// Parses a whole argument as a finite number.
bool parse_number(const char *text, double *pValue);

} // namespace tolvane::cli

#endif
