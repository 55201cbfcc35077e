// The streaming merge: files merged into a file while only their target,
// array and wavelength tables, and one data table at a time, are held in
// memory. The file written is the one the in-memory road gives (read every
// input, select, merge, write), byte for byte: the same reader plans every
// table, the same merge steps renumber it and the same writer lays it out.
//
// A data table whose rows are exactly as the writer would write them, and
// that no record-by-record selection narrows, is copied as raw rows with
// only its TARGET_ID cells rewritten and its FLAG bytes put in the form
// the writer gives them; every other table is read into its record,
// selected, renumbered and written. The raw rows of a plain file are read
// with a few large reads of their own (data_unit_io.h), at the offsets the
// first pass found: the second pass then neither opens the file through
// CFITSIO again nor parses any header twice.
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fits/data_unit_io.h"
#include "fits/fits_handle.h"
#include "fits/header_guard.h"
#include "fits/read_ahead.h"
#include "records/merge.h"
#include "records/reader.h"
#include "records/selection.h"
#include "common/status.h"
#include "streamahead.h"
#include "records/write_into.h"
#include "fits/written_file.h"

using namespace tolvane;

namespace {

// A data table found by the first pass: where it is, and its keywords.
template <class Table> struct DataHeader {
  int hdu;
  Table header; // keywords only, no rows
  TablePlan plan;
  // Whether the layout's columns are stored as the writer stores them
  // (columns_as_written), whether the rows hold nothing else, in the
  // writer's order (rows_as_written), and where they start in the file.
  bool asWritten = false;
  bool sameRows = false;
  LONGLONG dataStart = 0;
  long rowBytes = 0;
};

struct Input {
  std::string path;
  // The file's target, array and wavelength tables, indexed as
  // read_oi_fits indexes them; after the selection, its selected part.
  oi_fits oi{};
  // The target table as read, through which records find their target
  // names when they are selected one by one.
  oi_fits matcher{};
  std::vector<DataHeader<oi_vis>> vis;
  std::vector<DataHeader<oi_vis2>> vis2;
  std::vector<DataHeader<oi_t3>> t3;
  // The file as the first pass left it, while few enough inputs are open:
  // CFITSIO then knows where each HDU starts and moves straight to the
  // tables copied, instead of reading every header before them again.
  FitsHandle file;
  // The file as a plain file, for the raw rows of its tables; closed when
  // the file is not one (or too many inputs are open already).
  DataUnitSource source;
  // Its data tables written by write_oi_merge, so that a selection keeping
  // none of them can be told.
  int tablesWritten = 0;

