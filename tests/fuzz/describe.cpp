// Arbitrary bytes described as a reader of whole files sees them (what
// oifile.File.from_bytes builds its tables on). The description either
// fails with a status and a message, or promises offsets that lie within
// the file: every cell of every row and the heap are read here by them
// alone, as the reader slices the file's bytes, so an offset past the end
// shows as an overrun under the sanitizers.
#include <cstring>
#include <vector>

#include "harness.h"
#include "fits/file_description.h"

using tolvane::file::FileDescription;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string &path = harness::put("in", data, size);
  FileDescription description;
  STATUS status = 0;
  describe_file(path, tolvane::file::OpenOptions(), &description, &status);
  if (status != 0) {
    char message[FLEN_ERRMSG];
    if (fits_read_errmsg(message) == 0)
      harness::finding("a failed description said nothing");
    fits_clear_errmsg();
    return 0;
  }
  // The bytes the reader slices: the expansion of a compressed file, else
  // the file as given.
  std::size_t heldSize = 0;
  const unsigned char *held = description.file.held(&heldSize);
  const unsigned char *bytes =
      description.file.compressed() ? held : data;
  const std::size_t total = description.file.compressed() ? heldSize : size;
  std::vector<unsigned char> cell;
  for (const tolvane::file::HduDesc &hdu : description.hdus) {
    const tolvane::file::Hdu &h = *hdu.hdu;
    if (h.dataEnd < h.dataStart ||
        static_cast<unsigned long long>(h.dataEnd) > total)
      harness::finding("an HDU's data lie outside the file");
    if (hdu.cards.size() > static_cast<std::size_t>(h.cardCount))
      harness::finding("more cards than the header holds");
    if (!h.is_table())
      continue;
    if (hdu.heapStart < h.dataStart + h.rows * h.rowBytes ||
        hdu.heapEnd < hdu.heapStart || hdu.heapEnd > h.dataEnd)
      harness::finding("a heap outside its table's data");
    for (const tolvane::file::ColumnDesc &column : hdu.columns) {
      const tolvane::file::Column &c = *column.column;
      if (c.offset < 0 || c.bytes < 0 || c.offset + c.bytes > h.rowBytes)
        harness::finding("a column outside its row");
      long long product = 1;
      for (long long d : column.dims)
        product *= d;
      if (!column.dims.empty() && product != c.repeat)
        harness::finding("TDIM's axes do not hold the column's repeat");
      if (column.element == 'A' && c.repeat > 0 &&
          (column.width <= 0 || column.width > c.repeat))
        harness::finding("a string wider than its column");
      cell.resize(static_cast<std::size_t>(c.bytes));
      for (LONGLONG row = 0; row < h.rows && c.bytes > 0; ++row)
        std::memcpy(cell.data(),
                    bytes + h.dataStart + row * h.rowBytes + c.offset,
                    cell.size());
    }
    if (hdu.heapEnd > hdu.heapStart) {
      cell.resize(static_cast<std::size_t>(hdu.heapEnd - hdu.heapStart));
      std::memcpy(cell.data(), bytes + hdu.heapStart, cell.size());
    }
  }
  fits_clear_errmsg();
  return 0;
}
