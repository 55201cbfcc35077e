/*
 * columns.h: a dataset's tables as Python values, for the Python side of
 * oifile (oifile/tables.py), which makes the tables' objects of them.
 *
 * Each column crosses as a tuple (bytes, dtype, shape): the values packed
 * in a new bytes object, the numpy type code of one cell and the array's
 * shape. The Python side makes numpy arrays over those bytes, which are
 * immutable and owned by the array, so that an array is read-only and
 * outlives the dataset and any select() of it. None of this needs numpy:
 * without it the datasets still read and write, and only array access
 * fails (in Python).
 *
 * Written against the part of the Python C API that 2.7 and 3 share.
 */
#ifndef OIFILE_COLUMNS_H
#define OIFILE_COLUMNS_H

#include <Python.h>

#include "oifile.h"

/* The kinds of table, in the order of OiFits' lists. */
enum table_kind {
  TABLE_ARRAY,
  TABLE_WAVELENGTH,
  TABLE_VIS,
  TABLE_VIS2,
  TABLE_T3,
  TABLE_KINDS
};

/*
 * [(keywords, columns), ...] of every table of one kind of pOi, in list
 * order: keywords a dict of the table's keywords by attribute name (a data
 * table's also "_wavelength" and "_array", the position in pOi's lists of
 * the tables its INSNAME and ARRNAME name, or -1), columns a dict of
 * (bytes, dtype, shape) by column name. A new reference, or null with an
 * exception set (ValueError for a kind out of range).
 */
PyObject *oifile_tables(const oi_fits *pOi, int kind);

/*
 * Stores value, a new reference that is always released (null for a
 * failure, which is passed on), in dict under name. True when stored;
 * false with an exception set.
 */
int oifile_put(PyObject *dict, const char *name, PyObject *value);

/*
 * text as a Python string, decoded as the interpreter decodes its own file
 * names; a new reference, or null with an exception set. The module's
 * wrapper (oifile.i) provides it, with SWIG's conversion, so that every
 * string of the module crosses alike.
 */
PyObject *oifile_text(const char *text);

#endif