  Input() = default;
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;
  ~Input() {
    free_oi_fits(&oi);
    free_oi_target(&matcher.targets);
  }
};

template <class Table> std::vector<DataHeader<Table>> Input::*headers_of();
template <> std::vector<DataHeader<oi_vis>> Input::*headers_of<oi_vis>() {
  return &Input::vis;
}
template <> std::vector<DataHeader<oi_vis2>> Input::*headers_of<oi_vis2>() {
  return &Input::vis2;
}
template <> std::vector<DataHeader<oi_t3>> Input::*headers_of<oi_t3>() {
  return &Input::t3;
}

FitsHandle open_input(const std::string &path, STATUS *pStatus) {
  fitsfile *fptr = nullptr;
  guard_first_header(path.c_str(), pStatus);
  fits_open_file(&fptr, path.c_str(), READONLY, pStatus);
  return FitsHandle(*pStatus == 0 ? fptr : nullptr);
}

// Reads the configuration table of the current HDU and appends it to its
// list, as read_oi_fits does.
template <class Table>
void read_config_table(fitsfile *fptr, oi_fits &oi, GList **pLast,
                       STATUS *pStatus) {
  append_read<Table>(
      oi, pLast,
      [fptr](Table *pTab, STATUS *pStatus) {
        return read_current(fptr, pTab, nullptr, pStatus);
      },
      pStatus);
}

// Reads the keywords of the data table of the current HDU (with the
// revision warning) and checks its columns.
template <class Table>
void scan_data_table(fitsfile *fptr, int hdu, Input &in, STATUS *pStatus) {
  DataHeader<Table> found{};
  found.hdu = hdu;
  plan_table(fptr, found.header, nullptr, true, found.plan, pStatus);
  if (*pStatus != 0)
    return;
  const TableLayout &layout = TableTraits<Table>::layout;
  found.asWritten = columns_as_written(layout, found.plan);
  found.sameRows = rows_as_written(fptr, layout, found.plan);
  LONGLONG headStart = 0, dataEnd = 0;
  fits_get_hduaddrll(fptr, &headStart, &found.dataStart, &dataEnd, pStatus);
  found.rowBytes = static_cast<long>(fptr->Fptr->rowlength);
  if (*pStatus == 0)
    (in.*headers_of<Table>()).push_back(std::move(found));
}

// The indexes keep pointers to names inside the headers, so they are taken
// once the headers no longer move, kind by kind as read_oi_fits takes them.
template <class Table> void index_headers(Input &in) {
  for (DataHeader<Table> &h : in.*headers_of<Table>())
    index_names(in.oi, &h.header);
}

// The first pass over a file: one walk that checks each header, then reads
// its table, as it meets it, where read_oi_fits walks the file once for
// every kind: CFITSIO parses each header once. Each kind's tables still
// come in file order. The target table is the first one met, read as
// read_oi_target reads it; a file without one is left to read_oi_target
// itself, for its failure.
void read_tables(fitsfile *fptr, Input &in, STATUS *pStatus) {
  oi_fits &oi = in.oi;
  GList *lastArray = nullptr, *lastWave = nullptr;
  bool haveTarget = false;
  fits_movabs_hdu(fptr, 1, nullptr, pStatus);
  put_error_mark();
  char extname[FLEN_VALUE];
  while (next_binary_table(fptr, extname, pStatus) == 0) {
    int hdu = 0;
    fits_get_hdu_num(fptr, &hdu);
    if (std::strcmp(extname, layout::kTarget.extname) == 0) {
      if (!haveTarget) {
        ReportOnExit report("read_oi_target", pStatus);
        read_current(fptr, &oi.targets, nullptr, pStatus);
        haveTarget = *pStatus == 0;
      }
    } else if (std::strcmp(extname, layout::kArray.extname) == 0)
      read_config_table<oi_array>(fptr, oi, &lastArray, pStatus);
    else if (std::strcmp(extname, layout::kWavelength.extname) == 0)
      read_config_table<oi_wavelength>(fptr, oi, &lastWave, pStatus);
    else if (std::strcmp(extname, layout::kVis.extname) == 0)
      scan_data_table<oi_vis>(fptr, hdu, in, pStatus);
    else if (std::strcmp(extname, layout::kVis2.extname) == 0)
      scan_data_table<oi_vis2>(fptr, hdu, in, pStatus);
    else if (std::strcmp(extname, layout::kT3.extname) == 0)
      scan_data_table<oi_t3>(fptr, hdu, in, pStatus);
  }
  if (*pStatus != END_OF_FILE)
    return;
  *pStatus = 0;
  clear_error_mark();
  if (!haveTarget && read_oi_target(fptr, &oi.targets, pStatus) != 0)
    return;
  index_headers<oi_vis>(in);
  index_headers<oi_vis2>(in);
  index_headers<oi_t3>(in);
}

// How FLAG bytes read and written again come out: CFITSIO reads 'T' as
// true, 'F' and NUL as false and gives other bytes meanings of its own;
// the writer stores true as 'T' and false as 'F'. Asked of CFITSIO once,
// on a table in memory; null when that fails, and no table is then copied
// raw.
const unsigned char *flag_bytes_as_written() {
  static const std::vector<unsigned char> map = [] {
    std::vector<unsigned char> bytes(256);
    fitsfile *fptr = nullptr;
    STATUS status = 0;
    char ttype[] = "FLAG", tform[] = "1L", tunit[] = "";
    char *ttypes[] = {ttype}, *tforms[] = {tform}, *tunits[] = {tunit};
    put_error_mark();
    fits_create_file(&fptr, "mem://", &status);
    fits_create_tbl(fptr, BINARY_TBL, 0, 1, ttypes, tforms, tunits, "FLAGS",
                    &status);
    unsigned char all[256];
    for (int b = 0; b < 256; ++b)
      all[b] = static_cast<unsigned char>(b);
    fits_write_tblbytes(fptr, 1, 1, 256, all, &status);
    char values[256], nul = 0;
    int anynul = 0;
    fits_read_col(fptr, TLOGICAL, 1, 1, 1, 256, &nul, values, &anynul, &status);
    for (int b = 0; b < 256; ++b)
      bytes[b] = values[b] != 0 ? 'T' : 'F';
    if (fptr != nullptr) {
      STATUS closeStatus = 0;
      fits_close_file(fptr, &closeStatus);
    }
    clear_error_mark();
    if (status != 0)
      bytes.clear();
    return bytes;
  }();
  return map.empty() ? nullptr : map.data();
}

// Where the raw rows of an input table come from: the plain file at the
// table's offset when there is one, else CFITSIO, at the table's HDU.
struct RowSource {
  fitsfile *fptr;               // when source is closed
  DataUnitSource *source; // null or not a plain file: through CFITSIO
  LONGLONG dataStart;

