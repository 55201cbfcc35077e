/*
 * oifile.i: the Python module oifile (its C part is _oifile). Its class
 * OiFits is the proxy of oi_fits *: a dataset read from a file, built in
 * Python, or made by _tolvane.mergelist(). The two modules share SWIG's type
 * registry, so registering OiFits here also decides what mergelist returns.
 *
 * Like tolvane.i, this interface and its C keep to what Python 2.7 and 3
 * have in common.
 */
%define OIFILE_DOCSTRING
"OIFITS datasets: read, select, merge and write them, and their tables as
numpy arrays.

    import oifile
    night = oifile.OiFits('night1.fits')
    table = night.vis2[0]            # a Vis2Table
    table.vis2data, table.spatial_frequency, table.target_names

OiFits is a dataset; its arrays, wavelengths, vis, vis2 and t3 are lists of
ArrayTable, WavelengthTable, VisTable, Vis2Table and T3Table, whose
columns are read-only numpy arrays. merge() merges datasets, FitsError is
what a file that cannot be read or written raises. The arrays need numpy;
to_hdulist() needs astropy."
%enddef
%module(docstring=OIFILE_DOCSTRING) oifile

%{
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "oifile.h"
#include "filemerge.h"
#include "oiselect.h"
%}

%fragment("SWIG_FromCharPtr");
%fragment("SWIG_AsCharPtrAndSize");

/*
 * At exit the interpreter clears the registry's module like any other, and
 * the registry's destructor then forgets every proxy class and with it the
 * destructor of OiFits; a dataset that is released after that, one in a
 * reference cycle for instance, is not freed but reported as a leak. Holding one
 * more reference to the registry keeps it, and the classes, to the end.
 */
%init %{
  {
    PyObject *runtime =
        PyImport_ImportModule("swig_runtime_data" SWIG_RUNTIME_VERSION);
    if (runtime == NULL ||
        PyObject_GetAttrString(runtime, SWIGPY_CAPSULE_ATTR_NAME) == NULL)
      PyErr_Clear();
    Py_XDECREF(runtime);
  }
%}

%{
/* (status, message), with CFITSIO's text for the status followed by the
   messages on its error stack, which is left empty. */
static PyObject *status_result(STATUS status) {
  char text[FLEN_STATUS], stacked[FLEN_ERRMSG];
  PyObject *message;
  GString *buffer;

  if (status == 0) {
    fits_clear_errmsg();
    return Py_BuildValue("(is)", 0, "");
  }
  /* The merge's own statuses, which CFITSIO does not know. */
  if (status == OI_MERGE_BAD_OPTION)
    g_strlcpy(text, "invalid merge option", sizeof text);
  else if (status == OI_MERGE_CONFLICT)
    g_strlcpy(text, "conflict of target identity", sizeof text);
  else
    fits_get_errstatus(status, text);
  buffer = g_string_new(text);
  while (fits_read_errmsg(stacked) != 0)
    g_string_append_printf(buffer, "; %s", stacked);
  /* File names need not be UTF-8; SWIG decodes them as Python does its
     own file names. */
  message = SWIG_FromCharPtr(buffer->str);
  g_string_free(buffer, TRUE);
  if (message == NULL)
    return NULL;
  return Py_BuildValue("(iN)", status, message);
}

/*
 * The memory of a CFITSIO memory file. CFITSIO reads parts of its buffer
 * that it has not written yet (the rest of a header block, looking for
 * blank cards), which on disk are zeros; here too every byte it is given
 * is zero until written. CFITSIO grows its buffer by a fixed step; each
 * block doubles instead, so that a file of n bytes costs a few copies, not
 * n over the step. A block records, just before the bytes CFITSIO sees,
 * how much CFITSIO asked for and how much it holds.
 */
typedef union {
  struct {
    size_t size, capacity;
  } held;
  double align;
} zeroed_header;

static void *zeroed_realloc(void *bytes, size_t size) {
  zeroed_header *block = bytes ? (zeroed_header *)bytes - 1 : NULL;
  size_t before = block ? block->held.size : 0;
  size_t capacity = block ? block->held.capacity : 0;
  if (size > capacity) {
    size_t grown = capacity > ((size_t)-1 - sizeof *block) / 2 ? size
                                                              : 2 * capacity;
    if (grown < size)
      grown = size;
    if (grown > (size_t)-1 - sizeof *block)
      return NULL;
    block = (zeroed_header *)realloc(block, sizeof *block + grown);
    if (block == NULL)
      return NULL;
    block->held.capacity = grown;
  }
  if (size > before)
    memset((char *)(block + 1) + before, 0, size - before);
  block->held.size = size;
  return block + 1;
}

static void zeroed_free(void *bytes) {
  if (bytes != NULL)
    free((zeroed_header *)bytes - 1);
}

/* The reasons go into the exception, not to standard error. */
static int hush_errors(void) {
  int previous = oi_hush_errors;
  oi_hush_errors = 1;
  fits_clear_errmsg();
  return previous;
}

/* A Target that owns a copy of row; null, with an exception set, when it
   cannot be made. The pointer object is made apart from its proxy, so that
   once it exists it alone releases the copy, whatever fails after. */
static PyObject *new_target(const target *row) {
  SwigPyClientData *proxy = (SwigPyClientData *)SWIGTYPE_p_target->clientdata;
  target *pCopy = (target *)malloc(sizeof *pCopy);
  PyObject *bare, *wrapped;

  if (pCopy == NULL)
    return PyErr_NoMemory();
  *pCopy = *row;
  bare = SWIG_NewPointerObj(pCopy, SWIGTYPE_p_target,
                            SWIG_POINTER_OWN | SWIG_POINTER_NOSHADOW);
  if (bare == NULL) {
    free(pCopy);
    return NULL;
  }
  if (proxy == NULL)
    return bare;
  wrapped = SWIG_Python_NewShadowInstance(proxy, bare);
  Py_DECREF(bare);
  return wrapped;
}

/* Copies, so that a record stays valid however long its dataset lives. */
static PyObject *oi_fits_targets_get(oi_fits *pOi) {
  PyObject *list = PyList_New(pOi->targets.ntarget);
  int i;

  if (list == NULL)
    return NULL;
  for (i = 0; i < pOi->targets.ntarget; ++i) {
    PyObject *record = new_target(&pOi->targets.targ[i]);
    if (record == NULL) {
      Py_DECREF(list);
      return NULL;
    }
    PyList_SET_ITEM(list, i, record);
  }
  return list;
}
%}

