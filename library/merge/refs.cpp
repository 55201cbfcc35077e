#include "merge/refs.h"
#include "common/status.h"

#include <cctype>
#include <cstring>

namespace tolvane::lossless {

RefColumns ref_columns(const file::Hdu &hdu) {
  RefColumns refs;
  if (hdu.kind == nullptr)
    return refs;
  for (const file::Column &col : hdu.columns) {
    const file::ColumnDef *def =
        file::find_column(*hdu.kind, col.ttype.c_str());
    if (def == nullptr)
      continue;
    switch (def->ref) {
    case file::Ref::Target:
      // OI_TARGET's own TARGET_ID is the key, not a reference; the caller
      // decides which it is.
      refs.target = &col;
      break;
    case file::Ref::Insname:
      refs.insname = &col;
      break;
    case file::Ref::Station:
      refs.station = &col;
      break;
    default:
      break;
    }
    if (hdu.kind->mjd != nullptr && col.ttype == hdu.kind->mjd)
      refs.mjd = &col;
    if (hdu.kind->mjdEnd != nullptr && col.ttype == hdu.kind->mjdEnd)
      refs.mjdEnd = &col;
  }
  return refs;
}

const char *ref_keyword(const file::Hdu &hdu, file::Ref ref) {
  if (hdu.kind == nullptr)
    return nullptr;
  for (std::size_t i = 0; i < hdu.kind->nkeywords; ++i)
    if (hdu.kind->keywords[i].ref == ref)
      return hdu.kind->keywords[i].name;
  return nullptr;
}

std::string card_name(const char *card) {
  char name[FLEN_KEYWORD] = "";
  int length = 0;
  STATUS status = 0;
  put_error_mark();
  fits_get_keyname(const_cast<char *>(card), name, &length, &status);
  clear_error_mark();
  return status == 0 ? std::string(name) : std::string();
}

bool is_structural(const std::string &name) {
  static const char *const kNames[] = {
      "SIMPLE",  "XTENSION", "BITPIX", "NAXIS",  "PCOUNT", "GCOUNT",
      "TFIELDS", "EXTEND",   "GROUPS", "END",    "THEAP",  "CHECKSUM",
      "DATASUM", "EXTNAME",  "EXTVER", "ZIMAGE", "ZTABLE",
  };
  for (const char *n : kNames)
    if (name == n)
      return true;
  if (name.compare(0, 5, "NAXIS") == 0)
    return true;
  // The keywords of a column (TTYPEn, TFORMn, TUNITn, TNULLn, TSCALn,
  // TZEROn, TDIMn, TDISPn, TBCOLn and the column WCS keywords) end in the
  // column's number.
  if (name.size() > 1 && name[0] == 'T' &&
      std::isdigit(static_cast<unsigned char>(name.back())))
    return true;
  return false;
}

} // namespace tolvane::lossless
