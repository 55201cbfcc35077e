/*
 * columns.c: a dataset's tables as Python values (columns.h).
 *
 * Each kind of table is described once below, as the fields of its rows
 * that become columns; one packer walks every description.
 */
#include "columns.h"

#include <stddef.h>
#include <string.h>

#if PY_MAJOR_VERSION >= 3
/* Python 3 has no PyInt calls; PyLong_FromLong takes the same argument, so the code below keeps
   one spelling for both versions. */
#define PyInt_FromLong PyLong_FromLong
#endif

enum column_kind {
  COLUMN_INT,      /* int: (rows,) */
  COLUMN_FLOAT,    /* float: (rows,) */
  COLUMN_DOUBLE,   /* double: (rows,) */
  COLUMN_INTS,     /* int[width]: (rows, width) */
  COLUMN_DOUBLES,  /* double[width]: (rows, width) */
  COLUMN_STRING,   /* char[width + 1]: (rows,) of width bytes */
  COLUMN_CHANNELS, /* DATA *, nwave values: (rows, nwave) */
  COLUMN_FLAGS     /* BOOL *, nwave values: (rows, nwave) of bool */
};

/* One column of a table. A description is an array of these ended by an entry with a NULL name,
   where pack_columns stops, so a new column goes before that entry. */
typedef struct {
  const char *name;
  enum column_kind kind;
  size_t offset; /* of the field in its row */
  /* Values per row, or bytes for a string without its terminator. The channel and flag kinds
     ignore it and take the table's nwave, hence the 0 in their entries. */
  int width;
} column_def;

/* The member's own name becomes the column name, so renaming a record member renames the column
   that Python sees. */