  STATUS read(long row0, long n, long rowBytes, unsigned char *rows,
              STATUS *pStatus) const {
    if (source != nullptr && *source)
      return source->read(dataStart + static_cast<LONGLONG>(row0) * rowBytes,
                          static_cast<std::size_t>(n) * rowBytes, rows,
                          pStatus);
    return fits_read_tblbytes(fptr, row0 + 1, 1, n * rowBytes, rows, pStatus);
  }
};

// Copies the planned rows of an input table (of inRowBytes bytes each) into
// a new table of the output whose header is `header` (already renumbered),
// rewriting TARGET_IDs through ids and normalising FLAG bytes. Each of the
// layout's columns is stored as the writer stores it (columns_as_written);
// unless sameRows, the input rows hold them elsewhere or beside other
// columns, and the cells of each are gathered into the writer's row.
template <class Table>
void copy_raw_rows(const RowSource &in, long inRowBytes, bool sameRows,
                   fitsfile *out, const Table &header, const TablePlan &plan,
                   const TargetIds &ids, int extver,
                   const char *originalInsname, const char *source,
                   STATUS *pStatus) {
  const TableLayout &layout = TableTraits<Table>::layout;
  write_header(out, header, extver, pStatus);
  long chunk = 1;
  fits_get_rowsize(out, &chunk, pStatus);
  if (*pStatus != 0)
    return;
  // Where each column's cells lie in the input row and in the output's.
  struct Span {
    long from, to, bytes;
  };
  std::vector<Span> spans;
  long rowBytes = 0, idAt = -1, flagAt = -1;
  for (std::size_t i = 0; i < layout.cols.size(); ++i) {
    const ColumnDef &col = layout.cols[i];
    const long count = col.count == kPerChannel ? plan.nchan : col.count;
    const long bytes = count * stored_size(col);
    if (bytes == 0)
      continue;
    if (i == 0)
      idAt = rowBytes;
    if (col.datatype == TLOGICAL)
      flagAt = rowBytes;
    spans.push_back({plan.cols[i].raw.offset, rowBytes, bytes});
    rowBytes += bytes;
  }
  if (out->Fptr->rowlength != rowBytes || (sameRows && inRowBytes != rowBytes)) {
    fail(pStatus, BAD_ROW_WIDTH, "%s rows of %ld bytes cannot be copied",
         layout.extname, inRowBytes);
    return;
  }
  const unsigned char *flags = flag_bytes_as_written();
  using Traits = TableTraits<Table>;
  static_assert(Traits::layout.cols[0].field ==
                    offsetof(typename Traits::Record, target_id),
                "TARGET_ID leads every data table's layout");
  const int idBytes = stored_size(layout.cols[0]);
  chunk = std::max(chunk, raw::kChunkBytes / std::max(inRowBytes, 1L));
  chunk = std::max(1L, std::min(chunk, plan.nrows));
  std::vector<unsigned char> input(static_cast<std::size_t>(chunk) *
                                   inRowBytes);
  std::vector<unsigned char> gathered(
      sameRows ? 0 : static_cast<std::size_t>(chunk) * rowBytes);
  unsigned char *const rows = sameRows ? input.data() : gathered.data();
  long dangling = 0;
  for (long row0 = 0; row0 < plan.nrows && *pStatus == 0; row0 += chunk) {
    const long n = std::min(chunk, plan.nrows - row0);
    in.read(row0, n, inRowBytes, input.data(), pStatus);
    if (*pStatus != 0)
      break;
    for (long r = 0; r < n; ++r) {
      unsigned char *row = rows + r * rowBytes;
      if (!sameRows)
        for (const Span &span : spans)
          std::memcpy(row + span.to, input.data() + r * inRowBytes + span.from,
                      static_cast<std::size_t>(span.bytes));
      int targetId = 0;
      raw::decode(TINT, idBytes, row + idAt, &targetId, 1);
      const auto found = ids.find(targetId);
      targetId = found != ids.end() ? found->second : kNoTarget;
      dangling += targetId == kNoTarget;
      raw::encode(TINT, idBytes, &targetId, row + idAt, 1);
      for (long c = 0; c < plan.nchan; ++c)
        row[flagAt + c] = flags[row[flagAt + c]];
    }
    fits_write_tblbytes(out, row0 + 1, 1, n * rowBytes, rows, pStatus);
  }
  warn_dangling(source, layout.extname, originalInsname, header.date_obs,
                dangling, plan.nrows);
}

} // namespace