%{
/*
 * The tables as columns for Python. Each column crosses as a tuple
 * (bytes, dtype, shape): the values packed in a new bytes object, the numpy
 * type code of one cell and the array's shape. The Python side makes numpy
 * arrays over those bytes, which are immutable and owned by the array, so
 * that an array is read-only and outlives the dataset and any select() of
 * it. This C needs no numpy: without it the datasets still read and write,
 * and only array access fails (in Python).
 */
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

typedef struct {
  const char *name;
  enum column_kind kind;
  size_t offset; /* of the field in its row */
  int width;
} column_def;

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
    PyOS_snprintf(dtype, sizeof dtype, "=i%d", (int)sizeof(int));
    break;
  case COLUMN_FLOAT:
    cell = sizeof(float);
    PyOS_snprintf(dtype, sizeof dtype, "=f%d", (int)sizeof(float));
    break;
  case COLUMN_STRING:
    cell = (size_t)width;
    PyOS_snprintf(dtype, sizeof dtype, "S%d", width);
    break;
  case COLUMN_FLAGS:
    cell = 1;
    strcpy(dtype, "?");
    width = nwave;
    break;
  case COLUMN_CHANNELS:
    width = nwave;
    /* fall through */
  default:
    cell = sizeof(double);
    PyOS_snprintf(dtype, sizeof dtype, "=f%d", (int)sizeof(double));
    break;
  }
  if (column->kind == COLUMN_INTS || column->kind == COLUMN_DOUBLES ||
      column->kind == COLUMN_CHANNELS || column->kind == COLUMN_FLAGS)
    shape = Py_BuildValue("(li)", nrows, width);
  else
    shape = Py_BuildValue("(l)", nrows);
  if (shape == NULL)
    return NULL;

  perRow = column->kind == COLUMN_STRING ? cell : cell * (size_t)width;
  if (nrows < 0 || width < 0 ||
      (perRow > 0 && (size_t)nrows > (size_t)PY_SSIZE_T_MAX / perRow)) {
    Py_DECREF(shape);
    return PyErr_NoMemory();
  }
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
      memcpy(&channels, field, sizeof channels);
      if (perRow == 0 || channels == NULL) {
        memset(out, 0, perRow);
      } else if (column->kind == COLUMN_FLAGS) {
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
    if (packed == NULL || PyDict_SetItemString(columns, column->name, packed) != 0) {
      Py_XDECREF(packed);
      Py_DECREF(columns);
      return NULL;
    }
    Py_DECREF(packed);
  }
  return columns;
}

/* Stores value (a new reference, null for a failure) under name; false
   with an exception set when it cannot. */
static int put(PyObject *dict, const char *name, PyObject *value) {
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
  long position = 0;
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
  if (!put(keywords, "revision", PyInt_FromLong(revision)) ||
      !put(keywords, "date_obs", SWIG_FromCharPtr(date_obs)) ||
      !put(keywords, "arrname", SWIG_FromCharPtr(arrname)) ||
      !put(keywords, "insname", SWIG_FromCharPtr(insname)) ||
      !put(keywords, "numrec", PyInt_FromLong(numrec)) ||
      !put(keywords, "nwave", PyInt_FromLong(nwave)) ||
      !put(keywords, "_wavelength",
           PyInt_FromLong(position_of(pOi->wavelengthList,
                                      offsetof(oi_wavelength, insname),
                                      insname))) ||
      !put(keywords, "_array",
           PyInt_FromLong(position_of(pOi->arrayList,
                                      offsetof(oi_array, arrname), arrname)))) {
    Py_DECREF(keywords);
    return NULL;
  }
  return keywords;
}

/* (keywords, columns) of one table of the given kind. */
static PyObject *table_entry(const oi_fits *pOi, int kind, const void *table) {
  PyObject *keywords = NULL, *columns = NULL;

  switch (kind) {
  case 0: {
    const oi_array *pArray = (const oi_array *)table;
    keywords = PyDict_New();
    if (keywords != NULL &&
        (!put(keywords, "revision", PyInt_FromLong(pArray->revision)) ||
         !put(keywords, "arrname", SWIG_FromCharPtr(pArray->arrname)) ||
         !put(keywords, "frame", SWIG_FromCharPtr(pArray->frame)) ||
         !put(keywords, "arrayx", PyFloat_FromDouble(pArray->arrayx)) ||
         !put(keywords, "arrayy", PyFloat_FromDouble(pArray->arrayy)) ||
         !put(keywords, "arrayz", PyFloat_FromDouble(pArray->arrayz)))) {
      Py_CLEAR(keywords);
    }
    if (keywords != NULL)
      columns = pack_columns(pArray->elem, sizeof *pArray->elem,
                             pArray->nelement, 0, element_columns);
    break;
  }
  case 1: {
    const oi_wavelength *pWave = (const oi_wavelength *)table;
    static const column_def wave_columns[] = {
      { "eff_wave", COLUMN_FLOAT, 0, 1 },
      { NULL, COLUMN_INT, 0, 0 }};
    keywords = PyDict_New();
    if (keywords != NULL &&
        (!put(keywords, "revision", PyInt_FromLong(pWave->revision)) ||
         !put(keywords, "insname", SWIG_FromCharPtr(pWave->insname)) ||
         !put(keywords, "nwave", PyInt_FromLong(pWave->nwave)))) {
      Py_CLEAR(keywords);
    }
    /* Two float arrays of nwave values: each a column of nwave rows. */
    if (keywords != NULL && (columns = PyDict_New()) != NULL) {
      const long nwave = pWave->nwave > 0 ? pWave->nwave : 0;
      if (!put(columns, "eff_wave",
               pack_column((const char *)pWave->eff_wave, sizeof(float),
                           nwave, 0, wave_columns)) ||
          !put(columns, "eff_band",
               pack_column((const char *)pWave->eff_band, sizeof(float),
                           nwave, 0, wave_columns)))
        Py_CLEAR(columns);
    }
    break;
  }
  case 2: {
    const oi_vis *pVis = (const oi_vis *)table;
    keywords = data_keywords(pOi, pVis->revision, pVis->date_obs,
                             pVis->arrname, pVis->insname, pVis->numrec,
                             pVis->nwave);
    if (keywords != NULL)
      columns = pack_columns(pVis->record, sizeof *pVis->record, pVis->numrec,
                             pVis->nwave, vis_columns);
    break;
  }
  case 3: {
    const oi_vis2 *pVis2 = (const oi_vis2 *)table;
    keywords = data_keywords(pOi, pVis2->revision, pVis2->date_obs,
                             pVis2->arrname, pVis2->insname, pVis2->numrec,
                             pVis2->nwave);
    if (keywords != NULL)
      columns = pack_columns(pVis2->record, sizeof *pVis2->record,
                             pVis2->numrec, pVis2->nwave, vis2_columns);
    break;
  }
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

/* [(keywords, columns), ...] of every table of a kind (0 OI_ARRAY,
   1 OI_WAVELENGTH, 2 OI_VIS, 3 OI_VIS2, 4 OI_T3), in list order. */
static PyObject *tables_of(const oi_fits *pOi, int kind) {
  GList *lists[5];
  GList *link;
  PyObject *tables;

  lists[0] = pOi->arrayList;
  lists[1] = pOi->wavelengthList;
  lists[2] = pOi->visList;
  lists[3] = pOi->vis2List;
  lists[4] = pOi->t3List;
  if (kind < 0 || kind > 4) {
    PyErr_SetString(PyExc_ValueError, "no such kind of table");
    return NULL;
  }
  tables = PyList_New(0);
  if (tables == NULL)
    return NULL;
  for (link = lists[kind]; link != NULL; link = link->next) {
    PyObject *entry = table_entry(pOi, kind, link->data);
    if (entry == NULL || PyList_Append(tables, entry) != 0) {
      Py_XDECREF(entry);
      Py_DECREF(tables);
      return NULL;
    }
    Py_DECREF(entry);
  }
  return tables;
}
%}

/* ------------------------------------------------------------------------
 * Target: one row of a dataset's OI_TARGET table, read-only.
 * ---------------------------------------------------------------------- */
%rename(Target, %$isclass) target;
%nodefaultctor target;

%immutable;
typedef struct {
  int target_id;
  char target[17];
  double raep0, decep0;
  float equinox;
  double ra_err, dec_err;
  double sysvel;
  char veltyp[9];
  char veldef[9];
  double pmra, pmdec;
  double pmra_err, pmdec_err;
  float parallax, para_err;
  char spectyp[17];
} target;
%mutable;

%extend target {
%pythoncode %{
# A docstring feature would also land on the field of the same name.
__doc__ = """One row of a dataset's OI_TARGET table, as a copy that does not
change with the dataset. The fields are named after the FITS columns."""

def __repr__(self):
    return "Target(%d, %r)" % (self.target_id, self.target)
%}
}

/* ------------------------------------------------------------------------
 * OiFits: one dataset.
 * ---------------------------------------------------------------------- */
%rename(OiFits) oi_fits;
%feature("docstring") oi_fits
"An OIFITS dataset.

OiFits(path) reads the file at path; OiFits() makes an empty dataset.
A path is taken as it is: CFITSIO's extended file names (brackets, a
leading '!', 'mem://' and the like) mean nothing special. A file that
cannot be opened raises the OSError of the system (FileNotFoundError, ...);
one that cannot be read as OIFITS raises FitsError, an OSError carrying
CFITSIO's status and message.

