// The C part of oifile's reader of whole files: the description of a file
// (fits/file_description.h) as Python objects, and the OI kinds as the
// library describes them. Python reads the cells itself, from the file's
// bytes, by the offsets given here. Kept to what Python 2.7 and 3 share.
#include <Python.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/status.h"
#include "fits/file_description.h"
#include "fits/oifits_kinds.h"

namespace {

using tolvane::file::CardDesc;
using tolvane::file::ColumnDesc;
using tolvane::file::HduDesc;
using tolvane::file::Ref;
using tolvane::file::ValueType;

// A str of the interpreter from 8-bit text (FITS headers are ASCII; any
// other byte is kept as its Latin-1 character rather than refused).
PyObject *text(const std::string &s) {
#if PY_MAJOR_VERSION >= 3
  return PyUnicode_DecodeLatin1(s.data(), static_cast<Py_ssize_t>(s.size()),
                                nullptr);
#else
  return PyString_FromStringAndSize(s.data(),
                                    static_cast<Py_ssize_t>(s.size()));
#endif
}

// An int (Python 2: an int where it fits, as its own integers are).
PyObject *integer(long long value) {
#if PY_MAJOR_VERSION >= 3
  return PyLong_FromLongLong(value);
#else
  if (value >= LONG_MIN && value <= LONG_MAX)
    return PyInt_FromLong(static_cast<long>(value));
  return PyLong_FromLongLong(value);
#endif
}

// Steals value; false (with an exception set) when it or the store fails.
bool put(PyObject *dict, const char *name, PyObject *value) {
  if (value == nullptr)
    return false;
  const int failed = PyDict_SetItemString(dict, name, value);
  Py_DECREF(value);
  return failed == 0;
}

PyObject *none() {
  Py_INCREF(Py_None);
  return Py_None;
}

PyObject *card_value(const CardDesc &card) {
  switch (card.type) {
  case ValueType::None:
  case ValueType::String:
    return text(card.value);
  case ValueType::Logical:
    return PyBool_FromLong(card.value == "T");
  case ValueType::Integer: {
    std::string digits = card.value;
    if (!digits.empty() && digits[0] == '+')
      digits.erase(0, 1);
    PyObject *value =
        PyLong_FromString(const_cast<char *>(digits.c_str()), nullptr, 10);
    if (value == nullptr) {
      PyErr_Clear();
      return text(card.value);
    }
#if PY_MAJOR_VERSION < 3
    PyObject *small = PyNumber_Int(value);
    Py_DECREF(value);
    value = small;
#endif
    return value;
  }
  case ValueType::Real:
    return PyFloat_FromDouble(std::strtod(card.value.c_str(), nullptr));
  case ValueType::Complex: {
    char *end = nullptr;
    const double re = std::strtod(card.value.c_str(), &end);
    while (*end == ' ' || *end == ',')
      ++end;
    return PyComplex_FromDoubles(re, std::strtod(end, nullptr));
  }
  case ValueType::Undefined:
    break;
  }
  return none();
}

PyObject *cards_of(const HduDesc &desc) {
  PyObject *list = PyList_New(static_cast<Py_ssize_t>(desc.cards.size()));
  if (list == nullptr)
    return nullptr;
  for (std::size_t i = 0; i < desc.cards.size(); ++i) {
    const CardDesc &card = desc.cards[i];
    PyObject *item = Py_BuildValue(
        "(NNNO)", text(card.keyword), card_value(card), text(card.comment),
        card.type == ValueType::None ? Py_True : Py_False);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject *dims_of(const ColumnDesc &column) {
  PyObject *dims = PyTuple_New(static_cast<Py_ssize_t>(column.dims.size()));
  if (dims == nullptr)
    return nullptr;
  for (std::size_t i = 0; i < column.dims.size(); ++i)
    PyTuple_SET_ITEM(dims, static_cast<Py_ssize_t>(i),
                     integer(column.dims[i]));
  return dims;
}

PyObject *columns_of(const HduDesc &desc) {
  PyObject *list = PyList_New(static_cast<Py_ssize_t>(desc.columns.size()));
  if (list == nullptr)
    return nullptr;
  for (std::size_t i = 0; i < desc.columns.size(); ++i) {
    const ColumnDesc &c = desc.columns[i];
    const tolvane::file::Column &col = *c.column;
    PyObject *item = PyDict_New();
    const char code[2] = {col.code, 0}, element[2] = {c.element, 0};
    if (item == nullptr || !put(item, "name", text(col.ttype)) ||
        !put(item, "tform", text(col.tform)) ||
        !put(item, "unit", text(col.tunit)) ||
        !put(item, "code", text(code)) ||
        !put(item, "element", text(element)) ||
        !put(item, "repeat", integer(col.repeat)) ||
        !put(item, "width", integer(c.width)) ||
        !put(item, "offset", integer(col.offset)) ||
        !put(item, "bytes", integer(col.bytes)) ||
        !put(item, "dims", dims_of(c)) ||
        !put(item, "tscal",
             c.hasScale ? PyFloat_FromDouble(c.tscal) : none()) ||
        !put(item, "tzero",
             c.hasZero ? PyFloat_FromDouble(c.tzero) : none()) ||
        !put(item, "tnull", col.hasNull ? integer(col.tnull) : none())) {
      Py_XDECREF(item);
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

const char *type_name(const tolvane::file::Hdu &hdu) {
  if (hdu.is_primary())
    return "PRIMARY";
  if (hdu.type == BINARY_TBL)
    return "BINTABLE";
  if (hdu.type == ASCII_TBL)
    return "TABLE";
  return "IMAGE";
}

PyObject *hdu_of(const HduDesc &desc) {
  const tolvane::file::Hdu &hdu = *desc.hdu;
  PyObject *item = PyDict_New();
  if (item == nullptr || !put(item, "number", integer(hdu.number)) ||
      !put(item, "type", text(type_name(hdu))) ||
      !put(item, "extname", text(hdu.extname)) ||
      !put(item, "kind", hdu.kind != nullptr ? text(hdu.kind->extname)
                                             : none()) ||
      !put(item, "extver", hdu.hasExtver ? integer(hdu.extver) : none()) ||
      !put(item, "revision", hdu.hasRevn ? integer(hdu.revn) : none()) ||
      !put(item, "data_start", integer(hdu.dataStart)) ||
      !put(item, "data_end", integer(hdu.dataEnd)) ||
      !put(item, "rows", integer(hdu.rows)) ||
      !put(item, "row_bytes", integer(hdu.rowBytes)) ||
      !put(item, "heap_start", integer(desc.heapStart)) ||
      !put(item, "heap_end", integer(desc.heapEnd)) ||
      !put(item, "cards", cards_of(desc)) ||
      !put(item, "columns", columns_of(desc))) {
    Py_XDECREF(item);
    return nullptr;
  }
  return item;
}

// What CFITSIO's stack says of a failed description, as oifile.errors
// takes it apart: CFITSIO's text for the status, then each message whole,
// a line each, the file named as shown wherever CFITSIO names it (by the
// descriptor it was opened with). Empties the stack.
std::string failure_text(STATUS status, const std::string &shown) {
  char said[FLEN_STATUS] = "";
  fits_get_errstatus(status, said);
  std::string text = said;
  static const std::string kDescriptor = "/proc/self/fd/";
  for (std::string line : tolvane::read_messages()) {
    for (std::size_t at = line.find(kDescriptor); at != std::string::npos;
         at = line.find(kDescriptor, at + shown.size())) {
      std::size_t end = at + kDescriptor.size();
      while (end < line.size() && line[end] >= '0' && line[end] <= '9')
        ++end;
      line.replace(at, end - at, shown);
    }
    text += "\n" + line;
  }
  return text;
}

const char *ref_name(Ref ref) {
  switch (ref) {
  case Ref::Target:
    return "target";
  case Ref::Insname:
    return "insname";
  case Ref::Arrname:
    return "arrname";
  case Ref::Corrname:
    return "corrname";
  case Ref::Station:
    return "station";
  case Ref::Corrindx:
    return "corrindx";
  case Ref::None:
    break;
  }
  return nullptr;
}

} // namespace

// describe(path, shown) -> (status, message, hdus, bytes or None): the
// HDUs of the file, or the status and what CFITSIO's stack says of the
// failure (failure_text); the bytes are those of a compressed file's expansion, which are
// not in the file itself.
extern "C" PyObject *oifile_describe(PyObject *, PyObject *args) {
  const char *path = nullptr, *shown = nullptr;
  if (!PyArg_ParseTuple(args, "ss:describe", &path, &shown))
    return nullptr;
  tolvane::file::FileDescription description;
  STATUS status = 0;
  fits_clear_errmsg();
  Py_BEGIN_ALLOW_THREADS
  tolvane::file::describe_file(path, tolvane::file::OpenOptions(),
                               &description, &status);
  Py_END_ALLOW_THREADS
  if (status != 0) {
    const std::string message = failure_text(status, shown);
    return Py_BuildValue("(iNOO)", status, text(message), Py_None, Py_None);
  }
  fits_clear_errmsg();
  PyObject *hdus =
      PyList_New(static_cast<Py_ssize_t>(description.hdus.size()));
  if (hdus == nullptr)
    return nullptr;
  for (std::size_t i = 0; i < description.hdus.size(); ++i) {
    PyObject *item = hdu_of(description.hdus[i]);
    if (item == nullptr) {
      Py_DECREF(hdus);
      return nullptr;
    }
    PyList_SET_ITEM(hdus, static_cast<Py_ssize_t>(i), item);
  }
  PyObject *bytes = nullptr;
  if (description.file.compressed()) {
    std::size_t size = 0;
    const unsigned char *held = description.file.held(&size);
#if PY_MAJOR_VERSION >= 3
    bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(held),
                                      static_cast<Py_ssize_t>(size));
#else
    bytes = PyString_FromStringAndSize(reinterpret_cast<const char *>(held),
                                       static_cast<Py_ssize_t>(size));
#endif
    if (bytes == nullptr) {
      Py_DECREF(hdus);
      return nullptr;
    }
  } else {
    bytes = none();
  }
  return Py_BuildValue("(isNN)", 0, "", hdus, bytes);
}

namespace {

// Reads n bytes at offset of fd whole: 0, an errno, or -1 where the file
// ends before them.
int read_at(int fd, char *buffer, std::size_t n, long long offset) {
  while (n > 0) {
    const ssize_t got = pread(fd, buffer, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return got == 0 ? -1 : errno;
    buffer += static_cast<std::size_t>(got);
    n -= static_cast<std::size_t>(got);
    offset += got;
  }
  return 0;
}

// Reads n bytes at offset of fd whole, a large read in a few pieces at
// once: one thread copying from the page cache gets about a third of what
// the memory gives, and a table of hundreds of megabytes read by one would
// cost more than the columns' decoding. The first failure is returned.
int read_whole(int fd, char *buffer, std::size_t n, long long offset) {
  constexpr std::size_t kPiece = std::size_t(8) << 20;
  constexpr std::size_t kMostThreads = 4;
  const std::size_t pieces = std::min(kMostThreads, n / kPiece);
  if (pieces < 2)
    return read_at(fd, buffer, n, offset);
  // Pieces that begin on a huge page (numpy asks for them for a buffer
  // this size), so that no two threads fault in one page.
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(buffer);
  std::vector<std::size_t> bounds(pieces + 1, n);
  bounds[0] = 0;
  for (std::size_t i = 1; i < pieces; ++i)
    bounds[i] = std::min(
        n, static_cast<std::size_t>(
               ((at + i * (n / pieces) + kHuge - 1) & ~(kHuge - 1)) - at));
  std::vector<int> failed(pieces, 0);
  std::vector<std::thread> threads;
  try {
    for (std::size_t i = 1; i < pieces; ++i)
      threads.emplace_back([=, &failed, &bounds] {
        failed[i] = read_at(fd, buffer + bounds[i], bounds[i + 1] - bounds[i],
                            offset + static_cast<long long>(bounds[i]));
      });
  } catch (const std::exception &) {
    // No thread to be had: what is left is read here.
    const std::size_t start = bounds[threads.size() + 1];
    failed[0] = read_at(fd, buffer + start, n - start,
                        offset + static_cast<long long>(start));
  }
  const int first = read_at(fd, buffer, bounds[1], offset);
  for (std::thread &thread : threads)
    thread.join();
  if (first != 0)
    return first;
  for (int f : failed)
    if (f != 0)
      return f;
  return 0;
}

} // namespace

// _read(fd, offset, buffer): fills the writable buffer with the bytes of fd
// from offset on, by pread, never through a map of the file, which another
// process could cut short under the reader. EOFError where the file ends
// before the buffer is full, OSError for a failed read.
extern "C" PyObject *oifile_read(PyObject *, PyObject *args) {
  int fd = -1;
  long long offset = 0;
  Py_buffer view;
  if (!PyArg_ParseTuple(args, "iLw*:read", &fd, &offset, &view))
    return nullptr;
  if (offset < 0 || view.len < 0 ||
      offset > LLONG_MAX - static_cast<long long>(view.len)) {
    PyBuffer_Release(&view);
    PyErr_SetString(PyExc_ValueError, "read: bytes outside any file");
    return nullptr;
  }
  int failed = 0;
  Py_BEGIN_ALLOW_THREADS
  failed = read_whole(fd, static_cast<char *>(view.buf),
                      static_cast<std::size_t>(view.len), offset);
  Py_END_ALLOW_THREADS
  PyBuffer_Release(&view);
  if (failed == -1) {
    PyErr_SetString(PyExc_EOFError, "the file ends before these bytes");
    return nullptr;
  }
  if (failed != 0) {
    errno = failed;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  Py_INCREF(Py_None);
  return Py_None;
}

// kinds() -> the OI kinds in the order a merged file holds them, each a
// dict: extname, latest (revision), data (a table of measurements), mjd,
// and refs, the keywords and columns that name another table, by what
// they name.
extern "C" PyObject *oifile_kinds(PyObject *, PyObject *) {
  PyObject *list = PyList_New(0);
  if (list == nullptr)
    return nullptr;
  for (const tolvane::file::KindDef &kind : tolvane::file::kKinds) {
    PyObject *refs = PyDict_New();
    PyObject *item = PyDict_New();
    bool ok = refs != nullptr && item != nullptr;
    for (std::size_t i = 0; ok && i < kind.nkeywords; ++i)
      if (const char *name = ref_name(kind.keywords[i].ref))
        ok = put(refs, kind.keywords[i].name, text(name));
    for (std::size_t i = 0; ok && i < kind.ncolumns; ++i)
      if (const char *name = ref_name(kind.columns[i].ref))
        ok = put(refs, kind.columns[i].ttype, text(name));
    if (ok) {
      Py_INCREF(refs);
      ok = put(item, "extname", text(kind.extname)) &&
           put(item, "latest", integer(kind.latest)) &&
           put(item, "data", PyBool_FromLong(kind.data)) &&
           put(item, "mjd", kind.mjd != nullptr ? text(kind.mjd) : none()) &&
           put(item, "refs", refs) && PyList_Append(list, item) == 0;
    }
    Py_XDECREF(refs);
    Py_XDECREF(item);
    if (!ok) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}