// Inputs beyond this many are opened again by CFITSIO for the data tables
// it must convert, so that a merge of thousands of files stays within the
// process's file limit and CFITSIO's buffers (about 115 KB an open file)
// do not grow with the number of inputs.
constexpr std::size_t kKeptOpen = 256;

// How many plain descriptors the inputs' raw rows may hold open at once:
// a quarter of the process's limit, as the caller may hold a descriptor
// of its own for every input (tolvane merge does) and CFITSIO holds some,
// and no more than 1024; the others are opened again for their copy,
// which costs one open each.
std::size_t plain_files_kept_open() {
  constexpr rlim_t kMargin = 128, kMost = 1024;
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= kMargin)
    return 0;
  return static_cast<std::size_t>(
      std::min<rlim_t>((limit.rlim_cur - kMargin) / 4, kMost));
}

namespace {

// Whether every data table of the input is copied as raw rows: no
// record-by-record selection, and each stored as the writer stores it.
template <class Table> bool all_as_written(const Input &in) {
  for (const DataHeader<Table> &h : in.*headers_of<Table>())
    if (!h.asWritten)
      return false;
  return true;
}

bool copied_raw(const Input &in, const Criteria *c) {
  return (c == nullptr || !c->byRecord()) &&
         flag_bytes_as_written() != nullptr && all_as_written<oi_vis>(in) &&
         all_as_written<oi_vis2>(in) && all_as_written<oi_t3>(in);
}

} // namespace

namespace {

// Files read ahead of the add_oi_merge_input calls that name them (see
// read_ahead.h).
struct Ahead {
  std::vector<std::string> names;
  std::size_t first = 0; // the stream's index of names[0]
  std::size_t next = 0;  // the one the next call should name
  std::unique_ptr<ReadAhead<Input>> reader;
};

} // namespace

struct oi_merge_stream {
  // The selection, on names of the stream's own; criteria is null when
  // everything is kept.
  std::vector<std::string> targetNames, insnames;
  GList *targetList = nullptr, *insnameList = nullptr;
  oi_selection selection{};
  std::unique_ptr<Criteria> criteria;

  std::vector<std::unique_ptr<Input>> inputs;
  std::size_t plainKept = plain_files_kept_open();
  oi_fits output{};
  bool haveOutput = false;
  // The workers read with the selection above: stopped before it goes.
  std::unique_ptr<Ahead> ahead;

  ~oi_merge_stream() {
    stop_ahead();
    g_list_free(targetList);
    g_list_free(insnameList);
    if (haveOutput)
      free_oi_fits(&output);
  }

  void stop_ahead() { ahead.reset(); }
};

