// The reader's two steps, for code that reads tables itself: planning a
// table (its keywords read, its counts checked, its columns looked up) and
// reading its rows.
#ifndef TOLVANE_READER_H
#define TOLVANE_READER_H

#include <vector>

#include "records/raw_rows.h"
#include "records/tables.h"

namespace tolvane {

// How one column of the file fills its record field.
struct ColumnPlan {
  int colnum = 0;
  long perRow = 0;    // values stored per row (strings: substrings)
  long width = 0;     // strings: characters of one value
  raw::RawColumn raw; // where its cells sit in the raw rows, if it can
};

// How the rows of the current HDU are read.
struct TablePlan {
  long nrows = 0;
  long nchan = 0;
  std::vector<ColumnPlan> cols;
};

// Reads the keywords of the current HDU into the zeroed record t (a table
// revision other than 1 prints its warning when warnRevision is set) and
// plans its rows: counts checked against the record and the file, columns
// looked up and checked, nothing allocated. name, when given, replaces the
// naming keyword.
template <class Table>
void plan_table(fitsfile *fptr, Table &t, const char *name, bool warnRevision,
                TablePlan &plan, STATUS *pStatus);

// Allocates t's arrays and reads the planned rows into them. The row count
// is set first, so that t can be released whatever happens.
template <class Table>
void read_rows(fitsfile *fptr, Table &t, const TablePlan &plan,
               STATUS *pStatus);

// Whether every row of the current HDU is, byte for byte, the row that
// write_table writes: the layout's columns in its order, each stored as the
// writer stores it, nothing else in the row.
bool rows_as_written(fitsfile *fptr, const TableLayout &layout,
                     const TablePlan &plan);

// Whether each of the layout's columns is stored in the current HDU as the
// writer stores it, wherever it lies in the row and whatever other columns
// the row holds: its cells are then, byte for byte, the writer's.
bool columns_as_written(const TableLayout &layout, const TablePlan &plan);

// Moves to the next binary table after the current HDU and reads its
// EXTNAME into extname (FLEN_VALUE bytes): the step of the relative scan,
// with its checks (a table without EXTNAME, a file cut short, a header
// CFITSIO could not parse fail it). END_OF_FILE when no HDU follows.
STATUS next_binary_table(fitsfile *fptr, char *extname, STATUS *pStatus);

} // namespace tolvane

#endif