#define COLUMN(type, field, kind, width) \
  { #field, kind, offsetof(type, field), width }

static const column_def element_columns[] = {
  COLUMN(element, tel_name, COLUMN_STRING, 16),
  COLUMN(element, sta_name, COLUMN_STRING, 16),
  COLUMN(element, sta_index, COLUMN_INT, 1),
  COLUMN(element, diameter, COLUMN_FLOAT, 1),
  COLUMN(element, staxyz, COLUMN_DOUBLES, 3),
  { NULL, COLUMN_INT, 0, 0 }};

static const column_def vis_columns[] = {
  COLUMN(oi_vis_record, target_id, COLUMN_INT, 1),
  COLUMN(oi_vis_record, time, COLUMN_DOUBLE, 1),
  COLUMN(oi_vis_record, mjd, COLUMN_DOUBLE, 1),
  COLUMN(oi_vis_record, int_time, COLUMN_DOUBLE, 1),
  COLUMN(oi_vis_record, visamp, COLUMN_CHANNELS, 0),
  COLUMN(oi_vis_record, visamperr, COLUMN_CHANNELS, 0),
  COLUMN(oi_vis_record, visphi, COLUMN_CHANNELS, 0),
  COLUMN(oi_vis_record, visphierr, COLUMN_CHANNELS, 0),
  COLUMN(oi_vis_record, ucoord, COLUMN_DOUBLE, 1),
  COLUMN(oi_vis_record, vcoord, COLUMN_DOUBLE, 1),
  COLUMN(oi_vis_record, sta_index, COLUMN_INTS, 2),
  COLUMN(oi_vis_record, flag, COLUMN_FLAGS, 0),
  { NULL, COLUMN_INT, 0, 0 }};

static const column_def vis2_columns[] = {
  COLUMN(oi_vis2_record, target_id, COLUMN_INT, 1),
  COLUMN(oi_vis2_record, time, COLUMN_DOUBLE, 1),
  COLUMN(oi_vis2_record, mjd, COLUMN_DOUBLE, 1),
  COLUMN(oi_vis2_record, int_time, COLUMN_DOUBLE, 1),
  COLUMN(oi_vis2_record, vis2data, COLUMN_CHANNELS, 0),
  COLUMN(oi_vis2_record, vis2err, COLUMN_CHANNELS, 0),
  COLUMN(oi_vis2_record, ucoord, COLUMN_DOUBLE, 1),
  COLUMN(oi_vis2_record, vcoord, COLUMN_DOUBLE, 1),
  COLUMN(oi_vis2_record, sta_index, COLUMN_INTS, 2),
  COLUMN(oi_vis2_record, flag, COLUMN_FLAGS, 0),
  { NULL, COLUMN_INT, 0, 0 }};

static const column_def t3_columns[] = {
  COLUMN(oi_t3_record, target_id, COLUMN_INT, 1),
  COLUMN(oi_t3_record, time, COLUMN_DOUBLE, 1),
  COLUMN(oi_t3_record, mjd, COLUMN_DOUBLE, 1),
  COLUMN(oi_t3_record, int_time, COLUMN_DOUBLE, 1),
  COLUMN(oi_t3_record, t3amp, COLUMN_CHANNELS, 0),
  COLUMN(oi_t3_record, t3amperr, COLUMN_CHANNELS, 0),
  COLUMN(oi_t3_record, t3phi, COLUMN_CHANNELS, 0),
  COLUMN(oi_t3_record, t3phierr, COLUMN_CHANNELS, 0),
  COLUMN(oi_t3_record, u1coord, COLUMN_DOUBLE, 1),
  COLUMN(oi_t3_record, v1coord, COLUMN_DOUBLE, 1),
  COLUMN(oi_t3_record, u2coord, COLUMN_DOUBLE, 1),
  COLUMN(oi_t3_record, v2coord, COLUMN_DOUBLE, 1),
  COLUMN(oi_t3_record, sta_index, COLUMN_INTS, 3),
  COLUMN(oi_t3_record, flag, COLUMN_FLAGS, 0),
  { NULL, COLUMN_INT, 0, 0 }};

/* (bytes, dtype, shape) of one column of nrows rows of stride bytes;
   null with an exception set when it cannot be made. */
static PyObject *pack_column(const char *rows, size_t stride, long nrows,
                             int nwave, const column_def *column) {
  size_t cell, perRow, i;
  int width = column->width;
  char dtype[16];
  PyObject *packed, *shape;
  char *out;

  switch (column->kind) {
  case COLUMN_INT:
  case COLUMN_INTS:
    cell = sizeof(int);
    /* The = prefix means native byte order, matching cells copied straight from memory; with a
       four-byte int the code is =i4. */
    PyOS_snprintf(dtype, sizeof dtype, "=i%d", (int)sizeof(int));
    break;
  case COLUMN_FLOAT:
    cell = sizeof(float);
    PyOS_snprintf(dtype, sizeof dtype, "=f%d", (int)sizeof(float));
    break;
  case COLUMN_STRING:
    /* A string is a single cell of width bytes: a width of 16 gives S16 and 16 bytes per row, so
       perRow below must not multiply by width again. */
    cell = (size_t)width;
    PyOS_snprintf(dtype, sizeof dtype, "S%d", width);
    break;
  case COLUMN_FLAGS:
    cell = 1;
    strcpy(dtype, "?");
    width = nwave;
    break;
  case COLUMN_CHANNELS:
    /* Channel values share the double case, so their bytes are copied as doubles and DATA must be
       that type. */
    width = nwave;
    /* fall through */
  default:
    cell = sizeof(double);
    PyOS_snprintf(dtype, sizeof dtype, "=f%d", (int)sizeof(double));
    break;
  }
  /* These kinds keep their second dimension even when it is 1: five rows of one channel have shape
     (5, 1), five scalars (5,). */
  if (column->kind == COLUMN_INTS || column->kind == COLUMN_DOUBLES ||
      column->kind == COLUMN_CHANNELS || column->kind == COLUMN_FLAGS)
    shape = Py_BuildValue("(li)", nrows, width);
  else
    shape = Py_BuildValue("(l)", nrows);
  if (shape == NULL)
    return NULL;

  perRow = column->kind == COLUMN_STRING ? cell : cell * (size_t)width;
  /* Checked before any size is used: negative counts would turn huge as size_t, and dividing finds
     a product past PY_SSIZE_T_MAX without overflowing. perRow is 0 when there are no channels, so
     that is kept out of the divisor. For 3 rows of 4 doubles, perRow is 32 and the total 96 bytes. */
  if (nrows < 0 || width < 0 ||
      (perRow > 0 && (size_t)nrows > (size_t)PY_SSIZE_T_MAX / perRow)) {
    Py_DECREF(shape);
    return PyErr_NoMemory();
  }
  /* With a NULL source the bytes start uninitialised and may be written only until the object is
     shared, so the loop has to fill every one. */
  packed = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)(perRow * (size_t)nrows));
  if (packed == NULL) {
    Py_DECREF(shape);
    return NULL;
  }
  out = PyBytes_AS_STRING(packed);
  for (i = 0; i < (size_t)nrows; ++i, out += perRow) {
    const char *field = rows + i * stride + column->offset;
    if (column->kind == COLUMN_STRING) {
      /* NUL-padded, as numpy's fixed-width byte strings are. */
      strncpy(out, field, perRow);
    } else if (column->kind == COLUMN_CHANNELS || column->kind == COLUMN_FLAGS) {
      const char *channels;
      /* The field holds a pointer to the values, not the values. Copying it out with memcpy serves
         both DATA * and BOOL * members without reading either through the wrong pointer type. */
      memcpy(&channels, field, sizeof channels);
      /* A row whose pointer is null still needs its bytes set, so it becomes zeros, or false for
         flags. */
      if (perRow == 0 || channels == NULL) {
        memset(out, 0, perRow);
      } else if (column->kind == COLUMN_FLAGS) {
        /* Each flag is read as one byte, so BOOL has to be one byte wide. */
        int k;
        /* Any non-zero BOOL is a flag; numpy's bool holds 0 or 1. */
        for (k = 0; k < nwave; ++k)
          out[k] = channels[k] != 0;
      } else {
        memcpy(out, channels, perRow);
      }
    } else {
      memcpy(out, field, perRow);
    }
  }
  /* N hands the references to packed and shape to the tuple, so neither is released here; s copies
     dtype, which is local to this call. */
  return Py_BuildValue("(NsN)", packed, dtype, shape);
}