Ownership: the dataset is released when its last reference goes, as long
as thisown is true. That holds for OiFits(path), OiFits() and merge(). A
result of _tolvane.mergelist() has thisown false and is never released;
set thisown = True on it to hand it to Python (merge() does that)."

%exception oi_fits::oi_fits {
  $action
  if (result == NULL)
    SWIG_fail;
}
%exception oi_fits::_add_target {
  $action
  if (result == 0)
    SWIG_fail;
}

%{
/* The names of a Python sequence of strings (None: no list) as a GList
   of copies. False with an exception set. */
static int names_of(PyObject *names, GList **pList) {
  Py_ssize_t i, n;
  *pList = NULL;
  if (names == Py_None)
    return 1;
  n = PySequence_Size(names);
  for (i = 0; i < n; ++i) {
    PyObject *item = PySequence_GetItem(names, i);
    char *text = NULL;
    size_t size = 0;
    int alloc = 0;
    if (item == NULL ||
        !SWIG_IsOK(SWIG_AsCharPtrAndSize(item, &text, &size, &alloc)) ||
        text == NULL) {
      if (item != NULL && !PyErr_Occurred())
        PyErr_SetString(PyExc_TypeError, "names must be strings");
      Py_XDECREF(item);
      g_list_free_full(*pList, g_free);
      *pList = NULL;
      return 0;
    }
    *pList = g_list_prepend(*pList, g_strdup(text));
    if (alloc == SWIG_NEWOBJ)
      free(text);
    Py_DECREF(item);
  }
  if (n < 0)
    return 0;
  *pList = g_list_reverse(*pList);
  return 1;
}
%}

%immutable;
typedef struct {
  int numArray;
  int numWavelength;
  int numVis;
  int numVis2;
  int numT3;
} oi_fits;
%mutable;

%feature("shadow") oi_fits::oi_fits %{
def __init__(self, path=None):
    _oifile.OiFits_swiginit(self, _oifile.new_OiFits())
    if path is not None:
        _read_file(self, _filename(path))
%}

