// Arbitrary bytes read as an OIFITS file. A read either fails with a status
// and leaves the container empty, or succeeds with a container whose counts
// match its lists and whose arrays hold what its counts say; either way
// nothing leaks and nothing is read or written out of bounds.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string &path = harness::put("in", data, size);
  oi_fits oi;
  STATUS status = 0;
  read_oi_fits(path.c_str(), &oi, &status);
  if (status != 0) {
    if (!harness::zeroed(oi))
      harness::finding("a failed read left tables behind");
  } else {
    harness::check_container(oi);
  }
  free_oi_fits(&oi);
  fits_clear_errmsg();
  return 0;
}