/* A dict of the columns of defs over the rows; null with an exception. */
static PyObject *pack_columns(const void *rows, size_t stride, long nrows,
                              int nwave, const column_def *defs) {
  PyObject *columns = PyDict_New();
  const column_def *column;

  if (columns == NULL)
    return NULL;
  for (column = defs; column->name != NULL; ++column) {
    PyObject *packed = pack_column((const char *)rows, stride, nrows, nwave,
                                   column);
    /* The dictionary takes its own reference, so packed is released on success as well as on
       failure. One failed column discards the whole dictionary. */
    if (packed == NULL || PyDict_SetItemString(columns, column->name, packed) != 0) {
      Py_XDECREF(packed);
      Py_DECREF(columns);
      return NULL;
    }
    Py_DECREF(packed);
  }
  return columns;
}

/* Accepting a null value lets callers pass a constructor call straight in and chain puts with ||,
   which stops at the first failure with its exception still set. */
int oifile_put(PyObject *dict, const char *name, PyObject *value) {
  int stored;
  if (value == NULL)
    return 0;
  stored = PyDict_SetItemString(dict, name, value) == 0;
  Py_DECREF(value);
  return stored;
}

/* The position in list of the first table whose name (a char[71] at
   offset) is name, or -1: the table a data table's INSNAME or ARRNAME
   names, as read_oi_fits indexes it. */
