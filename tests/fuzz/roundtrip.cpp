// Arbitrary bytes read as an OIFITS file, the dataset merged with itself and
// the merge written back and read again. The merge of a dataset with itself
// holds every data table twice and no OI_ARRAY; a file the writer completes
// without error must read back with the tables it was given.
//
// The same bytes also go through the lossless merge of the file with
// itself: when it succeeds, its output must open, with one OI_TARGET and
// every data table of the input twice.
#include <cstdio>
#include <cstdlib>

#include "fits/file_model.h"
#include "harness.h"
#include "filemerge.h"

namespace {

void same_counts(const oi_fits &written, const oi_fits &read) {
  if (written.targets.ntarget != read.targets.ntarget ||
      written.numArray != read.numArray ||
      written.numWavelength != read.numWavelength ||
      written.numVis != read.numVis || written.numVis2 != read.numVis2 ||
      written.numT3 != read.numT3)
    harness::finding("a written file reads back with other tables");
}

void merged_twice(const oi_fits &input, const oi_fits &merged) {
  if (merged.numArray != 0 || merged.numVis != 2 * input.numVis ||
      merged.numVis2 != 2 * input.numVis2 || merged.numT3 != 2 * input.numT3 ||
      merged.numWavelength > input.numWavelength ||
      merged.targets.ntarget > input.targets.ntarget)
    harness::finding("the merge of a dataset with itself has other tables");
}

std::size_t count_kind(const tolvane::file::InputFile &f, bool data) {
  std::size_t n = 0;
  for (const tolvane::file::Hdu &hdu : f.hdus())
    n += hdu.kind != nullptr &&
         (data ? hdu.kind->data : hdu.extname == "OI_TARGET");
  return n;
}

void lossless_twice(const std::string &in) {
  const std::string &out = harness::scratch("lossless");
  std::remove(out.c_str());
  const char *inputs[2] = {in.c_str(), in.c_str()};
  oi_file_merge_options options;
  init_oi_file_merge_options(&options);
  options.quiet = 1;
  options.maxExpanded = 64 << 20;
  char *report = nullptr;
  STATUS status = 0;
  merge_oi_files(inputs, 2, out.c_str(), &options, &report, &status);
  fits_clear_errmsg();
  if (status != 0) {
    if (report != nullptr)
      harness::finding("a failed lossless merge gave a report");
    return;
  }
  if (report == nullptr)
    harness::finding("a lossless merge gave no report");
  std::free(report);
  tolvane::file::InputFile source, merged;
  STATUS readStatus = 0;
  source.open(in, tolvane::file::OpenOptions(), &readStatus);
  merged.open(out, tolvane::file::OpenOptions(), &readStatus);
  fits_clear_errmsg();
  if (readStatus != 0)
    harness::finding("a lossless merge wrote a file that does not open");
  if (count_kind(merged, false) != 1 ||
      count_kind(merged, true) != 2 * count_kind(source, true))
    harness::finding("the lossless merge of a file with itself has other "
                     "tables");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string &in = harness::put("in", data, size);
  lossless_twice(in);
  oi_fits oi;
  STATUS status = 0;
  if (read_oi_fits(in.c_str(), &oi, &status) != 0) {
    fits_clear_errmsg();
    return 0;
  }

  oi_fits merged;
  if (merge_oi_fits(&merged, &oi, &oi, nullptr) == OI_MERGE_OK) {
    merged_twice(oi, merged);
    harness::check_container(merged);
    const std::string &out = harness::scratch("out");
    status = 0;
    if (write_oi_fits(("!" + out).c_str(), merged, &status) == 0) {
      oi_fits back;
      if (read_oi_fits(out.c_str(), &back, &status) != 0)
        harness::finding("a written file does not read back");
      same_counts(merged, back);
      harness::check_container(back);
      free_oi_fits(&back);
    }
  }
  free_oi_fits(&merged);
  free_oi_fits(&oi);
  fits_clear_errmsg();
  return 0;
}
