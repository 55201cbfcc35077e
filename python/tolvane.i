/*
 * tolvane.i: the Python module _tolvane. Its one function, mergelist, merges
 * a sequence of datasets with merge_oi_fits_list() and returns the result.
 *
 * Datasets cross into Python as SWIG pointer objects of type oi_fits *. This
 * module registers no class for them: oifile.i gives oi_fits * its proxy
 * class OiFits, and because every SWIG module in the interpreter shares one
 * type registry, mergelist returns OiFits instances once oifile is imported,
 * whichever of the two modules came first. Without oifile a result is a bare
 * pointer object.
 *
 * The C here is written against the part of the Python C API that 2.7 and 3
 * share, as is SWIG's runtime, so the same interface builds for either.
 */
%module _tolvane

%{
#include <stdlib.h>

#include "tolvane.h"

/*
 * A new pointer object for pOi with the ownership flag clear, as an
 * instance of the proxy class registered for oi_fits *, if any.
 *
 * It is made owned and then disowned: SWIG 4.1.0's runtime takes a
 * reference to its type registry for each pointer object made owned and
 * drops one whenever an owned object dies, so a result made unowned and
 * later taken over with thisown would drop a reference that it never took,
 * until the registry, and with it the destructor of OiFits, is gone. The
 * proxy is made apart, from the disowned object, so that a failure there
 * cannot release pOi behind the caller's back.
 */
static PyObject *wrap_unowned(oi_fits *pOi) {
  SwigPyClientData *proxy = (SwigPyClientData *)SWIGTYPE_p_oi_fits->clientdata;
  PyObject *bare, *wrapped;
  SwigPyObject *object;

  bare = SWIG_NewPointerObj(pOi, SWIGTYPE_p_oi_fits,
                            SWIG_POINTER_OWN | SWIG_POINTER_NOSHADOW);
  if (bare == NULL)
    return NULL;
  /* Found by SWIG, not cast: for a null pointer SWIG gives None, which an
   * optimising compiler rightly refuses to see written through. */
  object = SWIG_Python_GetSwigThis(bare);
  if (object == NULL) {
    Py_DECREF(bare);
    PyErr_SetString(PyExc_RuntimeError, "the merged dataset has no object");
    return NULL;
  }
  object->own = 0;
  if (proxy == NULL)
    return bare;
  wrapped = SWIG_Python_NewShadowInstance(proxy, bare);
  Py_DECREF(bare);
  return wrapped;
}

/*
 * mergelist(seq): every item must lead to an oi_fits *, directly or through
 * its `this`. The merged dataset is handed out with the ownership flag
 * clear, so dropping the result never releases it; whoever takes it over
 * sets thisown (oifile.merge() does).
 *
 * The items stay referenced until the merge is over: a sequence may make a
 * new object for each index, and that object's dataset must outlive the
 * merge. A failed call releases whatever it took.
 */
static PyObject *merge_sequence(PyObject *args) {
  PyObject *seq, *items, *result = NULL;
  GList *inList = NULL;
  oi_fits *pMerged;
  Py_ssize_t size, i;
  int merged;

  if (!PyArg_ParseTuple(args, "O:mergelist", &seq))
    return NULL;
  if (!PySequence_Check(seq)) {
    PyErr_SetString(PyExc_TypeError, "Expected a sequence");
    return NULL;
  }
  size = PySequence_Size(seq);
  if (size < 0)
    return NULL;
  items = PyTuple_New(size);
  if (items == NULL)
    return NULL;

  for (i = 0; i < size; ++i) {
    PyObject *item = PySequence_GetItem(seq, i);
    void *pItem = NULL;
    if (item == NULL)
      goto done;
    PyTuple_SET_ITEM(items, i, item);
    /* SWIG converts None to a null pointer without complaint; the merge
       needs a dataset for every entry of its list. */
    if (item == Py_None ||
        !SWIG_IsOK(SWIG_ConvertPtr(item, &pItem, SWIGTYPE_p_oi_fits, 0))) {
      PyErr_Format(PyExc_TypeError,
                   "Expected an OiFits dataset at index %zd, got %s", i,
                   item == Py_None ? "None" : Py_TYPE(item)->tp_name);
      goto done;
    }
    inList = g_list_prepend(inList, pItem);
  }
  inList = g_list_reverse(inList);

  pMerged = (oi_fits *)malloc(sizeof *pMerged);
  if (pMerged == NULL) {
    PyErr_NoMemory();
    goto done;
  }
  merged = merge_oi_fits_list(inList, pMerged);
  if (merged == OI_MERGE_OK)
    result = wrap_unowned(pMerged);
  else if (merged == OI_MERGE_TOO_MANY_TARGETS)
    PyErr_Format(PyExc_ValueError,
                 "Cannot merge more than %d distinct target names",
                 OI_MERGE_MAX_TARGETS);
  else
    PyErr_NoMemory();
  /* On failure the merge still leaves a valid container to release. */
  if (result == NULL) {
    free_oi_fits(pMerged);
    free(pMerged);
  }

done:
  g_list_free(inList);
  Py_DECREF(items);
  return result;
}
%}

/* The pointer types the module registers; only oi_fits * is ever converted. */
%types(GList *, char *, oi_fits *);

/*
 * mergelist takes the whole argument tuple, as a function of variable
 * arguments does, and parses it itself with "O:mergelist": one positional
 * argument, and the interpreter's own messages name the function.
 */
%typemap(in) (...) "$1 = varargs;";
%feature("docstring") merge_sequence
    "mergelist([OiFits a, OiFits b, ...]) -> OiFits merged";
%rename(mergelist) merge_sequence;
PyObject *merge_sequence(...);