static long position_of(GList *list, size_t offset, const char *name) {
  /* Counts from 0, and the first match wins: in a list named A, B, B, looking up B gives 1. */
  long position = 0;
  /* An empty name refers to no table, even if one in the list has an empty name too. */
  if (name[0] == '\0')
    return -1;
  for (; list != NULL; list = list->next, ++position)
    if (strcmp((const char *)list->data + offset, name) == 0)
      return position;
  return -1;
}

/* The keywords every data table has; null with an exception set. */
static PyObject *data_keywords(const oi_fits *pOi, int revision,
                               const char *date_obs, const char *arrname,
                               const char *insname, long numrec, int nwave) {
  PyObject *keywords = PyDict_New();
  if (keywords == NULL)
    return NULL;
  if (!oifile_put(keywords, "revision", PyInt_FromLong(revision)) ||
      !oifile_put(keywords, "date_obs", oifile_text(date_obs)) ||
      !oifile_put(keywords, "arrname", oifile_text(arrname)) ||
      !oifile_put(keywords, "insname", oifile_text(insname)) ||
      !oifile_put(keywords, "numrec", PyInt_FromLong(numrec)) ||
      !oifile_put(keywords, "nwave", PyInt_FromLong(nwave)) ||
      !oifile_put(keywords, "_wavelength",
                  PyInt_FromLong(position_of(pOi->wavelengthList,
                                             offsetof(oi_wavelength, insname),
                                             insname))) ||
      !oifile_put(keywords, "_array",
                  PyInt_FromLong(position_of(pOi->arrayList,
                                             offsetof(oi_array, arrname),
                                             arrname)))) {
    Py_DECREF(keywords);
    return NULL;
  }
  return keywords;
}