namespace {

// The copy of every selected data table of one kind of every input.
template <class Table>
void copy_data_tables(oi_merge_stream &stream, fitsfile *out,
                      GHashTable *targetIdHash, GList *maps, STATUS *pStatus) {
  const TableLayout &layout = TableTraits<Table>::layout;
  const Criteria *c = stream.criteria.get();
  int extver = 1;
  GList *map = maps;
  std::size_t index = 0;
  for (auto &in : stream.inputs) {
    // Beyond the files kept open, each is opened for its copy only.
    struct Release {
      DataUnitSource &source;
      bool now;
      ~Release() {
        if (now)
          source.release();
      }
    } release{in->source, index++ >= stream.plainKept};
    auto *insnameHash = static_cast<GHashTable *>(map->data);
    map = map->next;
    const auto &headers = (*in).*headers_of<Table>();
    if (headers.empty() || *pStatus != 0)
      continue;
    const TargetIds ids = new_target_ids(in->oi, targetIdHash);
    // CFITSIO opens the file again only for a table it must convert.
    FitsHandle reopened;
    auto cfitsio_file = [&]() -> fitsfile * {
      if (!in->file && !reopened)
        reopened = open_input(in->path, pStatus);
      return in->file ? in->file.get() : reopened.get();
    };
    for (const DataHeader<Table> &found : headers) {
      if (*pStatus != 0)
        break;
      if (c != nullptr && !c->keeps_insname(found.header.insname))
        continue;
      Table table = found.header;
      const TablePlan &plan = found.plan;
      const bool byRecord = c != nullptr && c->byRecord();
      const bool raw = !byRecord && flag_bytes_as_written() != nullptr &&
                       found.asWritten;
      fitsfile *fptr = nullptr;
      if (!raw || !in->source) {
        // The file is as the first pass found it: its plan holds.
        fptr = cfitsio_file();
        fits_movabs_hdu(fptr, found.hdu, nullptr, pStatus);
        if (*pStatus != 0)
          break;
      }
      if (raw) {
        char insname[sizeof table.insname];
        std::memcpy(insname, table.insname, sizeof insname);
        remap_table(table, ids, insnameHash, in->path.c_str());
        copy_raw_rows(RowSource{fptr, &in->source, found.dataStart},
                      found.rowBytes, found.sameRows, out, table, plan, ids,
                      extver++, insname, in->path.c_str(), pStatus);
        ++in->tablesWritten;
        continue;
      }
      read_rows(fptr, table, plan, pStatus);
      if (*pStatus == 0 &&
          (c == nullptr || select_data_table(table, in->matcher, *c))) {
        remap_table(table, ids, insnameHash, in->path.c_str());
        write_table(out, table, extver++, pStatus);
        ++in->tablesWritten;
      }
      release_table(table);
    }
    if (*pStatus == END_OF_FILE) {
      // Inside a table the end of the file is a truncated input.
      *pStatus = READ_ERROR;
      fits_write_errmsg("table data end early: the file is truncated");
    }
    if (*pStatus != 0)
      add_message("while copying the %s tables of %s", layout.extname,
                  in->path.c_str());
  }
}

} // namespace