%extend oi_fits {
  oi_fits() {
    oi_fits *pOi = (oi_fits *)malloc(sizeof *pOi);
    if (pOi == NULL)
      PyErr_NoMemory();
    else
      init_oi_fits(pOi);
    return pOi;
  }

  ~oi_fits() {
    free_oi_fits($self);
    free($self);
  }

  %immutable;
  /* A list of Target records, in row order. */
  PyObject *targets;
  %mutable;

  /* Replaces what the dataset holds with the file's tables; on failure the
     dataset is left as it was. Returns (status, message). */
  PyObject *_read(const char *filename) {
    oi_fits replacement;
    STATUS status = 0;
    const int hushed = hush_errors();
    read_oi_fits(filename, &replacement, &status);
    oi_hush_errors = hushed;
    if (status == 0) {
      free_oi_fits($self);
      *$self = replacement;
    }
    return status_result(status);
  }

  /* Writes a new file (CFITSIO replaces an existing one only when the name
     starts with "!"). Returns (status, message). */
  PyObject *_write(const char *filename) {
    STATUS status = 0;
    const int hushed = hush_errors();
    write_oi_fits(filename, *$self, &status);
    oi_hush_errors = hushed;
    return status_result(status);
  }

  /* Appends a target row and returns its TARGET_ID, one above the largest
     so far; 0 with an exception set when it cannot. */
  int _add_target(const char *name, double raep0, double decep0,
                  double equinox) {
    oi_target *pTargets = &$self->targets;
    target *pRows;
    int i, id = 1;
    if (strlen(name) >= sizeof pRows->target) {
      PyErr_Format(PyExc_ValueError,
                   "Target name '%s' is longer than %d bytes", name,
                   (int)sizeof pRows->target - 1);
      return 0;
    }
    pRows = (target *)realloc(pTargets->targ,
                              (pTargets->ntarget + 1) * sizeof *pRows);
    if (pRows == NULL) {
      PyErr_NoMemory();
      return 0;
    }
    for (i = 0; i < pTargets->ntarget; ++i)
      if (pRows[i].target_id >= id)
        id = pRows[i].target_id + 1;
    pTargets->targ = pRows;
    pRows += pTargets->ntarget++;
    memset(pRows, 0, sizeof *pRows);
    pRows->target_id = id;
    strcpy(pRows->target, name);
    pRows->raep0 = raep0;
    pRows->decep0 = decep0;
    pRows->equinox = (float)equinox;
    return id;
  }

  /* select_oi_fits with these names (None: every one) and MJD bounds.
     Returns None, or NULL with an exception set. */
  PyObject *_select(PyObject *targets, PyObject *insnames, double mjdMin,
                    double mjdMax) {
    oi_selection selection;
    GList *targetList = NULL, *insnameList = NULL;
    if (!names_of(targets, &targetList) || !names_of(insnames, &insnameList)) {
      g_list_free_full(targetList, g_free);
      return NULL;
    }
    init_oi_selection(&selection);
    selection.targetList = targetList;
    selection.insnameList = insnameList;
    selection.mjdMin = mjdMin;
    selection.mjdMax = mjdMax;
    select_oi_fits($self, &selection);
    g_list_free_full(targetList, g_free);
    g_list_free_full(insnameList, g_free);
    Py_INCREF(Py_None);
    return Py_None;
  }

  /* [(keywords, columns), ...] of one kind of table (see tables_of). */
  PyObject *_tables(int kind) { return tables_of($self, kind); }

  /* The dataset as the bytes of the OIFITS file write() makes, written
     to a CFITSIO memory file. Returns (status, message, bytes or None). */
  PyObject *_to_bytes() {
    /* CFITSIO grows the buffer by this much at a time. */
    const size_t step = 1 << 20;
    size_t size = step;
    void *buffer = zeroed_realloc(NULL, size);
    fitsfile *fptr = NULL;
    STATUS status = 0, closeStatus = 0;
    LONGLONG length = 0;
    PyObject *written = NULL, *result;
    int hushed, extver;
    GList *link;

    if (buffer == NULL)
      return PyErr_NoMemory();
    hushed = hush_errors();
    fits_create_memfile(&fptr, &buffer, &size, step, zeroed_realloc,
                        &status);
    /* The order and numbering of write_oi_fits. */
    write_oi_target(fptr, $self->targets, &status);
    for (link = $self->arrayList, extver = 1; link; link = link->next)
      write_oi_array(fptr, *(oi_array *)link->data, extver++, &status);
    for (link = $self->wavelengthList, extver = 1; link; link = link->next)
      write_oi_wavelength(fptr, *(oi_wavelength *)link->data, extver++, &status);
    for (link = $self->visList, extver = 1; link; link = link->next)
      write_oi_vis(fptr, *(oi_vis *)link->data, extver++, &status);
    for (link = $self->vis2List, extver = 1; link; link = link->next)
      write_oi_vis2(fptr, *(oi_vis2 *)link->data, extver++, &status);
    for (link = $self->t3List, extver = 1; link; link = link->next)
      write_oi_t3(fptr, *(oi_t3 *)link->data, extver++, &status);
    if (fptr != NULL) {
      /* The buffer is larger than the file, which ends where its last
         HDU, the current one, does once flushed. */
      LONGLONG head = 0, data = 0;
      fits_flush_file(fptr, &status);
      fits_get_hduaddrll(fptr, &head, &data, &length, &status);
      fits_close_file(fptr, status == 0 ? &status : &closeStatus);
    }
    oi_hush_errors = hushed;
    if (status == 0) {
      written = PyBytes_FromStringAndSize((const char *)buffer,
                                          (Py_ssize_t)length);
      zeroed_free(buffer);
      if (written == NULL)
        return NULL;
      fits_clear_errmsg();
      return Py_BuildValue("(isN)", 0, "", written);
    }
    zeroed_free(buffer);
    result = status_result(status);
    if (result == NULL)
      return NULL;
    written = Py_BuildValue("(OOO)", PyTuple_GET_ITEM(result, 0),
                            PyTuple_GET_ITEM(result, 1), Py_None);
    Py_DECREF(result);
    return written;
  }

  %feature("docstring") summary
  "The text summary: one count line per table kind, one entry per table.";
  const char *summary() { return format_oi_fits_summary($self); }

%pythoncode %{
def __str__(self):
    return self.summary()

def write(self, path, overwrite=False):
    """Writes the dataset as an OIFITS file.

    An existing file is replaced only when overwrite is true; otherwise it
    raises FileExistsError (OSError with errno EEXIST on Python 2). The
    file is written beside its final name and moved there when complete,
    so a failure (FitsError, or the OSError of the folder) leaves nothing
    behind.
    """
    _write_file(self, _filename(path), overwrite)

def select(self, targets=None, insnames=None, mjd_min=None, mjd_max=None):
    """Keeps, in place, only part of the dataset.

    targets: names of the targets whose data records and target rows stay;
    insnames: names of the instruments whose data tables and wavelength
    tables stay; mjd_min, mjd_max: the records kept were taken at or
    between these MJDs. None keeps everything of its kind. Names are
    compared exactly. Data tables left without records are dropped;
    OI_ARRAY tables always stay.
    """
    inf = float("inf")
    self._forget_tables()
    self._select(_names(targets, "targets"), _names(insnames, "insnames"),
                 -inf if mjd_min is None else float(mjd_min),
                 inf if mjd_max is None else float(mjd_max))

def add_target(self, name, raep0=0.0, decep0=0.0, equinox=2000.0):
    """Appends a row to the target table and returns its TARGET_ID.

    name is at most 16 bytes; coordinates are in degrees. The other
    columns are zero or empty.
    """
    self._forget_tables()
    return self._add_target(name, raep0, decep0, equinox)

@staticmethod
def from_bytes(data):
    """Reads a dataset from the bytes of an OIFITS file.

    data is bytes, a bytearray, a memoryview or anything else with the
    buffer interface. It is read exactly as a file is, with the same
    checks; a failure raises FitsError, whose filename is "<memory>".
    """
    return _read_memory(data)

def to_bytes(self):
    """The bytes of the OIFITS file that write() would write, made in
    memory (a CFITSIO memory file), without a file on disk."""
    status, message, data = self._to_bytes()
    if status != 0:
        raise FitsError(status, message, _MEMORY)
    return data

def to_hdulist(self):
    """The dataset as an astropy.io.fits.HDUList, made from to_bytes()
    without a file on disk. It needs astropy; the HDUList is independent
    of the dataset and may be changed freely."""
    try:
        from astropy.io import fits
    except ImportError as error:
        raise ImportError("to_hdulist() needs astropy (Debian: "
                          "python3-astropy): %s" % error)
    import io
    # Through a file object, so that the HDUs' data are writable, as after
    # fits.open of a file.
    return fits.open(io.BytesIO(self.to_bytes()))

@property
def arrays(self):
    """The OI_ARRAY tables, as a list of ArrayTable in file order."""
    return self._tables_of(0)

@property
def wavelengths(self):
    """The OI_WAVELENGTH tables, as a list of WavelengthTable in file
    order."""
    return self._tables_of(1)

@property
def vis(self):
    """The OI_VIS tables, as a list of VisTable in file order."""
    return self._tables_of(2)

@property
def vis2(self):
    """The OI_VIS2 tables, as a list of Vis2Table in file order."""
    return self._tables_of(3)

@property
def t3(self):
    """The OI_T3 tables, as a list of T3Table in file order."""
    return self._tables_of(4)

# The tables of each kind are copied out of the dataset once, on first
# access, and kept until the dataset changes (select, add_target): a loop
# over ds.vis2[i] copies nothing more, and ds.vis2[0] is ds.vis2[0].
def _tables_of(self, kind):
    cache = self.__dict__.setdefault("_table_cache", {})
    if kind not in cache:
        links = _Links(self._tables_of(0) if kind > 1 else None,
                       self._tables_of(1) if kind > 1 else None,
                       _target_names(self) if kind > 1 else None)
        cache[kind] = [_TABLE_CLASSES[kind](position + 1, keywords, columns,
                                            links)
                       for position, (keywords, columns)
                       in enumerate(self._tables(kind))]
    return list(cache[kind])

def _forget_tables(self):
    self.__dict__.pop("_table_cache", None)
%}
}


/* ------------------------------------------------------------------------
 * merge_files: the lossless merge of files into a file.
 * ---------------------------------------------------------------------- */
