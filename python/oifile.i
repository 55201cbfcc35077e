/*
 * oifile.i: the C part of the Python package oifile, its extension module
 * oifile._oifile (SWIG is run with -interface _oifile), and the proxy
 * classes SWIG makes for it in oifile/_proxies.py: OiFits, the class of
 * oi_fits *, and Target, one row of a dataset's OI_TARGET.
 *
 * The package's Python is in python/oifile/; this holds only what it needs
 * from C. Every member SWIG wraps is private (a leading underscore): the
 * public attributes, their documentation and every method are those of the
 * classes the proxies derive from, oifile.dataset.Dataset and TargetRow,
 * which SWIG's "python:abc" feature names as their bases. The module shares
 * SWIG's type registry with _tolvane, so registering OiFits here also
 * decides what _tolvane.mergelist() returns.
 *
 * Like tolvane.i, this interface and its C keep to what Python 2.7 and 3
 * have in common.
 */
%module _proxies

%{
#include <stdlib.h>
#include <string.h>

#include "oifile.h"
#include "filecheck.h"
#include "filemerge.h"
#include "oiselect.h"

#include "columns.h"
#include "memory_files.h"
%}

%fragment("SWIG_FromCharPtr");
%fragment("SWIG_AsCharPtrAndSize");

%pythonbegin %{
from . import dataset as _dataset
%}

/* The fields SWIG wraps are private; oifile/dataset.py makes them public. */
%rename("_%s", %$isvariable, %$ismember) "";

/*
 * At exit the interpreter clears the registry's module like any other, and
 * the registry's destructor then forgets every proxy class and with it the
 * destructor of OiFits; a dataset that is released after that, one in a
 * reference cycle for instance, is not freed but reported as a leak. Holding
 * one more reference to the registry keeps it, and the classes, to the end.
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
PyObject *oifile_text(const char *text) { return SWIG_FromCharPtr(text); }

/* The library's reader of CFITSIO's stack (common/status.h), which puts a
   long message's pieces together again. */
char *tolvane_read_messages(void);

/* (status, message), with CFITSIO's text for the status followed by the
   messages on its error stack, which is left empty, a line each
   (oifile.errors.FitsError takes them apart). */
static PyObject *status_result(STATUS status) {
  char text[FLEN_STATUS];
  char *stacked;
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
  else if (status == OI_MERGE_NOTHING_KEPT)
    g_strlcpy(text, "the cuts keep no data", sizeof text);
  else
    fits_get_errstatus(status, text);
  buffer = g_string_new(text);
  stacked = tolvane_read_messages();
  if (stacked != NULL && stacked[0] != '\0')
    g_string_append_printf(buffer, "\n%s", stacked);
  free(stacked);
  /* File names need not be UTF-8; SWIG decodes them as Python does its
     own file names. */
  message = SWIG_FromCharPtr(buffer->str);
  g_string_free(buffer, TRUE);
  if (message == NULL)
    return NULL;
  return Py_BuildValue("(iN)", status, message);
}

/* The reasons go into the exception, not to standard error. */
static int hush_errors(void) {
  int previous = oi_hush_errors;
  oi_hush_errors = 1;
  fits_clear_errmsg();
  return previous;
}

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

/* ------------------------------------------------------------------------
 * Target: one row of a dataset's OI_TARGET table, read-only.
 * ---------------------------------------------------------------------- */
%rename(Target, %$isclass) target;
%nodefaultctor target;
%feature("python:abc", "_dataset.TargetRow") target;
/* SWIG gives the field of the same name this text too; it is private. */
%feature("docstring") target
"One row of a dataset's OI_TARGET table, as a copy that does not change
with the dataset. The fields are named after the FITS columns.";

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

/* SWIG gives a proxy class a __repr__ of its own, which would hide that of
   its base. */
%extend target {
%pythoncode %{
__repr__ = _dataset.TargetRow.__repr__
%}
}

%{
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
%}

/* ------------------------------------------------------------------------
 * OiFits: one dataset.
 * ---------------------------------------------------------------------- */
%rename(OiFits) oi_fits;
%feature("python:abc", "_dataset.Dataset") oi_fits;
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

/* SWIG makes the C dataset, the Python side reads the file into it. */
%feature("shadow") oi_fits::oi_fits %{
def __init__(self, path=None):
    _oifile.OiFits_swiginit(self, _oifile.new_OiFits())
    _dataset.Dataset.__init__(self, path)
%}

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

