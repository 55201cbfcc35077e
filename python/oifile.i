/*
 * oifile.i: the Python module oifile (its C part is _oifile). Its class
 * OiFits is the proxy of oi_fits *: a dataset read from a file, built in
 * Python, or made by _tolvane.mergelist(). The two modules share SWIG's type
 * registry, so registering OiFits here also decides what mergelist returns.
 *
 * Like tolvane.i, this interface and its C keep to what Python 2.7 and 3
 * have in common.
 */
%module oifile

%{
#include <stdlib.h>
#include <string.h>

#include "oifile.h"
#include "oimerge.h"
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
    def names(given, what):
        if given is None:
            return None
        if isinstance(given, (str, bytes)):
            given = [given]
        given = list(given)
        if not given:
            raise ValueError("%s: name at least one, or pass None" % what)
        return given
    inf = float("inf")
    self._select(names(targets, "targets"), names(insnames, "insnames"),
                 -inf if mjd_min is None else float(mjd_min),
                 inf if mjd_max is None else float(mjd_max))

def add_target(self, name, raep0=0.0, decep0=0.0, equinox=2000.0):
    """Appends a row to the target table and returns its TARGET_ID.

    name is at most 16 bytes; coordinates are in degrees. The other
    columns are zero or empty.
    """
    return self._add_target(name, raep0, decep0, equinox)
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
                                    double mjdMax) {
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
  char *output;
  int overwrite;
  double mjdMin, mjdMax;
  (void)self;
  if (!PyArg_ParseTuple(args, "OsiOOdd:_merge_files", &inputs, &output,
                        &overwrite, &targets, &insnames, &mjdMin, &mjdMax))
    return NULL;
  return merge_files_result(inputs, output, overwrite, targets, insnames,
                            mjdMin, mjdMax);
}
%}

/* ------------------------------------------------------------------------
 * check(path): the findings of check_oi_fits, one dict each.
 * ---------------------------------------------------------------------- */
%{
#include "oicheck.h"

static PyObject *text_or_none(const char *text) {
  if (text == NULL) {
    Py_INCREF(Py_None);
    return Py_None;
  }
  return SWIG_FromCharPtr(text);
}

static PyObject *finding_dict(const oi_check_finding *f) {
  PyObject *rows = PyList_New(f->nrows), *dict;
  int i;

  if (rows == NULL)
    return NULL;
  for (i = 0; i < f->nrows; ++i) {
    PyObject *row = Py_BuildValue("L", f->rows[i]);
    if (row == NULL) {
      Py_DECREF(rows);
      return NULL;
    }
    PyList_SET_ITEM(rows, i, row);
  }
  /* The keys and values of the JSON output of tolvane check. */
  dict = Py_BuildValue(
      "{s:N,s:N,s:N,s:N,s:N,s:N,s:L,s:N,s:N,s:N}", "rule",
      text_or_none(f->rule), "severity",
      text_or_none(oi_check_severity_name(f->severity)), "hdu",
      f->hdu > 0 ? Py_BuildValue("i", f->hdu) : (Py_INCREF(Py_None), Py_None),
      "extname", text_or_none(f->hdu > 0 ? f->extname : NULL), "extver",
      f->hasExtver ? Py_BuildValue("l", f->extver)
                   : (Py_INCREF(Py_None), Py_None),
      "rows", rows, "count", f->count, "column", text_or_none(f->column),
      "keyword", text_or_none(f->keyword), "message",
      text_or_none(f->message));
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
import uuid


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


def merge_files(inputs, output, overwrite=False, targets=None, insnames=None,
                mjd_min=None, mjd_max=None):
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

    def names(given, what):
        if given is None:
            return None
        if isinstance(given, (str, bytes)):
            given = [given]
        given = list(given)
        if not given:
            raise ValueError("%s: name at least one, or pass None" % what)
        return given
    inf = float("inf")
    (status, message), report = _merge_files(
        paths, output, 1 if overwrite else 0, names(targets, "targets"),
        names(insnames, "insnames"),
        -inf if mjd_min is None else float(mjd_min),
        inf if mjd_max is None else float(mjd_max))
    if status != 0:
        raise FitsError(status, message, output)
    return json.loads(report)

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