%{
/* merge_oi_files over Python's names; returns (status, message, report),
   the report a JSON text or None, or NULL with an exception set. */
static PyObject *merge_files_result(PyObject *inputs, const char *output,
                                    int overwrite, PyObject *targets,
                                    PyObject *insnames, double mjdMin,
                                    double mjdMax, const char *matchTargets,
                                    const char *aliasFile, int strict,
                                    double waveTolerance) {
  GList *names = NULL, *targetList = NULL, *insnameList = NULL, *l;
  const char **paths = NULL;
  oi_file_merge_options options;
  oi_selection selection;
  char *report = NULL;
  STATUS status = 0;
  PyObject *result = NULL, *outcome, *text;
  int n = 0, hushed;

  if (!names_of(inputs, &names) || !names_of(targets, &targetList) ||
      !names_of(insnames, &insnameList))
    goto done;
  n = (int)g_list_length(names);
  paths = (const char **)malloc((n > 0 ? n : 1) * sizeof *paths);
  if (paths == NULL) {
    PyErr_NoMemory();
    goto done;
  }
  n = 0;
  for (l = names; l != NULL; l = l->next)
    paths[n++] = (const char *)l->data;
  init_oi_selection(&selection);
  selection.targetList = targetList;
  selection.insnameList = insnameList;
  selection.mjdMin = mjdMin;
  selection.mjdMax = mjdMax;
  init_oi_file_merge_options(&options);
  options.selection = &selection;
  options.overwrite = overwrite;
  options.quiet = 1;
  options.origin = "oifile.merge_files";
  options.matchTargets = matchTargets;
  options.aliasFile = aliasFile;
  options.strict = strict;
  options.waveTolerance = waveTolerance;
  hushed = hush_errors();
  Py_BEGIN_ALLOW_THREADS
  merge_oi_files(paths, n, output, &options, &report, &status);
  Py_END_ALLOW_THREADS
  oi_hush_errors = hushed;
  outcome = status_result(status);
  if (outcome == NULL)
    goto done;
  if (report != NULL) {
    text = SWIG_FromCharPtr(report);
  } else {
    Py_INCREF(Py_None);
    text = Py_None;
  }
  if (text == NULL) {
    Py_DECREF(outcome);
    goto done;
  }
  result = Py_BuildValue("(OO)", outcome, text);
  Py_DECREF(outcome);
  Py_DECREF(text);
done:
  free(report);
  free((void *)paths);
  g_list_free_full(names, g_free);
  g_list_free_full(targetList, g_free);
  g_list_free_full(insnameList, g_free);
  return result;
}
%}

%native(_merge_files) PyObject *py_merge_files(PyObject *self, PyObject *args);
%{
static PyObject *py_merge_files(PyObject *self, PyObject *args) {
  PyObject *inputs, *targets, *insnames;
  char *output, *matchTargets = NULL, *aliasFile = NULL;
  int overwrite, strict;
  double mjdMin, mjdMax, waveTolerance;
  (void)self;
  if (!PyArg_ParseTuple(args, "OsiOOddzzid:_merge_files", &inputs, &output,
                        &overwrite, &targets, &insnames, &mjdMin, &mjdMax,
                        &matchTargets, &aliasFile, &strict, &waveTolerance))
    return NULL;
  return merge_files_result(inputs, output, overwrite, targets, insnames,
                            mjdMin, mjdMax, matchTargets, aliasFile, strict,
                            waveTolerance);
}
%}
%{
/* A new anonymous memory file (no name in any folder) holding the bytes of
   data, any object with the buffer interface, rewound; its descriptor, or
   -1 with an exception set. The dataset read from it goes through
   read_oi_fits itself, with every check a file on disk gets. */
static int memory_file_of(PyObject *data) {
  Py_buffer view;
  const char *next;
  Py_ssize_t left;
  int fd;

  if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) != 0)
    return -1;
  fd = memfd_create("oifile", MFD_CLOEXEC);
  if (fd < 0) {
    PyBuffer_Release(&view);
    PyErr_SetFromErrno(PyExc_OSError);
    return -1;
  }
  next = (const char *)view.buf;
  left = view.len;
  while (left > 0) {
    ssize_t done = write(fd, next, (size_t)left);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0) {
      if (done == 0)
        errno = ENOSPC;
      PyErr_SetFromErrno(PyExc_OSError);
      PyBuffer_Release(&view);
      close(fd);
      return -1;
    }
    next += done;
    left -= done;
  }
  PyBuffer_Release(&view);
  if (lseek(fd, 0, SEEK_SET) != 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    close(fd);
    return -1;
  }
  return fd;
}

static PyObject *_memory_file(PyObject *data) {
  int fd = memory_file_of(data);
  return fd < 0 ? NULL : PyInt_FromLong(fd);
}
%}
PyObject *_memory_file(PyObject *data);

/* ------------------------------------------------------------------------
 * check(path): the findings of check_oi_fits, one dict each.
 * ---------------------------------------------------------------------- */
%{
#include "filecheck.h"

/* A new reference to None. Its own call, never inside a larger
   expression: Python 2's Py_INCREF is an expression that changes the count,
   and two of them in one call's arguments are unsequenced. */
static PyObject *none(void) {
  Py_INCREF(Py_None);
  return Py_None;
}

static PyObject *int_or_none(int present, long value) {
  return present ? PyInt_FromLong(value) : none();
}

static PyObject *text_or_none(const char *text) {
  return text != NULL ? SWIG_FromCharPtr(text) : none();
}

/* The first occurrences' row numbers, as a list. */
static PyObject *rows_of(const oi_check_finding *f) {
  PyObject *rows = PyList_New(f->nrows);
  int i;

  for (i = 0; rows != NULL && i < f->nrows; ++i) {
    PyObject *row = Py_BuildValue("L", f->rows[i]);
    if (row == NULL)
      Py_CLEAR(rows);
    else
      PyList_SET_ITEM(rows, i, row);
  }
  return rows;
}

/* The keys and values of the JSON output of tolvane check, in its order. */
static PyObject *finding_dict(const oi_check_finding *f) {
  PyObject *dict = PyDict_New();

  if (dict == NULL)
    return NULL;
  if (!put(dict, "rule", text_or_none(f->rule)) ||
      !put(dict, "severity",
           text_or_none(oi_check_severity_name(f->severity))) ||
      !put(dict, "hdu", int_or_none(f->hdu > 0, f->hdu)) ||
      !put(dict, "extname", text_or_none(f->hdu > 0 ? f->extname : NULL)) ||
      !put(dict, "extver", int_or_none(f->hasExtver, f->extver)) ||
      !put(dict, "rows", rows_of(f)) ||
      !put(dict, "count", Py_BuildValue("L", f->count)) ||
      !put(dict, "column", text_or_none(f->column)) ||
      !put(dict, "keyword", text_or_none(f->keyword)) ||
      !put(dict, "message", text_or_none(f->message))) {
    Py_DECREF(dict);
    return NULL;
  }
  return dict;
}

/* The findings as a list of dicts, or (status, message) when the file
   cannot be read; NULL with an exception set when Python runs out. */
static PyObject *check_file(const char *filename) {
  oi_check_report report;
  STATUS status = 0;
  PyObject *list;
  long i;
  const int hushed = hush_errors();

  check_oi_fits(filename, NULL, &report, &status);
  oi_hush_errors = hushed;
  if (status != 0)
    return status_result(status);
  list = PyList_New(report.nfinding);
  for (i = 0; list != NULL && i < report.nfinding; ++i) {
    PyObject *finding = finding_dict(&report.finding[i]);
    if (finding == NULL) {
      Py_DECREF(list);
      list = NULL;
    } else {
      PyList_SET_ITEM(list, i, finding);
    }
  }
  free_oi_check_report(&report);
  return list;
}
%}