%immutable;
typedef struct {
  int numArray;
  int numWavelength;
  int numVis;
  int numVis2;
  int numT3;
} oi_fits;
%mutable;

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

  /* The target rows as a list of Target records, in row order: copies,
     so that a record stays valid however long its dataset lives. */
  PyObject *_targets() {
    PyObject *list = PyList_New($self->targets.ntarget);
    int i;

    if (list == NULL)
      return NULL;
    for (i = 0; i < $self->targets.ntarget; ++i) {
      PyObject *record = new_target(&$self->targets.targ[i]);
      if (record == NULL) {
        Py_DECREF(list);
        return NULL;
      }
      PyList_SET_ITEM(list, i, record);
    }
    return list;
  }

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

  /* Writes a new file at a plain path, whole or not at all (an existing
     one replaced only when overwrite is non-zero). Returns (status,
     message, errno), errno that of the system when the failure was its. */
  PyObject *_write_file(const char *path, int overwrite) {
    STATUS status = 0;
    oi_write_options options;
    int failure;
    PyObject *outcome, *result;
    const int hushed = hush_errors();
    init_oi_write_options(&options);
    options.overwrite = overwrite;
    write_oi_file(path, $self, &options, &status);
    failure = oi_system_error();
    oi_hush_errors = hushed;
    outcome = status_result(status);
    if (outcome == NULL)
      return NULL;
    result = Py_BuildValue("(OOi)", PyTuple_GET_ITEM(outcome, 0),
                           PyTuple_GET_ITEM(outcome, 1), failure);
    Py_DECREF(outcome);
    return result;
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

  /* [(keywords, columns), ...] of one kind of table (columns.h). */
  PyObject *_tables(int kind) { return oifile_tables($self, kind); }

  /* The bytes of the OIFITS file that write() makes, made in memory.
     Returns (status, message, bytes or None). */
  PyObject *_to_bytes() {
    STATUS status = 0;
    size_t length;
    const int hushed = hush_errors();
    void *buffer = oifile_write_memory($self, &length, &status);
    PyObject *written, *result;

    oi_hush_errors = hushed;
    if (buffer != NULL) {
      written = PyBytes_FromStringAndSize((const char *)buffer,
                                          (Py_ssize_t)length);
      oifile_free_written(buffer);
      if (written == NULL)
        return NULL;
      fits_clear_errmsg();
      return Py_BuildValue("(isN)", 0, "", written);
    }
    if (status == 0)
      return PyErr_NoMemory();
    result = status_result(status);
    if (result == NULL)
      return NULL;
    written = Py_BuildValue("(OOO)", PyTuple_GET_ITEM(result, 0),
                            PyTuple_GET_ITEM(result, 1), Py_None);
    Py_DECREF(result);
    return written;
  }

  /* The text summary of the library. */
  const char *_summary() { return format_oi_fits_summary($self); }
}

/* ------------------------------------------------------------------------
 * merge_files: the lossless merge of files into a file.
 * ---------------------------------------------------------------------- */