/* (keywords, columns) of one table of the given kind. */
static PyObject *table_entry(const oi_fits *pOi, int kind, const void *table) {
  /* Both start null, and columns are made only once keywords exist, so the single test of columns
     after the switch catches a failure of either. */
  PyObject *keywords = NULL, *columns = NULL;

  switch (kind) {
  case TABLE_ARRAY: {
    const oi_array *pArray = (const oi_array *)table;
    keywords = PyDict_New();
    if (keywords != NULL &&
        (!oifile_put(keywords, "revision", PyInt_FromLong(pArray->revision)) ||
         !oifile_put(keywords, "arrname", oifile_text(pArray->arrname)) ||
         !oifile_put(keywords, "frame", oifile_text(pArray->frame)) ||
         !oifile_put(keywords, "arrayx", PyFloat_FromDouble(pArray->arrayx)) ||
         !oifile_put(keywords, "arrayy", PyFloat_FromDouble(pArray->arrayy)) ||
         !oifile_put(keywords, "arrayz", PyFloat_FromDouble(pArray->arrayz)))) {
      Py_CLEAR(keywords);
    }
    /* sizeof does not evaluate its operand, so a null elem is harmless there. The 0 is nwave,
       which no element column uses. */
    if (keywords != NULL)
      columns = pack_columns(pArray->elem, sizeof *pArray->elem,
                             pArray->nelement, 0, element_columns);
    break;
  }
  case TABLE_WAVELENGTH: {
    const oi_wavelength *pWave = (const oi_wavelength *)table;
    /* One description serves both arrays: pack_column does not read the name, and each call passes
       its own array as the rows, with offset 0 and a stride of one float. */
    static const column_def wave_columns[] = {
      { "eff_wave", COLUMN_FLOAT, 0, 1 },
      { NULL, COLUMN_INT, 0, 0 }};
    keywords = PyDict_New();
    if (keywords != NULL &&
        (!oifile_put(keywords, "revision", PyInt_FromLong(pWave->revision)) ||
         !oifile_put(keywords, "insname", oifile_text(pWave->insname)) ||
         !oifile_put(keywords, "nwave", PyInt_FromLong(pWave->nwave)))) {
      Py_CLEAR(keywords);
    }
    /* Two float arrays of nwave values: each a column of nwave rows. */
    if (keywords != NULL && (columns = PyDict_New()) != NULL) {
      /* A negative count becomes no rows here, as pack_column would raise MemoryError for it; the
         nwave keyword keeps the value as stored. */
      const long nwave = pWave->nwave > 0 ? pWave->nwave : 0;
      if (!oifile_put(columns, "eff_wave",
                      pack_column((const char *)pWave->eff_wave,
                                  sizeof(float), nwave, 0, wave_columns)) ||
          !oifile_put(columns, "eff_band",
                      pack_column((const char *)pWave->eff_band,
                                  sizeof(float), nwave, 0, wave_columns)))
        Py_CLEAR(columns);
    }
    break;
  }
  case TABLE_VIS: {
    const oi_vis *pVis = (const oi_vis *)table;
    keywords = data_keywords(pOi, pVis->revision, pVis->date_obs,
                             pVis->arrname, pVis->insname, pVis->numrec,
                             pVis->nwave);
    if (keywords != NULL)
      columns = pack_columns(pVis->record, sizeof *pVis->record, pVis->numrec,
                             pVis->nwave, vis_columns);
    break;
  }
  case TABLE_VIS2: {
    const oi_vis2 *pVis2 = (const oi_vis2 *)table;
    keywords = data_keywords(pOi, pVis2->revision, pVis2->date_obs,
                             pVis2->arrname, pVis2->insname, pVis2->numrec,
                             pVis2->nwave);
    if (keywords != NULL)
      columns = pack_columns(pVis2->record, sizeof *pVis2->record,
                             pVis2->numrec, pVis2->nwave, vis2_columns);
    break;
  }
  /* Takes TABLE_T3; oifile_tables has already refused kinds out of range. */
  default: {
    const oi_t3 *pT3 = (const oi_t3 *)table;
    keywords = data_keywords(pOi, pT3->revision, pT3->date_obs, pT3->arrname,
                             pT3->insname, pT3->numrec, pT3->nwave);
    if (keywords != NULL)
      columns = pack_columns(pT3->record, sizeof *pT3->record, pT3->numrec,
                             pT3->nwave, t3_columns);
    break;
  }
  }
  if (columns == NULL) {
    Py_XDECREF(keywords);
    return NULL;
  }
  return Py_BuildValue("(NN)", keywords, columns);
}

PyObject *oifile_tables(const oi_fits *pOi, int kind) {
  GList *lists[TABLE_KINDS];
  GList *link;
  PyObject *tables;

  /* Filled by enum constant, so the order of the enum does not matter here. A new kind needs an
     entry here and a case in table_entry, whose default reads the table as an oi_t3. */
  lists[TABLE_ARRAY] = pOi->arrayList;
  lists[TABLE_WAVELENGTH] = pOi->wavelengthList;
  lists[TABLE_VIS] = pOi->visList;
  lists[TABLE_VIS2] = pOi->vis2List;
  lists[TABLE_T3] = pOi->t3List;
  /* Must come before lists is indexed. TABLE_KINDS is the array's size, so 0 to 4 pass and 5 is
     refused. */
  if (kind < 0 || kind >= TABLE_KINDS) {
    PyErr_SetString(PyExc_ValueError, "no such kind of table");
    return NULL;
  }
  tables = PyList_New(0);
  if (tables == NULL)
    return NULL;
  for (link = lists[kind]; link != NULL; link = link->next) {
    PyObject *entry = table_entry(pOi, kind, link->data);
    /* PyList_Append takes its own reference, so the entry is released either way; a failure also
       gives up the tables packed so far. */
    if (entry == NULL || PyList_Append(tables, entry) != 0) {
      Py_XDECREF(entry);
      Py_DECREF(tables);
      return NULL;
    }
    Py_DECREF(entry);
  }
  return tables;
}