%rename(_check) check_file;
PyObject *check_file(const char *filename);

%pythoncode %{
import errno
import os
import stat
import sys


class FitsError(IOError):
    """A file could not be read or written.

    status is CFITSIO's status code (also in errno, which here is not an
    operating-system error number), strerror its message and the messages
    CFITSIO stacked, filename the file.
    """

    def __init__(self, status, message, filename=None):
        IOError.__init__(self, status, message, filename)
        self.status = status

    def __str__(self):
        return "CFITSIO status %d: %s: %r" % (self.status, self.strerror,
                                               self.filename)


# A str, bytes or path-like name as a str, the type of the interpreter's
# own file names (bytes on Python 2).
def _filename(path):
    if hasattr(os, "fspath"):
        path = os.fspath(path)
    if bytes is str:
        if not isinstance(path, str):
            path = path.encode(sys.getfilesystemencoding())
    elif isinstance(path, bytes):
        path = os.fsdecode(path)
    return path


def _os_error(code, path):
    return OSError(code, os.strerror(code), path)


# A path names the file it names. CFITSIO gives brackets, a leading "!" or
# "-" and names such as "mem://" meanings of their own, so it is handed a
# name through /proc/self/fd, for the very file or folder opened here, that
# holds none of them.
def _read_file(dataset, path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            raise _os_error(errno.EISDIR, path)
        name = "/proc/self/fd/%d" % fd
        status, message = dataset._read(name)
    finally:
        os.close(fd)
    if status != 0:
        raise FitsError(status, message.replace(name, path), path)


def _write_file(dataset, path, overwrite):
    folder, base = os.path.split(path)
    if base in ("", ".", ".."):
        raise _os_error(errno.EISDIR, path)
    if not overwrite and os.path.lexists(path):
        raise _os_error(errno.EEXIST, path)
    fd = os.open(folder or ".", os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        # Here rather than at the top: uuid costs a tenth of the import of
        # this module, and merge_files, which most scripts call, needs none.
        import uuid
        staged = ".oifile-%s.fits" % uuid.uuid4().hex
        staged_path = os.path.join(folder, staged)
        name = "/proc/self/fd/%d/%s" % (fd, staged)
        status, message = dataset._write(name)
        try:
            if status != 0:
                raise FitsError(status, message.replace(name, path), path)
            _publish(staged_path, path, overwrite)
        except BaseException:
            _discard(staged_path)
            raise
    finally:
        os.close(fd)


def _publish(staged_path, path, overwrite):
    if overwrite:
        os.rename(staged_path, path)
        return
    # A link, unlike a rename, fails on a file that appeared meanwhile.
    try:
        os.link(staged_path, path)
    except OSError as error:
        if error.errno == errno.EEXIST:
            raise
        # The file system has no links.
        if os.path.lexists(path):
            raise _os_error(errno.EEXIST, path)
        os.rename(staged_path, path)
        return
    os.unlink(staged_path)


def _discard(path):
    try:
        os.unlink(path)
    except OSError:
        pass


# A selection's names: None, one name, or a non-empty sequence of names.
def _names(given, what):
    if given is None:
        return None
    if isinstance(given, (str, bytes)):
        given = [given]
    given = list(given)
    if not given:
        raise ValueError("%s: name at least one, or pass None" % what)
    return given


def merge_files(inputs, output, overwrite=False, targets=None, insnames=None,
                mjd_min=None, mjd_max=None, match_targets="name",
                aliases=None, strict=False, wave_tol=None):
    """Merges OIFITS files into the new file output, losing nothing.

    Every HDU of every input is in the output: one OI_TARGET with a row per
    distinct target name, the arrays, instruments and correlations (one
    table for equal tables, a table renamed NAME_2, ... when its name is
    taken by a different one), every data table with every column and
    keyword, and any other extension unchanged. Only the references the
    merge maps are rewritten. Revision 1 and 2 files, and gzip-compressed
    ones, are read.

    The selection keywords are those of OiFits.select (None keeps everything
    of its kind); tables left without rows are dropped, and then what
    nothing kept refers to.

    match_targets says which rows of the inputs are one target: "name"
    (names equal once case, blanks, underscores and a few catalogue
    spellings are set aside), "exact" (the same bytes), or "position" /
    "position:ARCSEC" (within ARCSEC, default 1, on the sky). aliases is
    the path of a file of lines "NAME = OTHER NAME" applied first. A
    conflict (one target's rows far apart, two targets close together, or
    proper motions or parallaxes that differ) is a warning of the report,
    or with strict=True a FitsError and nothing written. wave_tol (metres,
    default 1e-10) is how closely the channels of one instrument agree.

    An existing output is replaced only when overwrite is true (otherwise
    FileExistsError); an input that cannot be opened raises the system's
    OSError; one that cannot be read as OIFITS, or a failed write, raises
    FitsError. A failure leaves nothing at output.

    Returns the report as a dict (report_version 1): for each input its
    targets, instruments, arrays, correlations and tables and what each
    became, the tables written per kind ("output_tables") and every
    warning ("warnings").
    """
    import json
    if isinstance(inputs, (str, bytes)) or hasattr(inputs, "__fspath__"):
        inputs = [inputs]
    paths = [_filename(p) for p in inputs]
    if not paths:
        raise ValueError("merge_files: give at least one input")
    for p in paths:
        if stat.S_ISDIR(os.stat(p).st_mode):
            raise _os_error(errno.EISDIR, p)
    output = _filename(output)
    if not overwrite and os.path.lexists(output):
        raise _os_error(errno.EEXIST, output)
    inf = float("inf")
    (status, message), report = _merge_files(
        paths, output, 1 if overwrite else 0, _names(targets, "targets"),
        _names(insnames, "insnames"),
        -inf if mjd_min is None else float(mjd_min),
        inf if mjd_max is None else float(mjd_max),
        match_targets, None if aliases is None else _filename(aliases),
        1 if strict else 0, 0.0 if wave_tol is None else float(wave_tol))
    if status != 0:
        raise FitsError(status, message, output)
    return json.loads(report)
_MEMORY = "<memory>"


def _read_memory(data):
    dataset = OiFits()
    fd = _memory_file(data)
    try:
        name = "/proc/self/fd/%d" % fd
        status, message = dataset._read(name)
    finally:
        os.close(fd)
    if status != 0:
        raise FitsError(status, message.replace(name, _MEMORY), _MEMORY)
    return dataset


def _target_names(dataset):
    names = {}
    for row in dataset.targets:
        # The first row of an ID names it, as the library's lookup does.
        names.setdefault(row.target_id, row.target)
    return names


_np = None


def _numpy():
    global _np
    if _np is None:
        try:
            import numpy
        except ImportError as error:
            raise ImportError(
                "the arrays of oifile's tables need numpy, which cannot be "
                "imported (%s); install it (Debian: python3-numpy, or "
                "python3 -m venv --system-site-packages to see it from a "
                "virtual environment)" % error)
        _np = numpy
    return _np


# An array over its own immutable bytes: read-only for good (numpy refuses
# to make it writable) and owning, through its base, all it points to.
def _frozen(array):
    np = _numpy()
    array = np.ascontiguousarray(array)
    return np.frombuffer(array.tobytes(), dtype=array.dtype).reshape(
        array.shape)


class _Links(object):
    """What a data table refers to in its dataset, as copies: the array and
    wavelength tables, and the target names by TARGET_ID."""

    def __init__(self, arrays, wavelengths, targets):
        self.arrays = arrays
        self.wavelengths = wavelengths
        self.targets = targets


def _column(name, doc):
    return property(lambda self: self._array(name), doc=doc)


def _keyword(name, doc):
    return property(lambda self: self._keywords[name], doc=doc)


class _Table(object):
    """One table of a dataset, copied out of it: its keywords are
    attributes and its columns read-only numpy arrays. It stays valid,
    unchanged, whatever happens to the dataset afterwards."""

    _name = ""
    _columns = ()

    def __init__(self, extver, keywords, columns, links):
        self._keywords = keywords
        self._keywords["extver"] = extver
        self._packed = columns
        self._links = links
        self._arrays = {}

    revision = _keyword("revision", "OI_REVN, the table's revision.")
    extver = _keyword(
        "extver", "EXTVER: the table's position among the dataset's tables "
        "of its kind, from 1, as write() numbers it.")

    def _array(self, name):
        try:
            return self._arrays[name]
        except KeyError:
            pass
        np = _numpy()
        data, dtype, shape = self._packed[name]
        array = np.frombuffer(data, dtype=dtype).reshape(shape)
        if array.dtype.kind == "S" and bytes is not str:
            # Names as str; CFITSIO has taken off the trailing blanks.
            array = _frozen(np.char.decode(array, "latin-1"))
        self._arrays[name] = array
        return array

    def __len__(self):
        """The number of rows."""
        return self._rows()

    def _rows(self):
        return self._packed[self._columns[0][0]][2][0]

    def __repr__(self):
        return "<%s %d: %s>" % (self._name, self.extver, self._describe())


class ArrayTable(_Table):
    """One OI_ARRAY table: the telescopes and stations of one array, one
    row per station."""

    _name = "OI_ARRAY"
    _columns = (
        ("tel_name", "TEL_NAME: the telescope names, (rows,) of str."),
        ("sta_name", "STA_NAME: the station names, (rows,) of str."),
        ("sta_index", "STA_INDEX: the number by which data tables name each "
         "station, (rows,) of int32."),
        ("diameter", "DIAMETER: the telescope diameters in metres, (rows,) "
         "of float32."),
        ("staxyz", "STAXYZ: the station positions relative to the array "
         "centre in metres, (rows, 3) of float64."),
    )
    arrname = _keyword("arrname", "ARRNAME: the array's name.")
    frame = _keyword("frame", "FRAME: the frame of the array centre "
                     "(GEOCENTRIC).")
    arrayx = _keyword("arrayx", "ARRAYX: the array centre's X, metres.")
    arrayy = _keyword("arrayy", "ARRAYY: the array centre's Y, metres.")
    arrayz = _keyword("arrayz", "ARRAYZ: the array centre's Z, metres.")

    def _describe(self):
        return "ARRNAME %r, %d stations" % (self.arrname, len(self))


class WavelengthTable(_Table):
    """One OI_WAVELENGTH table: the spectral channels of one instrument."""

    _name = "OI_WAVELENGTH"
    _columns = (
        ("eff_wave", "EFF_WAVE: the channels' effective wavelengths in "
         "metres, (nwave,) of float32."),
        ("eff_band", "EFF_BAND: the channels' effective bandwidths in "
         "metres, (nwave,) of float32."),
    )
    insname = _keyword("insname", "INSNAME: the instrument's name.")
    nwave = _keyword("nwave", "The number of channels.")

    def _describe(self):
        return "INSNAME %r, %d channels" % (self.insname, self.nwave)


_FLAG_DOC = ("FLAG: true where a value is flagged as bad, (rows, nwave) "
             "of bool.")
_TIME_COLUMNS = (
    ("target_id", "TARGET_ID: the target of each record, (rows,) of int32; "
     "target_names gives the names."),
    ("time", "TIME: seconds from the start of DATE-OBS, (rows,) of float64."),
    ("mjd", "MJD: the modified Julian date of each record, (rows,) of "
     "float64."),
    ("int_time", "INT_TIME: the integration times in seconds, (rows,) of "
     "float64."),
)


class _DataTable(_Table):
    """What OI_VIS, OI_VIS2 and OI_T3 tables share."""

    date_obs = _keyword("date_obs", "DATE-OBS: the UT date the observation "
                        "started, YYYY-MM-DD.")
    arrname = _keyword("arrname", "ARRNAME: the array the stations belong "
                       "to; empty when the table names none.")
    insname = _keyword("insname", "INSNAME: the instrument, naming the "
                       "table's OI_WAVELENGTH.")
    nwave = _keyword("nwave", "The number of channels of each record.")

    @property
    def wavelength(self):
        """The dataset's OI_WAVELENGTH table that INSNAME names (a
        WavelengthTable), or None when it has none."""
        position = self._keywords["_wavelength"]
        return None if position < 0 else self._links.wavelengths[position]

    @property
    def array(self):
        """The dataset's OI_ARRAY table that ARRNAME names (an
        ArrayTable), or None when it names none or has none."""
        position = self._keywords["_array"]
        return None if position < 0 else self._links.arrays[position]

    @property
    def target_names(self):
        """The target name of each record, through TARGET_ID and the
        dataset's OI_TARGET table, (rows,) of str; an empty name where no
        target row has the record's TARGET_ID."""
        try:
            return self._arrays["target_names"]
        except KeyError:
            pass
        np = _numpy()
        names = self._links.targets
        ids = self.target_id
        unique, inverse = np.unique(ids, return_inverse=True)
        table = np.array([names.get(int(i), "") for i in unique] or [""])
        array = _frozen(table[inverse] if len(ids) else table[:0])
        self._arrays["target_names"] = array
        return array

    def _per_wavelength(self, lengths, what):
        np = _numpy()
        wave = self.wavelength
        if wave is None:
            raise ValueError("%s of %r: the dataset has no OI_WAVELENGTH "
                             "table with INSNAME %r" % (what, self,
                                                        self.insname))
        if wave.nwave != self.nwave:
            raise ValueError("%s of %r: its OI_WAVELENGTH table has %d "
                             "channels, not %d" % (what, self, wave.nwave,
                                                   self.nwave))
        return _frozen(lengths[:, np.newaxis] /
                       wave.eff_wave.astype(np.float64)[np.newaxis, :])

    def _describe(self):
        return "INSNAME %r, %d records of %d channels" % (
            self.insname, len(self), self.nwave)


class _Baseline(object):
    @property
    def spatial_frequency(self):
        """The baseline length over each channel's wavelength,
        sqrt(ucoord**2 + vcoord**2) / eff_wave, in cycles per radian,
        (rows, nwave) of float64. ValueError when the table's
        OI_WAVELENGTH is missing or has another number of channels."""
        try:
            return self._arrays["spatial_frequency"]
        except KeyError:
            pass
        np = _numpy()
        array = self._per_wavelength(np.hypot(self.ucoord, self.vcoord),
                                     "spatial_frequency")
        self._arrays["spatial_frequency"] = array
        return array


_UV_COLUMNS = (
    ("ucoord", "UCOORD: the baselines' u in metres, (rows,) of float64."),
    ("vcoord", "VCOORD: the baselines' v in metres, (rows,) of float64."),
    ("sta_index", "STA_INDEX: the two stations of each baseline, (rows, 2) "
     "of int32."),
)


class VisTable(_Baseline, _DataTable):
    """One OI_VIS table: complex visibilities, one record per baseline and
    time."""

    _name = "OI_VIS"
    _columns = _TIME_COLUMNS + (
        ("visamp", "VISAMP: the visibility amplitudes, (rows, nwave) of "
         "float64."),
        ("visamperr", "VISAMPERR: their errors, (rows, nwave) of float64."),
        ("visphi", "VISPHI: the visibility phases in degrees, (rows, nwave) "
         "of float64."),
        ("visphierr", "VISPHIERR: their errors in degrees, (rows, nwave) of "
         "float64."),
    ) + _UV_COLUMNS + (("flag", _FLAG_DOC),)


class Vis2Table(_Baseline, _DataTable):
    """One OI_VIS2 table: squared visibilities, one record per baseline and
    time."""

    _name = "OI_VIS2"
    _columns = _TIME_COLUMNS + (
        ("vis2data", "VIS2DATA: the squared visibilities, (rows, nwave) of "
         "float64."),
        ("vis2err", "VIS2ERR: their errors, (rows, nwave) of float64."),
    ) + _UV_COLUMNS + (("flag", _FLAG_DOC),)


class T3Table(_DataTable):
    """One OI_T3 table: triple products (closure phases), one record per
    triangle of stations and time."""

    _name = "OI_T3"
    _columns = _TIME_COLUMNS + (
        ("t3amp", "T3AMP: the triple-product amplitudes, (rows, nwave) of "
         "float64."),
        ("t3amperr", "T3AMPERR: their errors, (rows, nwave) of float64."),
        ("t3phi", "T3PHI: the closure phases in degrees, (rows, nwave) of "
         "float64."),
        ("t3phierr", "T3PHIERR: their errors in degrees, (rows, nwave) of "
         "float64."),
        ("u1coord", "U1COORD: u of the baseline from station 1 to 2, metres, "
         "(rows,) of float64."),
        ("v1coord", "V1COORD: v of the baseline from station 1 to 2, metres, "
         "(rows,) of float64."),
        ("u2coord", "U2COORD: u of the baseline from station 2 to 3, metres, "
         "(rows,) of float64."),
        ("v2coord", "V2COORD: v of the baseline from station 2 to 3, metres, "
         "(rows,) of float64."),
        ("sta_index", "STA_INDEX: the three stations of each triangle, "
         "(rows, 3) of int32."),
        ("flag", _FLAG_DOC),
    )

    @property
    def spatial_frequency(self):
        """The longest of each triangle's three baselines (1-2, 2-3 and
        1-3, the last u1 + u2, v1 + v2) over each channel's wavelength, in
        cycles per radian, (rows, nwave) of float64. ValueError when the
        table's OI_WAVELENGTH is missing or has another number of
        channels."""
        try:
            return self._arrays["spatial_frequency"]
        except KeyError:
            pass
        np = _numpy()
        longest = np.maximum.reduce([
            np.hypot(self.u1coord, self.v1coord),
            np.hypot(self.u2coord, self.v2coord),
            np.hypot(self.u1coord + self.u2coord,
                     self.v1coord + self.v2coord)])
        array = self._per_wavelength(longest, "spatial_frequency")
        self._arrays["spatial_frequency"] = array
        return array


_TABLE_CLASSES = (ArrayTable, WavelengthTable, VisTable, Vis2Table, T3Table)
for _class in _TABLE_CLASSES:
    for _name, _doc in _class._columns:
        setattr(_class, _name, _column(_name, _doc))
del _class, _name, _doc

# The counts, with their documentation.
for _name, _kind in (("numArray", "OI_ARRAY"),
                     ("numWavelength", "OI_WAVELENGTH"), ("numVis", "OI_VIS"),
                     ("numVis2", "OI_VIS2"), ("numT3", "OI_T3")):
    setattr(OiFits, _name, property(
        getattr(OiFits, _name).fget,
        doc="The number of %s tables (read-only)." % _kind))
del _name, _kind
for _name, _doc in (
        ("target_id", "TARGET_ID: the number data records name it by."),
        ("target", "TARGET: the name, at most 16 characters."),
        ("raep0", "RAEP0: right ascension at the equinox, degrees."),
        ("decep0", "DECEP0: declination at the equinox, degrees."),
        ("equinox", "EQUINOX: the equinox, years."),
        ("ra_err", "RA_ERR: the error of RAEP0, degrees."),
        ("dec_err", "DEC_ERR: the error of DECEP0, degrees."),
        ("sysvel", "SYSVEL: the systemic velocity, m/s."),
        ("veltyp", "VELTYP: the reference of SYSVEL (LSR, ...)."),
        ("veldef", "VELDEF: the definition of SYSVEL (OPTICAL, RADIO)."),
        ("pmra", "PMRA: the proper motion in right ascension, deg/yr."),
        ("pmdec", "PMDEC: the proper motion in declination, deg/yr."),
        ("pmra_err", "PMRA_ERR: the error of PMRA, deg/yr."),
        ("pmdec_err", "PMDEC_ERR: the error of PMDEC, deg/yr."),
        ("parallax", "PARALLAX: the parallax, degrees."),
        ("para_err", "PARA_ERR: the error of PARALLAX, degrees."),
        ("spectyp", "SPECTYP: the spectral type.")):
    setattr(Target, _name, property(getattr(Target, _name).fget, doc=_doc))
del _name, _doc
OiFits.targets = property(
    OiFits.targets.fget,
    doc="The OI_TARGET rows as a list of Target records, in row order: "
        "copies, which outlive the dataset (read-only).")

def check(path):
    """Checks the file at path against the OIFITS standard, revision 1 or 2.

    Returns the findings, as the tolvane check command reports them: a list
    of dicts with the keys rule, severity ("error", "warning" or "info"),
    hdu (1 is the primary; None for the file as a whole), extname, extver,
    rows (the first few, 1-based), count, column, keyword and message. A
    clean file gives an empty list. A file that cannot be opened raises the
    OSError of the system; one that cannot be read at all raises FitsError.
    """
    path = _filename(path)
    fd = os.open(path, os.O_RDONLY)
    try:
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            raise _os_error(errno.EISDIR, path)
    finally:
        os.close(fd)
    result = _check(path)
    if isinstance(result, tuple):
        import re
        message = re.sub(r"/proc/self/fd/\d+", lambda m: path, result[1])
        raise FitsError(result[0], message, path)
    return result


def merge(datasets):
    """Merges a sequence of datasets into a new OiFits that Python owns.

    The same as _tolvane.mergelist(datasets), except that the result is
    released when its last reference goes.
    """
    if __package__ or "." in __name__:
        from . import _tolvane
    else:
        import _tolvane
    merged = _tolvane.mergelist(datasets)
    merged.thisown = True
    return merged
%}