%{
/* The cuts' lists (a tuple of nine sequences of names, or None each), as
   the options take them: arrays of strings ended by a null, over the names
   in lists[i]. */
#define CUT_LISTS 9
static int cut_lists(PyObject *given, GList **lists, const char ***arrays) {
  Py_ssize_t i;
  int k;
  if (!PyTuple_Check(given) || PyTuple_GET_SIZE(given) != CUT_LISTS) {
    PyErr_SetString(PyExc_TypeError, "the cuts: a tuple of nine lists");
    return 0;
  }
  for (i = 0; i < CUT_LISTS; ++i) {
    GList *l;
    if (!names_of(PyTuple_GET_ITEM(given, i), &lists[i]))
      return 0;
    if (lists[i] == NULL)
      continue;
    arrays[i] = (const char **)malloc((g_list_length(lists[i]) + 1) *
                                      sizeof(const char *));
    if (arrays[i] == NULL) {
      PyErr_NoMemory();
      return 0;
    }
    k = 0;
    for (l = lists[i]; l != NULL; l = l->next)
      arrays[i][k++] = (const char *)l->data;
    arrays[i][k] = NULL;
  }
  return 1;
}

/* merge_oi_files over Python's names; returns ((status, message), report,
   errno), the report a JSON text or None, errno the system's when the
   failure was its (else 0), or NULL with an exception set. */
static PyObject *merge_files_result(PyObject *inputs, const char *output,
                                    int overwrite, PyObject *targets,
                                    PyObject *insnames, double mjdMin,
                                    double mjdMax, const char *matchTargets,
                                    const char *aliasFile, int strict,
                                    double waveTolerance, int concat,
                                    int dedup, const char *sort,
                                    double waveMin, double waveMax,
                                    PyObject *cuts, int dropFlagged) {
  GList *names = NULL, *targetList = NULL, *insnameList = NULL, *l;
  GList *lists[CUT_LISTS] = {NULL};
  const char **arrays[CUT_LISTS] = {NULL};
  int i;
  const char **paths = NULL;
  oi_file_merge_options options;
  oi_selection selection;
  char *report = NULL;
  STATUS status = 0;
  PyObject *result = NULL, *outcome, *text;
  int n = 0, hushed, failure = 0;

  if (!names_of(inputs, &names) || !names_of(targets, &targetList) ||
      !names_of(insnames, &insnameList) || !cut_lists(cuts, lists, arrays))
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
  options.concat = concat;
  options.dedup = dedup;
  options.sort = sort;
  options.waveMin = waveMin;
  options.waveMax = waveMax;
  options.stations = arrays[0];
  options.excludeStations = arrays[1];
  options.baselines = arrays[2];
  options.excludeBaselines = arrays[3];
  options.nights = arrays[4];
  options.excludeNights = arrays[5];
  options.excludeTargets = arrays[6];
  options.excludeInsnames = arrays[7];
  options.where = arrays[8];
  options.dropFlagged = dropFlagged;
  hushed = hush_errors();
  Py_BEGIN_ALLOW_THREADS
  merge_oi_files(paths, n, output, &options, &report, &status);
  failure = oi_system_error();
  Py_END_ALLOW_THREADS
  oi_hush_errors = hushed;
  outcome = status_result(status);
  if (outcome == NULL)
    goto done;
  text = text_or_none(report);
  if (text == NULL) {
    Py_DECREF(outcome);
    goto done;
  }
  result = Py_BuildValue("(OOi)", outcome, text, failure);
  Py_DECREF(outcome);
  Py_DECREF(text);
done:
  free(report);
  free((void *)paths);
  g_list_free_full(names, g_free);
  g_list_free_full(targetList, g_free);
  g_list_free_full(insnameList, g_free);
  for (i = 0; i < CUT_LISTS; ++i) {
    free((void *)arrays[i]);
    g_list_free_full(lists[i], g_free);
  }
  return result;
}

static PyObject *py_merge_files(PyObject *self, PyObject *args) {
  PyObject *inputs, *targets, *insnames, *cuts;
  char *output, *matchTargets = NULL, *aliasFile = NULL, *sort = NULL;
  int overwrite, strict, concat, dedup, dropFlagged;
  double mjdMin, mjdMax, waveTolerance, waveMin, waveMax;
  (void)self;
  if (!PyArg_ParseTuple(args, "OsiOOddzzidiizddOi:_merge_files", &inputs,
                        &output, &overwrite, &targets, &insnames, &mjdMin,
                        &mjdMax, &matchTargets, &aliasFile, &strict,
                        &waveTolerance, &concat, &dedup, &sort, &waveMin,
                        &waveMax, &cuts, &dropFlagged))
    return NULL;
  return merge_files_result(inputs, output, overwrite, targets, insnames,
                            mjdMin, mjdMax, matchTargets, aliasFile, strict,
                            waveTolerance, concat, dedup, sort, waveMin,
                            waveMax, cuts, dropFlagged);
}
%}
%native(_merge_files) PyObject *py_merge_files(PyObject *self, PyObject *args);

/* ------------------------------------------------------------------------
 * _memory_file(data): a file descriptor holding the bytes of data, any
 * object with the buffer interface (memory_files.h).
 * ---------------------------------------------------------------------- */
%{
static PyObject *_memory_file(PyObject *data) {
  Py_buffer view;
  int fd;

  if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) != 0)
    return NULL;
  fd = oifile_memory_fd(view.buf, (size_t)view.len);
  PyBuffer_Release(&view);
  if (fd < 0)
    return PyErr_SetFromErrno(PyExc_OSError);
  return PyInt_FromLong(fd);
}
%}
PyObject *_memory_file(PyObject *data);

/* ------------------------------------------------------------------------
 * The reader of whole files (reader_glue.cpp): _describe(path, shown), the
 * description of a file, _kinds(), the OI kinds as the library describes
 * them, and _read(), bytes of a file read with pread.
 * ---------------------------------------------------------------------- */
%{
PyObject *oifile_describe(PyObject *self, PyObject *args);
PyObject *oifile_kinds(PyObject *self, PyObject *args);
PyObject *oifile_read(PyObject *self, PyObject *args);
%}
%native(_describe) PyObject *oifile_describe(PyObject *self, PyObject *args);
%native(_kinds) PyObject *oifile_kinds(PyObject *self, PyObject *args);
%native(_read) PyObject *oifile_read(PyObject *self, PyObject *args);

/* ------------------------------------------------------------------------
 * check(path): the findings of check_oi_fits, one dict each.
 * ---------------------------------------------------------------------- */
%{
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
  if (!oifile_put(dict, "rule", text_or_none(f->rule)) ||
      !oifile_put(dict, "severity",
                  text_or_none(oi_check_severity_name(f->severity))) ||
      !oifile_put(dict, "hdu", int_or_none(f->hdu > 0, f->hdu)) ||
      !oifile_put(dict, "extname",
                  text_or_none(f->hdu > 0 ? f->extname : NULL)) ||
      !oifile_put(dict, "extver", int_or_none(f->hasExtver, f->extver)) ||
      !oifile_put(dict, "rows", rows_of(f)) ||
      !oifile_put(dict, "count", Py_BuildValue("L", f->count)) ||
      !oifile_put(dict, "column", text_or_none(f->column)) ||
      !oifile_put(dict, "keyword", text_or_none(f->keyword)) ||
      !oifile_put(dict, "message", text_or_none(f->message))) {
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
