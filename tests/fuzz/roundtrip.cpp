// Arbitrary bytes read as an OIFITS file, the dataset merged with itself and
// the merge written back and read again. The merge of a dataset with itself
// holds every data table twice and no OI_ARRAY; a file the writer completes
// without error must read back with the tables it was given.
#include "harness.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string &in = harness::put("in", data, size);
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
