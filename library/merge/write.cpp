// Writing the lossless merge from its plan. CFITSIO writes every header (a
// copy of the input's, with the references the plan rewrites); the rows go
// across as raw bytes, a chunk at a time, with only their reference cells
// rewritten, and the heap after them unchanged.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <tuple>

#include "merge/lossless_merge.h"
#include "merge/join.h"
#include "merge/refs.h"
#include "merge/table_copy.h"
#include "common/status.h"

// A string value quoted and padded as CFITSIO writes it (fitsio2.h).
extern "C" int ffs2c(const char *instr, char *outstr, int *status);

namespace tolvane::lossless {

namespace {

using file::Ref;

constexpr LONGLONG kChunkBytes = kCopyChunkBytes;

using file::quoted;

std::string list_of(const std::set<long long> &values) {
  std::string text;
  int shown = 0;
  for (long long v : values) {
    if (shown++ == 8) {
      text += ", ...";
      break;
    }
    text += (text.empty() ? "" : ", ") + std::to_string(v);
  }
  return text;
}

// A row's changes: returns false to leave the row out.
using RowEdit = std::function<bool(unsigned char *row)>;
// Rows written after the table's own, from row `next` (1-based) on;
// returns how many.
using RowAppend = std::function<LONGLONG(LONGLONG next, STATUS *pStatus)>;

// Copies table hdu of in to a new HDU of out: its header with edits, then
// the rows that edit keeps (all of them when it is empty), rewritten by it,
// then the gap and heap that follow the rows, unchanged. keptRows is the
// count edit keeps. Under a cut whose channels go (shape), each kept row is
// written in the shape the cut gives, and the header says that shape.
void copy_table(InputPlan &in, const Hdu &hdu, fitsfile *out,
                const HeaderEdits &edits, LONGLONG keptRows,
                const RowEdit &edit, STATUS *pStatus,
                const RowAppend &append = RowAppend(),
                const TableCut *shape = nullptr) {
  if (shape != nullptr && shape->runs.empty())
    shape = nullptr;
  const bool narrowed = keptRows != hdu.rows || shape != nullptr;
  const LONGLONG wider =
      edits.widen != nullptr ? edits.width - edits.widen->bytes : 0;
  if (wider > 0 && shape != nullptr) {
    fail_in(in.path, pStatus, BAD_TFORM,
            "%s: a renamed instrument widens its INSNAME column and the "
            "wavelength range cuts its channels, which the merge does not "
            "do together",
            hdu.label().c_str());
    return;
  }
  // A row as the edit sees it (with a widened string), and as written.
  const LONGLONG inStride = hdu.rowBytes + wider;
  const LONGLONG outBytes = shape != nullptr ? shape->outRowBytes : inStride;
  // Fewer rows, or rows of a new shape, are written into the header as it
  // is copied: CFITSIO then reads the table's structure once, from the
  // cards as written, where editing them afterwards made it read it again.
  CardEdits replace;
  if (narrowed && wider == 0) {
    if (shape != nullptr)
      replace = shape_cards(*shape, pStatus);
    replace.emplace_back("NAXIS2", std::to_string(keptRows));
    // THEAP counts from the start of the data: fewer or narrower rows move
    // the heap.
    if (hdu.hasTheap)
      replace.emplace_back("THEAP",
                           std::to_string(hdu.theap - hdu.rows * hdu.rowBytes +
                                          keptRows * outBytes));
  }
  copy_header(in, hdu, out, edits, pStatus, replace);
  if (wider > 0) {
    const std::string n = std::to_string(edits.widen->number);
    fits_modify_key_str(out, ("TFORM" + n).c_str(),
                        (std::to_string(edits.width) + "A").c_str(), "&",
                        pStatus);
    fits_modify_key_lng(out, "NAXIS1", outBytes, "&", pStatus);
    // A TDIM gave the width of the one string of a cell.
    if (hdu.find_key(("TDIM" + n).c_str()) >= 0)
      fits_delete_key(out, ("TDIM" + n).c_str(), pStatus);
    if (narrowed)
      fits_modify_key_lng(out, "NAXIS2", keptRows, "&", pStatus);
    // THEAP counts from the start of the data: fewer or wider rows move
    // the heap.
    if (hdu.hasTheap)
      fits_modify_key_lng(out, "THEAP",
                          hdu.theap - hdu.rows * hdu.rowBytes +
                              keptRows * outBytes,
                          "&", pStatus);
    fits_set_hdustruc(out, pStatus);
  }
  if (*pStatus != 0)
    return;
  const LONGLONG chunk =
      std::max<LONGLONG>(1, kChunkBytes / std::max<LONGLONG>(hdu.rowBytes, 1));
  // One buffer serves every table of the merge: memory touched for the
  // first time costs more than the copy itself, so it is not made anew.
  std::vector<unsigned char> &buffer = in.rowBuffer->rows;
  const std::size_t needed = static_cast<std::size_t>(
      std::min(chunk, std::max<LONGLONG>(hdu.rows, 1)) * hdu.rowBytes);
  if (buffer.size() < needed)
    buffer.resize(needed);
  std::vector<unsigned char> wide(
      wider > 0 ? static_cast<std::size_t>(needed / hdu.rowBytes * inStride)
                : 0);
  unsigned char *rows = wider > 0 ? wide.data() : buffer.data();
  // Rows of a new shape are gathered apart from the rows read, in a
  // buffer of the merge's own as well.
  std::vector<unsigned char> &shaped = in.rowBuffer->shaped;
  if (shape != nullptr) {
    const std::size_t bytes = static_cast<std::size_t>(
        std::min(chunk, std::max<LONGLONG>(hdu.rows, 1)) * outBytes);
    if (shaped.size() < bytes)
      shaped.resize(bytes);
  }
  LONGLONG written = 0;
  for (LONGLONG first = 0; first < hdu.rows && *pStatus == 0; first += chunk) {
    const LONGLONG n = std::min(chunk, hdu.rows - first);
    in.file->read_rows(hdu, first, n, buffer.data(), pStatus);
    if (wider > 0) {
      const std::size_t end =
          static_cast<std::size_t>(edits.widen->offset + edits.widen->bytes);
      const std::size_t rest = static_cast<std::size_t>(hdu.rowBytes) - end;
      for (LONGLONG r = 0; r < n; ++r) {
        const unsigned char *from = buffer.data() + r * hdu.rowBytes;
        unsigned char *to = wide.data() + r * inStride;
        std::memcpy(to, from, end);
        std::memset(to + end, ' ', static_cast<std::size_t>(wider));
        std::memcpy(to + end + wider, from + end, rest);
      }
    }
    LONGLONG kept = 0;
    for (LONGLONG r = 0; r < n && *pStatus == 0; ++r) {
      unsigned char *row = rows + r * inStride;
      if (edit && !edit(row))
        continue;
      if (shape != nullptr)
        reshape_row(*shape, row, shaped.data() + kept * outBytes);
      else if (kept != r)
        std::memmove(rows + kept * inStride, row,
                     static_cast<std::size_t>(inStride));
      ++kept;
    }
    if (kept > 0 && written + kept > keptRows) {
      fail_in(in.path, pStatus, WRITE_ERROR, "%s: more rows kept than planned",
              hdu.label().c_str());
      break;
    }
    if (kept > 0)
      fits_write_tblbytes(out, written + 1, 1, kept * outBytes,
                          shape != nullptr ? shaped.data() : rows, pStatus);
    written += kept;
  }
  if (append && *pStatus == 0)
    written += append(written + 1, pStatus);
  if (*pStatus == 0 && written != keptRows)
    fail_in(in.path, pStatus, WRITE_ERROR, "%s: fewer rows kept than planned",
            hdu.label().c_str());
  if (hdu.pcount > 0 && *pStatus == 0) {
    LONGLONG dataStart = 0, head = 0, end = 0;
    fits_get_hduaddrll(out, &head, &dataStart, &end, pStatus);
    std::vector<unsigned char> heap(
        static_cast<std::size_t>(std::min(hdu.pcount, kChunkBytes)));
    for (LONGLONG at = 0; at < hdu.pcount && *pStatus == 0;
         at += static_cast<LONGLONG>(heap.size())) {
      const LONGLONG n =
          std::min(hdu.pcount - at, static_cast<LONGLONG>(heap.size()));
      in.file->read_heap(hdu, at, n, heap.data(), pStatus);
      ffmbyt(out, dataStart + keptRows * outBytes + at, kIgnoreEof,
             pStatus);
      ffpbyt(out, n, heap.data(), pStatus);
    }
  }
  const bool changed = narrowed || wider > 0 || !edits.strings.empty() ||
                       !edits.integers.empty() || edits.revn >= 0 ||
                       edits.extver >= 0 || static_cast<bool>(edit) ||
                       static_cast<bool>(append);
  if (changed && hdu.hasChecksum)
    fits_write_chksum(out, pStatus);
  if (*pStatus != 0)
    add_message_in(in.path, "%s cannot be copied", hdu.label().c_str());
}

// A name of the output under which an input's table of kind `outputs` is
// known, or the input's own name when it names no table of the input.
bool mapped_name(const std::map<std::string, std::size_t> &map,
                 const std::vector<NamedTable> &outputs,
                 const std::string &name, std::string *pOut) {
  auto found = map.find(name);
  if (found == map.end())
    return false;
  *pOut = outputs[found->second].name;
  return true;
}

// The values of one OI_TARGET column of one input, in CFITSIO's types.
struct ColumnValues {
  int type = 0; // TSTRING, TLOGICAL, TLONGLONG, TDOUBLE, TDBLCOMPLEX
  LONGLONG perRow = 1;
  std::vector<std::string> strings;
  std::vector<char> logicals;
  std::vector<LONGLONG> integers;
  std::vector<double> reals; // complex: pairs
};

int value_type(char code) {
  switch (code) {
  case 'A':
    return TSTRING;
  case 'L':
    return TLOGICAL;
  case 'B':
  case 'I':
  case 'J':
  case 'K':
    return TLONGLONG;
  case 'E':
  case 'D':
    return TDOUBLE;
  case 'C':
  case 'M':
    return TDBLCOMPLEX;
  default:
    return 0;
  }
}

void read_values(InputFile &file, const Hdu &hdu, const Column &col,
                 ColumnValues *pValues, STATUS *pStatus) {
  ColumnValues &v = *pValues;
  v.type = value_type(col.code);
  v.perRow = col.code == 'A' ? 1 : col.repeat;
  const LONGLONG n = hdu.rows * v.perRow;
  file.move_to(hdu, pStatus);
  int anynul = 0;
  switch (v.type) {
  case TSTRING: {
    std::vector<char> cell(static_cast<std::size_t>(col.repeat) + 1 +
                           FLEN_VALUE);
    for (LONGLONG r = 1; r <= hdu.rows && *pStatus == 0; ++r) {
      char *p = cell.data();
      fits_read_col(file.fits(), TSTRING, col.number, r, 1, 1, nullptr, &p,
                    &anynul, pStatus);
      v.strings.push_back(file::trim_right(cell.data()));
    }
    break;
  }
  case TLOGICAL:
    v.logicals.resize(static_cast<std::size_t>(n));
    if (n > 0)
      fits_read_col(file.fits(), TLOGICAL, col.number, 1, 1, n, nullptr,
                    v.logicals.data(), &anynul, pStatus);
    break;
  case TLONGLONG:
    v.integers.resize(static_cast<std::size_t>(n));
    if (n > 0)
      fits_read_col(file.fits(), TLONGLONG, col.number, 1, 1, n, nullptr,
                    v.integers.data(), &anynul, pStatus);
    break;
  case TDOUBLE:
    v.reals.resize(static_cast<std::size_t>(n));
    if (n > 0)
      fits_read_col(file.fits(), TDOUBLE, col.number, 1, 1, n, nullptr,
                    v.reals.data(), &anynul, pStatus);
    break;
  case TDBLCOMPLEX:
    v.reals.resize(static_cast<std::size_t>(2 * n));
    if (n > 0)
      fits_read_col(file.fits(), TDBLCOMPLEX, col.number, 1, 1, n, nullptr,
                    v.reals.data(), &anynul, pStatus);
    break;
  default:
    break;
  }
}

// A column keyword (TNULLn, TDISPn, ...) of the source column, renumbered
// for the output column.
void copy_column_keyword(const Hdu &source, const Column &col,
                         const char *prefix, int outNumber, fitsfile *out,
                         STATUS *pStatus) {
  // Found by the header's index, not by naming every card again for each
  // keyword of each column.
  const long found =
      source.find_key((prefix + std::to_string(col.number)).c_str());
  if (found < 0)
    return;
  const char *card = source.all_cards()[static_cast<std::size_t>(found)];
  std::string renamed = prefix + std::to_string(outNumber);
  renamed.resize(8, ' ');
  const std::string text = renamed + std::string(card + 8, 72);
  fits_write_record(out, text.c_str(), pStatus);
}

// A table written cell by cell from rows of several tables: the merged
// OI_TARGET, and an OI_ARRAY united from tables of other layouts.
struct CellTable {
  const char *extname = nullptr;
  const Hdu *templ = nullptr; // whose keywords the table keeps
  long revn = 1;
  long extver = -1; // -1: the template's, when it has one
  const std::vector<TargetColumn> *columns = nullptr;
  // Each row: the input, the table and the row it comes from.
  std::vector<std::tuple<int, const Hdu *, LONGLONG>> rows;
  // Keywords the merge gives a value of its own.
  std::vector<std::pair<std::string, std::string>> strings;
  // Cells the merge gives (TARGET_ID, TARGET, STA_INDEX): true with the
  // value for row r of the column.
  std::function<bool(LONGLONG r, const TargetColumn &, LONGLONG *)> integer;
  std::function<bool(LONGLONG r, const TargetColumn &, std::string *)> text;
};

void write_cells(Plan &plan, const CellTable &t, fitsfile *out,
                 std::map<std::string, std::set<long>> &extvers,
                 STATUS *pStatus) {
  if (*pStatus != 0)
    return;
  const Hdu &templ = *t.templ;
  const std::vector<TargetColumn> &columns = *t.columns;
  const int ncols = static_cast<int>(columns.size());
  std::vector<char *> ttype, tform, tunit;
  for (const TargetColumn &c : columns) {
    ttype.push_back(const_cast<char *>(c.ttype.c_str()));
    tform.push_back(const_cast<char *>(c.tform.c_str()));
    tunit.push_back(const_cast<char *>(c.tunit.c_str()));
  }
  const LONGLONG nrows = static_cast<LONGLONG>(t.rows.size());
  fits_create_tbl(out, BINARY_TBL, nrows, ncols, ttype.data(), tform.data(),
                  tunit.data(), t.extname, pStatus);
  fits_write_key_lng(out, "OI_REVN", t.revn,
                     "Revision number of the table definition", pStatus);
  long extver = t.extver >= 0 ? t.extver : templ.hasExtver ? templ.extver : -1;
  if (extver >= 0) {
    extvers[t.extname].insert(extver);
    fits_write_key_lng(out, "EXTVER", extver, nullptr, pStatus);
  }
  for (const char *card : templ.all_cards()) {
    const std::string name = card_name(card);
    if (name.empty() || is_structural(name) || name == "OI_REVN" ||
        name == "CONTINUE")
      continue;
    fits_write_record(out, card, pStatus);
  }
  for (const auto &[key, value] : t.strings)
    fits_update_key_str(out, key.c_str(), value.c_str(), nullptr, pStatus);
  for (int c = 0; c < ncols; ++c) {
    const TargetColumn &col = columns[static_cast<std::size_t>(c)];
    for (const char *prefix : {"TNULL", "TSCAL", "TZERO", "TDISP", "TDIM"}) {
      // A string column widened for another table's longer strings: its
      // source's TDIM would cut every cell into pieces of the old width.
      if (std::strcmp(prefix, "TDIM") == 0 && col.repeat != col.source->repeat)
        continue;
      copy_column_keyword(*col.sourceHdu, *col.source, prefix, c + 1, out,
                          pStatus);
    }
  }
  fits_set_hdustruc(out, pStatus);
  // Every column of each table that gives rows, read with its input open
  // once.
  std::vector<std::pair<int, const Hdu *>> sources;
  std::map<const Hdu *, std::size_t> sourceIndex;
  std::vector<std::size_t> sourceOf;
  for (const auto &[input, hdu, row] : t.rows) {
    auto [found, added] = sourceIndex.emplace(hdu, sources.size());
    sourceOf.push_back(found->second);
    if (added)
      sources.emplace_back(input, hdu);
  }
  std::vector<std::vector<ColumnValues>> valuesOf(sources.size());
  std::vector<std::vector<bool>> hasOf(sources.size());
  for (std::size_t k = 0; k < sources.size() && *pStatus == 0; ++k) {
    InputPlan &in = plan.inputs[static_cast<std::size_t>(sources[k].first)];
    const Hdu &hdu = *sources[k].second;
    valuesOf[k].resize(static_cast<std::size_t>(ncols));
    hasOf[k].assign(static_cast<std::size_t>(ncols), false);
    for (int c = 0; c < ncols && *pStatus == 0; ++c) {
      const TargetColumn &col = columns[static_cast<std::size_t>(c)];
      const int type = value_type(col.code);
      const Column *src = hdu.column(col.ttype.c_str());
      if (type == 0 || src == nullptr || value_type(src->code) != type ||
          (type != TSTRING && src->repeat != col.repeat))
        continue;
      read_values(*in.file, hdu, *src,
                  &valuesOf[k][static_cast<std::size_t>(c)], pStatus);
      hasOf[k][static_cast<std::size_t>(c)] = true;
    }
    release(plan, in);
  }
  for (int c = 0; c < ncols && *pStatus == 0; ++c) {
    const TargetColumn &col = columns[static_cast<std::size_t>(c)];
    const int type = value_type(col.code);
    const LONGLONG perRow = col.code == 'A' ? 1 : col.repeat;
    if (type == 0 || nrows == 0)
      continue;
    LONGLONG nullValue = col.source->hasNull ? col.source->tnull : 0;
    // The whole column gathered from its sources, then written at once.
    const std::size_t n = static_cast<std::size_t>(nrows * perRow);
    const std::size_t k2 = type == TDBLCOMPLEX ? 2 : 1;
    std::vector<std::string> strings(type == TSTRING ? n : 0);
    std::vector<char> logicals(type == TLOGICAL ? n : 0, 0);
    std::vector<LONGLONG> integers(type == TLONGLONG ? n : 0, nullValue);
    std::vector<double> reals(type == TDOUBLE || type == TDBLCOMPLEX ? n * k2 : 0,
                              NAN);
    for (LONGLONG r = 0; r < nrows; ++r) {
      const LONGLONG row = std::get<2>(t.rows[static_cast<std::size_t>(r)]);
      const std::size_t k = sourceOf[static_cast<std::size_t>(r)];
      const bool present = hasOf[k][static_cast<std::size_t>(c)];
      const ColumnValues &v = valuesOf[k][static_cast<std::size_t>(c)];
      const std::size_t from = static_cast<std::size_t>(row * perRow);
      const std::size_t to = static_cast<std::size_t>(r * perRow);
      const std::size_t count = static_cast<std::size_t>(perRow);
      LONGLONG given = 0;
      switch (type) {
      case TSTRING:
        if (!(t.text && t.text(r, col, &strings[to])) && present)
          strings[to] = v.strings[from];
        break;
      case TLOGICAL:
        if (present)
          std::copy_n(v.logicals.begin() + from, count, logicals.begin() + to);
        break;
      case TLONGLONG:
        if (t.integer && t.integer(r, col, &given))
          integers[to] = given;
        else if (present)
          std::copy_n(v.integers.begin() + from, count, integers.begin() + to);
        break;
      default:
        if (present)
          std::copy_n(v.reals.begin() + from * k2, count * k2,
                      reals.begin() + to * k2);
        break;
      }
    }
    const LONGLONG elements = static_cast<LONGLONG>(n);
    if (type == TSTRING) {
      std::vector<char *> cells;
      for (std::string &text : strings)
        cells.push_back(const_cast<char *>(text.c_str()));
      fits_write_col(out, TSTRING, c + 1, 1, 1, elements, cells.data(),
                     pStatus);
    } else if (type == TLOGICAL) {
      fits_write_col(out, TLOGICAL, c + 1, 1, 1, elements, logicals.data(),
                     pStatus);
    } else if (type == TLONGLONG) {
      fits_write_col(out, TLONGLONG, c + 1, 1, 1, elements, integers.data(),
                     pStatus);
    } else {
      fits_write_col(out, type, c + 1, 1, 1, elements, reals.data(), pStatus);
    }
  }
  ++plan.written[t.extname];
}

void write_targets(Plan &plan, fitsfile *out,
                   std::map<std::string, std::set<long>> &extvers,
                   STATUS *pStatus) {
  if (*pStatus != 0)
    return;
  CellTable t;
  t.extname = "OI_TARGET";
  t.templ = plan.inputs.front().targetHdu;
  t.revn = plan.targetRevn;
  t.columns = &plan.targetColumns;
  for (const auto &[input, row] : plan.targetRows)
    t.rows.emplace_back(input,
                        plan.inputs[static_cast<std::size_t>(input)].targetHdu,
                        static_cast<LONGLONG>(row));
  t.integer = [](LONGLONG r, const TargetColumn &c, LONGLONG *pValue) {
    if (c.ttype != "TARGET_ID")
      return false;
    *pValue = r + 1;
    return true;
  };
  t.text = [&plan](LONGLONG r, const TargetColumn &c, std::string *pValue) {
    if (c.ttype != "TARGET")
      return false;
    *pValue = plan.targetNames[static_cast<std::size_t>(r)];
    return true;
  };
  write_cells(plan, t, out, extvers, pStatus);
  const int hduNumber = current_hdu(out);
  for (InputPlan &in : plan.inputs)
    for (TableFate &f : in.fates)
      if (f.hdu == in.targetHdu) {
        f.outputHdu = hduNumber;
        f.rowsOut = std::count_if(in.targets.begin(), in.targets.end(),
                                  [](const TargetRow &row) {
                                    return row.output > 0;
                                  });
      }
  if (*pStatus != 0)
    add_message("the merged OI_TARGET table cannot be written");
}

void write_named(Plan &plan, std::vector<NamedTable> &tables, Ref ref,
                 fitsfile *out, std::map<std::string, std::set<long>> &extvers,
                 STATUS *pStatus) {
  for (NamedTable &t : tables) {
    if (!t.referenced || *pStatus != 0)
      continue;
    InputPlan &in = plan.inputs[static_cast<std::size_t>(t.input)];
    HeaderEdits edits;
    if (t.name != t.original)
      edits.strings.emplace_back(ref_keyword(*t.hdu, ref), t.name);
    if (t.revn != (t.hdu->hasRevn ? t.hdu->revn : 1))
      edits.revn = t.revn;
    edits.extver = free_extver(extvers, *t.hdu);
    if (!t.unionColumns.empty()) {
      // United across layouts: every station's row cell by cell, with the
      // columns of all the tables and the STA_INDEX of the union.
      CellTable cells;
      cells.extname = "OI_ARRAY";
      cells.templ = t.hdu;
      cells.revn = t.revn;
      cells.extver = edits.extver;
      cells.columns = &t.unionColumns;
      cells.strings.assign(edits.strings.begin(), edits.strings.end());
      for (LONGLONG r = 0; r < t.hdu->rows; ++r)
        cells.rows.emplace_back(t.input, t.hdu, r);
      for (const AddedStation &a : t.added)
        cells.rows.emplace_back(a.input, a.hdu, a.row);
      const identity::ArrayDescription &united = t.united;
      cells.integer = [&united](LONGLONG r, const TargetColumn &c,
                                LONGLONG *pValue) {
        if (c.ttype != "STA_INDEX" ||
            static_cast<std::size_t>(r) >= united.stations.size())
          return false;
        *pValue = united.stations[static_cast<std::size_t>(r)].sta_index;
        return true;
      };
      write_cells(plan, cells, out, extvers, pStatus);
      t.outputHdu = current_hdu(out);
      continue;
    }
    // The stations other inputs' tables add to a united array, each row as
    // its table has it but for its STA_INDEX.
    RowAppend append;
    if (!t.added.empty())
      append = [&plan, &t, out](LONGLONG next, STATUS *pStatus) {
        std::vector<unsigned char> row(
            static_cast<std::size_t>(t.hdu->rowBytes));
        const Column *index = t.hdu->column("STA_INDEX");
        LONGLONG n = 0;
        for (const AddedStation &a : t.added) {
          InputPlan &from = plan.inputs[static_cast<std::size_t>(a.input)];
          from.file->read_rows(*a.hdu, a.row, 1, row.data(), pStatus);
          if (*pStatus != 0)
            break;
          file::put_integer(row.data() + index->offset, index->code,
                            a.staIndex);
          fits_write_tblbytes(out, next + n, 1, t.hdu->rowBytes, row.data(),
                              pStatus);
          ++n;
        }
        return n;
      };
    // Under a wavelength range an instrument keeps the channels in it, and
    // a correlation matrix the elements its kept data still index.
    RowEdit edit;
    LONGLONG rows = t.hdu->rows + static_cast<LONGLONG>(t.added.size());
    LONGLONG seen = 0;
    const std::size_t self = static_cast<std::size_t>(&t - tables.data());
    if (ref == Ref::Insname) {
      auto m = plan.filter.masks.find(self);
      if (m != plan.filter.masks.end() && !m->second.all()) {
        const ChannelMask &mask = m->second;
        rows = mask.kept;
        edit = [&mask, &seen](unsigned char *) {
          return mask.keep[static_cast<std::size_t>(seen++)] != 0;
        };
      }
    } else if (ref == Ref::Corrname) {
      auto c = plan.filter.corrs.find(self);
      if (c != plan.filter.corrs.end() && c->second->rewrite) {
        const CorrCut &corr = *c->second;
        rows = corr.rowsKept;
        edits.integers.emplace_back("NDATA",
                                    static_cast<long long>(corr.kept.size()));
        edit = [&corr](unsigned char *row) {
          unsigned char *i = row + corr.iindx->offset;
          unsigned char *j = row + corr.jindx->offset;
          const long long ni =
              corr.renumbered(file::get_integer(i, corr.iindx->code));
          const long long nj =
              corr.renumbered(file::get_integer(j, corr.jindx->code));
          if (ni == 0 || nj == 0)
            return false;
          file::put_integer(i, corr.iindx->code, ni);
          file::put_integer(j, corr.jindx->code, nj);
          return true;
        };
      }
    }
    copy_table(in, *t.hdu, out, edits, rows, edit, pStatus, append);
    t.outputHdu = current_hdu(out);
    ++plan.written[t.hdu->extname];
  }
}

// The width the INSNAME column of table t (of input in) needs for the
// names its kept rows get, renamed as renames says: its own width unless a
// renamed instrument is longer. Reads the rows only when one is and the
// plan did not read them already.
LONGLONG renamed_insname_width(const Plan &plan, InputPlan &in,
                               const DataTable &t,
                               const std::map<std::string, std::string> &renames,
                               STATUS *pStatus) {
  const Column &col = *t.refs.insname;
  const Hdu &hdu = *t.hdu;
  LONGLONG longest = col.bytes;
  for (const auto &entry : renames)
    longest = std::max<LONGLONG>(longest, entry.second.size());
  if (longest == col.bytes || hdu.rows == 0)
    return col.bytes;
  LONGLONG width = col.bytes;
  // Under a selection or a cut the plan noted the names of the rows it
  // kept (and of those alone); else every row is kept, and read here.
  if (plan.selection.active) {
    for (const std::string &name : t.rowInsnames) {
      auto renamed = renames.find(name);
      if (renamed != renames.end())
        width = std::max<LONGLONG>(width, renamed->second.size());
    }
    return width;
  }
  const LONGLONG chunk =
      std::max<LONGLONG>(1, kChunkBytes / std::max<LONGLONG>(hdu.rowBytes, 1));
  std::vector<unsigned char> rows(
      static_cast<std::size_t>(std::min(chunk, hdu.rows) * hdu.rowBytes));
  for (LONGLONG first = 0; first < hdu.rows && *pStatus == 0; first += chunk) {
    const LONGLONG n = std::min(chunk, hdu.rows - first);
    in.file->read_rows(hdu, first, n, rows.data(), pStatus);
    for (LONGLONG r = 0; r < n && *pStatus == 0; ++r) {
      const unsigned char *row = rows.data() + r * hdu.rowBytes;
      const std::string value = file::trim_right(
          std::string(reinterpret_cast<const char *>(row + col.offset),
                      static_cast<std::size_t>(col.bytes)));
      auto renamed = renames.find(value);
      if (renamed != renames.end())
        width = std::max<LONGLONG>(width, renamed->second.size());
    }
  }
  return width;
}

// Copies one data table with its references rewritten.
void write_data_table(Plan &plan, int index, DataTable &t, fitsfile *out,
                      Extvers &extvers, TableFate *pFate, STATUS *pStatus) {
  InputPlan &in = plan.inputs[static_cast<std::size_t>(index)];
  DataRewrite rewrite(plan, index, t);
  if (!rewrite.check(pStatus))
    return;
  rewrite.edits().extver = free_extver(extvers, *t.hdu);
  const TableCut *cut = t.cut.get();
  // A renamed instrument longer than OI_INSPOL's INSNAME column: the
  // column is written as wide as the longest name its kept rows get.
  const RefColumns &refs = t.refs;
  const Column insnameAsRead =
      refs.insname != nullptr ? *refs.insname : Column();
  if (refs.insname != nullptr && refs.insname->code == 'A') {
    const LONGLONG width = renamed_insname_width(
        plan, in, t, rewrite.insname_renames(), pStatus);
    if (*pStatus != 0)
      return;
    if (width > refs.insname->bytes) {
      rewrite.edits().widen = &insnameAsRead;
      rewrite.edits().width = width;
      // The rows the rewrite sees are the widened ones.
      const LONGLONG wider = width - insnameAsRead.bytes;
      for (Column &c : t.refColumns)
        if (c.offset > insnameAsRead.offset)
          c.offset += wider;
      Column &col = const_cast<Column &>(*refs.insname);
      col.bytes = col.repeat = width;
      col.tform = std::to_string(width) + "A";
    }
  }
  copy_table(in, *t.hdu, out, rewrite.edits(), t.keptRows,
             [&rewrite](unsigned char *row) { return rewrite.row(row); },
             pStatus, RowAppend(), cut);
  rewrite.finish(pStatus);
  if (*pStatus != 0)
    return;
  if (cut != nullptr) {
    pFate->channels = cut->nwave;
    pFate->channelsOut = cut->mask != nullptr ? cut->mask->kept : cut->nwave;
    pFate->flagged = rewrite.flagged();
  }
  pFate->outputHdu = current_hdu(out);
  pFate->rowsOut = t.keptRows;
  ++plan.written[t.hdu->extname];
}

} // namespace

CardEdits shape_cards(const TableCut &shape, STATUS *pStatus) {
  auto quoted_value = [pStatus](const std::string &v) {
    char text[FLEN_VALUE] = "";
    ffs2c(v.c_str(), text, pStatus);
    return std::string(text);
  };
  CardEdits replace;
  for (const Reshaped &r : shape.reshaped) {
    const std::string n = std::to_string(r.number);
    replace.emplace_back("TFORM" + n, quoted_value(r.tform));
    if (!r.tdim.empty())
      replace.emplace_back("TDIM" + n, quoted_value(r.tdim));
    else if (r.hadTdim)
      replace.emplace_back("TDIM" + n, "");
  }
  replace.emplace_back("NAXIS1", std::to_string(shape.outRowBytes));
  return replace;
}

TableFate *fate_of(InputPlan &in, const Hdu &hdu) {
  for (TableFate &f : in.fates)
    if (f.hdu == &hdu)
      return &f;
  in.fates.push_back(TableFate{});
  in.fates.back().hdu = &hdu;
  return &in.fates.back();
}

void write_merge(Plan &plan, fitsfile *out,
                 const oi_file_merge_options &options, STATUS *pStatus) {
  std::map<std::string, std::set<long>> extvers;
  write_primary(plan, out, options, pStatus);
  write_targets(plan, out, extvers, pStatus);
  write_named(plan, plan.arrays, Ref::Arrname, out, extvers, pStatus);
  write_named(plan, plan.wavelengths, Ref::Insname, out, extvers, pStatus);
  write_named(plan, plan.corrs, Ref::Corrname, out, extvers, pStatus);
  // Each wavelength, array and correlation table of an input is where the
  // output table it became was written, or dropped with it.
  for (InputPlan &in : plan.inputs)
    for (TableFate &f : in.fates) {
      if (f.named < 0)
        continue;
      std::vector<NamedTable> &list = f.hdu->extname == "OI_ARRAY" ? plan.arrays
                                      : f.hdu->extname == "OI_CORR"
                                          ? plan.corrs
                                          : plan.wavelengths;
      const NamedTable &o = list[static_cast<std::size_t>(f.named)];
      if (o.referenced) {
        f.outputHdu = o.outputHdu;
        f.rowsOut = o.hdu->rows;
        auto mask = plan.filter.masks.find(static_cast<std::size_t>(f.named));
        if (&list == &plan.wavelengths && mask != plan.filter.masks.end() &&
            !mask->second.all()) {
          f.rowsOut = mask->second.kept;
          f.action = "narrowed";
        }
        auto corr = plan.filter.corrs.find(static_cast<std::size_t>(f.named));
        if (&list == &plan.corrs && corr != plan.filter.corrs.end() &&
            corr->second->rewrite) {
          f.rowsOut = corr->second->rowsKept;
          f.action = "narrowed";
        }
      } else {
        f.action = "dropped";
        f.note = "nothing kept refers to it";
      }
    }
  if (plan.joins.active()) {
    for (InputPlan &in : plan.inputs)
      for (DataTable &t : in.data)
        if (!t.kept) {
          TableFate *fate = fate_of(in, *t.hdu);
          fate->action = "dropped";
          fate->note = "the selection keeps none of its rows";
        }
    for (JoinedTable &j : plan.joins.tables) {
      // A table written alone, its INSNAME column widened, is written as
      // the plain merge writes it where nothing else is asked of its rows.
      if (j.widened && j.members.size() == 1 && !plan.joins.dedup &&
          !plan.joins.sortMjd) {
        const JoinMember &m = j.members.front();
        InputPlan &in = plan.inputs[static_cast<std::size_t>(m.input)];
        DataTable &t = in.data[m.table];
        TableFate *fate = fate_of(in, *t.hdu);
        fate->action = t.keptRows == t.hdu->rows ? "copied" : "narrowed";
        write_data_table(plan, m.input, t, out, extvers, fate, pStatus);
        release(plan, in);
        j.outputHdu = fate->outputHdu;
        j.rowsOut = t.keptRows;
      } else {
        write_joined(plan, j, out, extvers, pStatus);
      }
      if (*pStatus != 0)
        return;
    }
  }
  for (std::size_t i = 0; i < plan.inputs.size() && *pStatus == 0 &&
                          !plan.joins.active();
       ++i) {
    InputPlan &in = plan.inputs[i];
    for (DataTable &t : in.data) {
      TableFate *fate = fate_of(in, *t.hdu);
      if (!t.kept) {
        fate->action = "dropped";
        fate->note = "the selection keeps none of its rows";
        continue;
      }
      fate->action = t.keptRows == t.hdu->rows && !(t.cut && !t.cut->runs.empty())
                         ? "copied"
                         : "narrowed";
      write_data_table(plan, static_cast<int>(i), t, out, extvers, fate,
                       pStatus);
      if (*pStatus != 0)
        return;
    }
    release(plan, in);
  }
  for (std::size_t i = 0; i < plan.inputs.size() && *pStatus == 0; ++i) {
    InputPlan &in = plan.inputs[i];
    for (const Hdu *hdu : in.others) {
      if (plan.joins.dedup && repeated_hdu(plan.joins, in, *hdu, pStatus)) {
        TableFate *fate = fate_of(in, *hdu);
        fate->action = "dropped";
        fate->note = "a repeat, header and data, of an HDU written before";
        continue;
      }
      in.file->move_to(*hdu, pStatus);
      fits_copy_hdu(in.file->fits(), out, 0, pStatus);
      if (*pStatus != 0) {
        add_message_in(in.path, "%s cannot be copied", hdu->label().c_str());
        return;
      }
      TableFate *fate = fate_of(in, *hdu);
      fate->action = hdu->is_primary() ? "converted" : "copied";
      if (hdu->is_primary())
        fate->note = "the primary image, as an image extension";
      fate->outputHdu = current_hdu(out);
      fate->rowsOut = hdu->rows;
      ++plan.written[hdu->extname.empty() ? std::string("(image)")
                                          : hdu->extname];
    }
    release(plan, in);
  }
}

// The EXTVER to write for hdu: -1 to keep what it has, or the next free
// one of its EXTNAME when another table written has its own. A table
// without EXTVER is version 1 to FITS, so it gets one only when that is
// taken: merging files must not make two HDUs of one name and version.
long free_extver(Extvers &used, const Hdu &hdu) {
  std::set<long> &taken = used[hdu.extname];
  const long own = hdu.hasExtver ? hdu.extver : 1;
  long extver = own;
  if (taken.count(extver) != 0)
    extver = *taken.rbegin() + 1;
  taken.insert(extver);
  return extver == own ? -1 : extver;
}

namespace {

// Gives the one EXTVER card of a header's text the value extver, as
// CFITSIO's update of the keyword would (the value where CFITSIO puts it,
// the card's comment kept); false, with the text unchanged, when the text
// has no EXTVER card or several, which CFITSIO is then left to update.
bool set_extver(std::string *pText, long extver) {
  std::string &text = *pText;
  std::size_t found = std::string::npos;
  for (std::size_t at = 0; at + 80 <= text.size(); at += 80)
    if (text.compare(at, 8, "EXTVER  ") == 0) {
      if (found != std::string::npos)
        return false;
      found = at;
    }
  if (found == std::string::npos)
    return false;
  char card[FLEN_CARD], value[FLEN_VALUE], comment[FLEN_COMMENT];
  std::memcpy(card, text.data() + found, 80);
  card[80] = '\0';
  STATUS status = 0;
  put_error_mark();
  ffpsvc(card, value, comment, &status);
  std::string number = std::to_string(extver);
  char made[FLEN_CARD] = "";
  ffmkky("EXTVER", number.data(), comment, made, &status);
  clear_error_mark();
  if (status != 0)
    return false;
  std::string replaced(made);
  replaced.resize(80, ' ');
  text.replace(found, 80, replaced);
  return true;
}

} // namespace

// Writes the header of extension hdu of in as a new HDU of out, card for
// card, as fits_copy_header would; but from the input's bytes, so that
// CFITSIO need not find and parse the input's headers again to copy them.
void copy_header(InputPlan &in, const Hdu &hdu, fitsfile *out,
                 const HeaderEdits &edits, STATUS *pStatus,
                 const CardEdits &replace) {
  if (*pStatus != 0)
    return;
  std::string &text = in.rowBuffer->header;
  in.file->read_header_text(hdu, &text, pStatus);
  // A new EXTVER is written with the cards, not looked for among them
  // once they are written.
  long extver = edits.extver;
  if (*pStatus == 0 && extver >= 0 && set_extver(&text, extver))
    extver = -1;
  fits_create_hdu(out, pStatus);
  char card[FLEN_CARD];
  for (std::size_t at = 0; at + 80 <= text.size() && *pStatus == 0; at += 80) {
    std::memcpy(card, text.data() + at, 80);
    card[80] = '\0';
    if (!replace.empty() && (card[0] == 'T' || card[0] == 'N')) {
      // The structure's keywords are written in fixed format: the name
      // fills the first 8 columns.
      std::string name(card, 8);
      name.erase(name.find_last_not_of(' ') + 1);
      auto found = std::find_if(replace.begin(), replace.end(),
                                [&name](const auto &r) { return r.first == name; });
      if (found != replace.end()) {
        if (!found->second.empty()) {
          char value[FLEN_VALUE] = "", comment[FLEN_COMMENT] = "";
          char edited[FLEN_CARD] = "";
          STATUS parsed = 0;
          put_error_mark();
          fits_parse_value(card, value, comment, &parsed);
          clear_error_mark();
          fits_make_key(name.c_str(), const_cast<char *>(found->second.c_str()),
                        comment, edited, pStatus);
          fits_write_record(out, edited, pStatus);
        }
        continue;
      }
    }
    fits_write_record(out, card, pStatus);
  }
  // CFITSIO learns the new table's structure from the header written.
  fits_set_hdustruc(out, pStatus);
  for (const auto &[key, value] : edits.strings)
    fits_update_key_str(out, key, value.c_str(), nullptr, pStatus);
  for (const auto &[key, value] : edits.integers)
    fits_update_key_lng(out, key, value, nullptr, pStatus);
  if (edits.revn >= 0)
    fits_update_key_lng(out, "OI_REVN", edits.revn, nullptr, pStatus);
  if (extver >= 0)
    fits_update_key_lng(out, "EXTVER", extver, nullptr, pStatus);
}

int current_hdu(fitsfile *out) {
  int n = 0;
  fits_get_hdu_num(out, &n);
  return n;
}


DataRewrite::DataRewrite(Plan &plan, int input, const DataTable &t,
                         bool warn)
    : plan_(plan), in_(plan.inputs[static_cast<std::size_t>(input)]),
      input_(input), table_(t) {
  const Hdu &hdu = *t.hdu;
  std::string name;
  auto map_keyword = [&](bool has, const std::string &value, Ref ref,
                         const std::map<std::string, std::size_t> &map,
                         const std::vector<NamedTable> &outputs,
                         const char *what) {
    if (!has)
      return;
    if (!mapped_name(map, outputs, value, &name)) {
      if (warn)
        plan.warn("dangling", input,
                hdu.label() + ": " + ref_keyword(hdu, ref) + " " +
                    quoted(value) + " names no " + what +
                    " table of this file; kept as it was");
    } else if (name != value) {
      edits_.strings.emplace_back(ref_keyword(hdu, ref), name);
    }
  };
  map_keyword(t.hasInsname, t.insname, Ref::Insname, in_.wavelengths,
              plan.wavelengths, "OI_WAVELENGTH");
  map_keyword(t.hasArrname, t.arrname, Ref::Arrname, in_.arrays, plan.arrays,
              "OI_ARRAY");
  map_keyword(t.hasCorrname, t.corrname, Ref::Corrname, in_.corrs, plan.corrs,
              "OI_CORR");
  const RefColumns &refs = t.refs;
  if (refs.station != nullptr && t.hasArrname &&
      refs.station->plain_integer()) {
    auto found = in_.stations.find(t.arrname);
    if (found != in_.stations.end())
      stations_ = &found->second;
    auto changes = in_.stationMaps.find(t.arrname);
    if (changes != in_.stationMaps.end() && !changes->second.empty() &&
        in_.arrays.count(t.arrname) != 0)
      renumbered_ = &changes->second;
  }
  if (refs.insname != nullptr && refs.insname->code == 'A')
    for (const auto &[from, to] : in_.wavelengths)
      if (plan.wavelengths[to].name != from)
        insnameCells_.emplace(from, plan.wavelengths[to].name);
  idMax_ = file::integer_max(refs.target ? refs.target->code : 'K');
  stationBytes_ = stations_ != nullptr && refs.station->repeat > 0
                      ? refs.station->bytes / refs.station->repeat
                      : 0;
}

bool DataRewrite::check(STATUS *pStatus) const {
  const RefColumns &refs = table_.refs;
  if (refs.target != nullptr &&
      (!refs.target->plain_integer() || refs.target->repeat != 1)) {
    fail_in(in_.path, pStatus, BAD_TFORM,
            "%s: its TARGET_ID column is stored as '%s', which the merge "
            "cannot rewrite",
            table_.hdu->label().c_str(), refs.target->tform.c_str());
    return false;
  }
  return *pStatus == 0;
}

bool DataRewrite::row(unsigned char *row) {
  // Under a cut, the plan decided each row once: the rewrite follows it.
  if (const TableCut *cut = table_.cut.get()) {
    const std::size_t r = static_cast<std::size_t>(rowNumber_++);
    if (r >= cut->keep.size() || !cut->keep[r])
      return false;
    if (!cut->flagged.empty() && cut->flag != nullptr) {
      flagged_ += apply_flag_bits(*cut, row, cut->flagged,
                                  static_cast<std::uint64_t>(flagAt_));
      flagAt_ += cut->flag->repeat;
    }
    renumber_corrindx(*cut, row);
  } else if (!keeps_row(plan_, in_, table_, row)) {
    return false;
  }
  const RefColumns &refs = table_.refs;
  if (refs.target != nullptr) {
    unsigned char *cell = row + refs.target->offset;
    const long long id = file::get_integer(cell, refs.target->code);
    auto found = in_.targetById.find(id);
    if (found == in_.targetById.end()) {
      danglingIds_.insert(id);
    } else {
      const int to = in_.targets[found->second].output;
      if (to > idMax_)
        tooMany_ = true;
      else
        file::put_integer(cell, refs.target->code, to);
    }
  }
  if (stations_ != nullptr) {
    for (LONGLONG k = 0; k < refs.station->repeat; ++k) {
      unsigned char *cell = row + refs.station->offset + k * stationBytes_;
      const long long s = file::get_integer(cell, refs.station->code);
      if (stations_->count(s) == 0) {
        danglingStations_.insert(s);
      } else if (renumbered_ != nullptr) {
        // The station's number in the united array.
        auto to = renumbered_->find(s);
        if (to != renumbered_->end())
          file::put_integer(cell, refs.station->code, to->second);
      }
    }
  }
  if (refs.insname != nullptr && refs.insname->code == 'A') {
    char *cell = reinterpret_cast<char *>(row + refs.insname->offset);
    const std::size_t width = static_cast<std::size_t>(refs.insname->bytes);
    const std::string value = file::trim_right(std::string(cell, width));
    if (in_.wavelengths.count(value) == 0) {
      danglingInsnames_.insert(value);
    } else {
      auto renamed = insnameCells_.find(value);
      if (renamed != insnameCells_.end()) {
        if (renamed->second.size() > width) {
          tooWide_ = true;
        } else {
          std::memset(cell, ' ', width);
          std::memcpy(cell, renamed->second.data(), renamed->second.size());
        }
      }
    }
  }
  return true;
}

void DataRewrite::finish(STATUS *pStatus) {
  const Hdu &hdu = *table_.hdu;
  const RefColumns &refs = table_.refs;
  if (tooMany_)
    fail_in(in_.path, pStatus, BAD_TFORM,
            "%s: the merged file has more targets than its TARGET_ID "
            "column of type '%s' can number",
            hdu.label().c_str(), refs.target->tform.c_str());
  if (tooWide_)
    fail_in(in_.path, pStatus, BAD_TFORM,
            "%s: a renamed instrument is wider than its INSNAME column "
            "('%s')",
            hdu.label().c_str(), refs.insname->tform.c_str());
  if (*pStatus != 0)
    return;
  if (!danglingIds_.empty())
    plan_.warn("dangling", input_,
               hdu.label() + ": rows name TARGET_ID " + list_of(danglingIds_) +
                   ", missing from the file's OI_TARGET; kept as they were");
  if (!danglingStations_.empty())
    plan_.warn("dangling", input_,
               hdu.label() + ": STA_INDEX " + list_of(danglingStations_) +
                   " not in OI_ARRAY " + quoted(table_.arrname) +
                   "; kept as they were");
  if (!danglingInsnames_.empty()) {
    std::string names;
    for (const std::string &n : danglingInsnames_)
      names += (names.empty() ? "" : ", ") + quoted(n);
    plan_.warn("dangling", input_,
               hdu.label() + ": rows name INSNAME " + names +
                   ", which no OI_WAVELENGTH of this file has; kept as they "
                   "were");
  }
}

} // namespace tolvane::lossless