extern "C" {

oi_merge_stream *new_oi_merge_stream(const oi_selection *pSelection) {
  try {
    auto stream = std::make_unique<oi_merge_stream>();
    init_oi_selection(&stream->selection);
    if (pSelection != nullptr) {
      for (const GList *l = pSelection->targetList; l != nullptr; l = l->next)
        stream->targetNames.emplace_back(static_cast<const char *>(l->data));
      for (const GList *l = pSelection->insnameList; l != nullptr; l = l->next)
        stream->insnames.emplace_back(static_cast<const char *>(l->data));
      // The lists point into the vectors, which no longer grow.
      for (auto it = stream->targetNames.rbegin();
           it != stream->targetNames.rend(); ++it)
        stream->targetList =
            g_list_prepend(stream->targetList, const_cast<char *>(it->c_str()));
      for (auto it = stream->insnames.rbegin(); it != stream->insnames.rend();
           ++it)
        stream->insnameList = g_list_prepend(stream->insnameList,
                                             const_cast<char *>(it->c_str()));
      stream->selection.targetList = stream->targetList;
      stream->selection.insnameList = stream->insnameList;
      stream->selection.mjdMin = pSelection->mjdMin;
      stream->selection.mjdMax = pSelection->mjdMax;
      stream->criteria = std::make_unique<Criteria>(stream->selection);
    }
    return stream.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

} // extern "C"

namespace {

// Reads filename as the stream's input number `index`: everything that
// adding it does but taking its place, so that a worker can do it ahead.
// It reads nothing of the stream that adding inputs changes.
std::unique_ptr<Input> read_input(const oi_merge_stream &stream,
                                  const char *filename, std::size_t index,
                                  STATUS *pStatus) {
  auto in = std::make_unique<Input>();
  in->path = filename;
  FitsHandle fptr = open_input(in->path, pStatus);
  if (*pStatus != 0)
    return nullptr;
  oi_fits &oi = in->oi;
  oi.arrayHash = g_hash_table_new(g_str_hash, g_str_equal);
  oi.wavelengthHash = g_hash_table_new(g_str_hash, g_str_equal);
  read_tables(fptr.get(), *in, pStatus);
  if (*pStatus != 0)
    return nullptr;
  if (stream.criteria != nullptr) {
    // Records meet their target names through the table as read; the
    // merge sees the selected one.
    if (oi_target *copy = dup_oi_target(&oi.targets)) {
      in->matcher.targets = *copy;
      std::free(copy);
    } else {
      fail(pStatus, MEMORY_ALLOCATION, "out of memory reading %s", filename);
      return nullptr;
    }
    select_oi_fits(&oi, &stream.selection);
  }
  // A file whose tables are all copied raw is read through its own
  // descriptor (closed until its copy once too many are open); another
  // keeps CFITSIO's handle while few are open.
  in->source = plain_source(fptr.get());
  if (in->source && index >= stream.plainKept)
    in->source.release();
  if (!(in->source && copied_raw(*in, stream.criteria.get())) &&
      index < kKeptOpen)
    in->file = std::move(fptr);
  return in;
}

// The next input as read ahead; null when the call names another file
// than the next announced, or the read failed: the reading ahead then
// stops, and the caller reads the file alone.
std::unique_ptr<Input> take_ahead(oi_merge_stream &stream,
                                  const char *filename) {
  Ahead &ahead = *stream.ahead;
  std::unique_ptr<Input> in;
  if (ahead.next < ahead.names.size() && ahead.names[ahead.next] == filename &&
      ahead.first + ahead.next == stream.inputs.size())
    in = ahead.reader->take(ahead.next++);
  if (in == nullptr)
    stream.stop_ahead();
  return in;
}

} // namespace

extern "C" {

STATUS add_oi_merge_input(oi_merge_stream *pStream, const char *filename,
                          STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  ReportOnExit report("add_oi_merge_input", pStatus);
  guarded(pStatus, [&] {
    std::unique_ptr<Input> in;
    if (pStream->ahead != nullptr)
      in = take_ahead(*pStream, filename);
    if (in == nullptr)
      in = read_input(*pStream, filename, pStream->inputs.size(), pStatus);
    if (*pStatus == 0)
      pStream->inputs.push_back(std::move(in));
  });
  return *pStatus;
}

void init_oi_merge_ahead_options(oi_merge_ahead_options *pOptions) {
  std::memset(pOptions, 0, sizeof *pOptions);
  pOptions->version = OI_MERGE_AHEAD_OPTIONS_VERSION;
}

STATUS read_oi_merge_inputs_ahead(oi_merge_stream *pStream,
                                  const char *const *filenames, int n,
                                  const oi_merge_ahead_options *pOptions,
                                  STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  ReportOnExit report("read_oi_merge_inputs_ahead", pStatus);
  oi_merge_ahead_options options;
  init_oi_merge_ahead_options(&options);
  if (pOptions != nullptr) {
    if (pOptions->version != OI_MERGE_AHEAD_OPTIONS_VERSION) {
      fail(pStatus, BAD_OPTION,
           "read-ahead options of version %d; this library knows version %d",
           pOptions->version, OI_MERGE_AHEAD_OPTIONS_VERSION);
      return *pStatus;
    }
    options = *pOptions;
  }
  if (n < 0 || (n > 0 && filenames == nullptr) || options.threads < 0) {
    fail(pStatus, BAD_OPTION, "read ahead of %d files, on %d threads", n,
         options.threads);
    return *pStatus;
  }
  for (int i = 0; i < n; ++i)
    if (filenames[i] == nullptr) {
      fail(pStatus, NULL_INPUT_PTR, "file %d is a null name", i + 1);
      return *pStatus;
    }
  pStream->stop_ahead();
  const int threads =
      read_ahead_threads(static_cast<std::size_t>(n), options.threads);
  if (threads == 0)
    return *pStatus;
  guarded(pStatus, [&] {
    auto ahead = std::make_unique<Ahead>();
    ahead->names.assign(filenames, filenames + n);
    ahead->first = pStream->inputs.size();
    // Adding a file read ahead then allocates nothing: no failure of its
    // own can meet the workers' messages.
    pStream->inputs.reserve(ahead->first + ahead->names.size());
    const oi_merge_stream &stream = *pStream;
    const Ahead &names = *ahead;
    ahead->reader = std::make_unique<ReadAhead<Input>>(
        names.names.size(),
        [&stream, &names](std::size_t i, STATUS *pStatus) {
          return read_input(stream, names.names[i].c_str(), names.first + i,
                            pStatus);
        },
        threads);
    if (ahead->reader->running())
      pStream->ahead = std::move(ahead);
  });
  return *pStatus;
}

STATUS write_oi_merge(oi_merge_stream *pStream, const char *outFile,
                      int *pResult, STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  ReportOnExit report("write_oi_merge", pStatus);
  return tolvane::write_oi_merge_into(
      pStream,
      [outFile](fitsfile **pOut, STATUS *pStatus) {
        fits_create_file(pOut, outFile, pStatus);
      },
      pResult, pStatus);
}

} // extern "C"

namespace tolvane {

STATUS write_oi_merge_into(
    oi_merge_stream *pStream,
    const std::function<void(fitsfile **, STATUS *)> &create, int *pResult,
    STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  *pResult = OI_MERGE_OK;
  // Files read ahead and never added are not merged.
  pStream->stop_ahead();
  if (pStream->haveOutput) {
    free_oi_fits(&pStream->output);
    pStream->haveOutput = false;
  }
  GList *inList = nullptr, *last = nullptr;
  for (auto &in : pStream->inputs)
    append_link(&inList, &last, &in->oi);
  oi_fits &output = pStream->output;
  init_oi_fits(&output);
  pStream->haveOutput = true;
  GHashTable *targetIdHash = merge_targets(inList, &output, pResult);
  GList *maps = nullptr;
  if (*pResult == OI_MERGE_OK && !merge_wavelengths(inList, &output, &maps))
    *pResult = OI_MERGE_NO_MEMORY;
  g_list_free(inList);
  if (*pResult == OI_MERGE_OK) {
    fitsfile *out = nullptr;
    create(&out, pStatus);
    if (*pStatus == 0) {
      guarded(pStatus, [&] {
        write_oi_target(out, output.targets, pStatus);
        int extver = 1;
        for (GList *l = output.wavelengthList; l != nullptr; l = l->next)
          write_oi_wavelength(out, *static_cast<oi_wavelength *>(l->data),
                              extver++, pStatus);
        copy_data_tables<oi_vis>(*pStream, out, targetIdHash, maps, pStatus);
        copy_data_tables<oi_vis2>(*pStream, out, targetIdHash, maps, pStatus);
        copy_data_tables<oi_t3>(*pStream, out, targetIdHash, maps, pStatus);
      });
      close_written(out, pStatus);
    }
  } else if (*pResult == OI_MERGE_NO_MEMORY) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Out of memory merging");
  }
  if (targetIdHash != nullptr)
    g_hash_table_destroy(targetIdHash);
  destroy_maps(maps);
  return *pStatus;
}

} // namespace tolvane

extern "C" {

int oi_merge_stream_inputs(const oi_merge_stream *pStream) {
  return static_cast<int>(pStream->inputs.size());
}

const oi_fits *oi_merge_stream_input(const oi_merge_stream *pStream, int i) {
  if (i < 0 || i >= oi_merge_stream_inputs(pStream))
    return nullptr;
  return &pStream->inputs[i]->oi;
}

int oi_merge_stream_input_tables(const oi_merge_stream *pStream, int i,
                                 int *pWritten) {
  if (i < 0 || i >= oi_merge_stream_inputs(pStream))
    return -1;
  const Input &in = *pStream->inputs[static_cast<std::size_t>(i)];
  if (pWritten != nullptr)
    *pWritten = in.tablesWritten;
  return static_cast<int>(in.vis.size() + in.vis2.size() + in.t3.size());
}

const oi_fits *oi_merge_stream_output(const oi_merge_stream *pStream) {
  return pStream->haveOutput ? &pStream->output : nullptr;
}

void free_oi_merge_stream(oi_merge_stream *pStream) { delete pStream; }

} // extern "C"
