"""Every table of an OIFITS file of either revision, as the file holds it.

    import oifile
    with oifile.open("night.fits") as f:
        for t in f.vis2:
            t.vis2data, t.wavelength.eff_wave, t.station_names

The file is described by the library's file layer (CFITSIO parses every
header); the cells are decoded from the file's bytes by the offsets of that
description, each column when first asked for and once. A table's bytes are
read with pread, whole, when it is first used, into memory its arrays own:
never a map of the file, which another process could cut short under an
array (any touch of it would then kill the interpreter). Nothing is
printed: what is wrong with a file is check()'s business.
"""

from __future__ import absolute_import

import errno
import os
import stat
import sys

from . import _oifile
from .errors import FitsError
from .paths import filename as _filename
from .tables import _cached, _numpy

try:
    from collections.abc import Mapping
except ImportError:  # Python 2
    from collections import Mapping

__all__ = ["open", "File", "Header", "Table", "Hdu"]

# The OI kinds as the library describes them, in the order a merged file
# holds them: their names, whether they hold measurements, and which of
# their keywords and columns name another table.
_KINDS = None


def _kinds():
    global _KINDS
    if _KINDS is None:
        _KINDS = dict((k["extname"], k) for k in _oifile._kinds())
        _KINDS["_order"] = [k["extname"] for k in _oifile._kinds()]
    return _KINDS


def kinds():
    """The names of the OI table kinds, in the order a merged file holds
    them."""
    return list(_kinds()["_order"])


# Status codes of CFITSIO for what this reader refuses itself.
_NOT_TABLE = 235
_READ_ERROR = 108
_BAD_HEAP = 237
_FILE_NOT_OPENED = 104


class Header(Mapping):
    """A header, read-only: its keywords' values by name (h["INSNAME"],
    h.get(k), k in h; names compare without regard to case, the first card
    of a name gives its value), every card in order (cards: keyword, value,
    comment), and the texts of its HISTORY and COMMENT cards."""

    def __init__(self, cards):
        self._cards = cards
        self._index = None

    def _values(self):
        if self._index is None:
            index = {}
            for keyword, value, _, commentary in self._cards:
                if not commentary and keyword.upper() not in index:
                    index[keyword.upper()] = value
            self._index = index
        return self._index

    def __getitem__(self, keyword):
        return self._values()[keyword.upper()]

    def __contains__(self, keyword):
        return hasattr(keyword, "upper") and \
            keyword.upper() in self._values()

    def __iter__(self):
        seen = set()
        for keyword, _, _, commentary in self._cards:
            if not commentary and keyword.upper() not in seen:
                seen.add(keyword.upper())
                yield keyword

    def __len__(self):
        return len(self._values())

    @property
    def cards(self):
        """Every card in file order as (keyword, value, comment); a long
        string's CONTINUE cards are part of the card they continue, and a
        commentary card's value is its text."""
        return [(k, v, c) for k, v, c, _ in self._cards]

    def _texts(self, keyword):
        return [v for k, v, _, commentary in self._cards
                if commentary and k == keyword]

    @property
    def history(self):
        """The texts of the HISTORY cards, in order."""
        return self._texts("HISTORY")

    @property
    def comments(self):
        """The texts of the COMMENT cards, in order."""
        return self._texts("COMMENT")

    def __repr__(self):
        return "<Header of %d cards>" % len(self._cards)


# Marks the reader's own array read-only, in place: unlike tables._frozen,
# no copy: the array is one the reader made for the caller.
def _read_only(array):
    array.flags.writeable = False
    return array


class _Source(object):
    """The bytes of a file, given (bytes, or a compressed file's expansion)
    or read from its descriptor on demand, and its name for messages."""

    def __init__(self, data, name, fd=None, stamp=None):
        self.data = data
        self.name = name
        self.fd = fd
        self.closed = False
        # What the file was when it was described (_stamp): a file
        # rewritten since would have its new bytes decoded by the old
        # offsets.
        self._stamp = stamp

    def __del__(self):
        self._close_fd()

    def _close_fd(self):
        fd, self.fd = self.fd, None
        if fd is not None:
            os.close(fd)

    def check_open(self):
        if self.closed:
            raise ValueError("%s: the file is closed" % self.name)

    def span(self, start, end, where):
        """(buffer, base): the bytes from start to end of the file, the
        first of them at index start - base of buffer. Read once by the
        caller, who keeps them; where says what they are for a message
        (nothing for the whole file)."""
        self.check_open()
        if self.fd is None:
            return self.data, 0
        np = _numpy()
        # numpy asks for huge pages for a large buffer, which makes faulting
        # it in several times cheaper than a bytearray's 4 KiB pages.
        buffer = np.empty(end - start, dtype="u1")
        where = where + ": " if where else ""
        try:
            _oifile._read(self.fd, start, buffer)
        except EOFError:
            raise FitsError.of_file(_READ_ERROR, self.name, "%sthe file is "
                                    "shorter than its header says" % where)
        except (IOError, OSError) as error:
            raise FitsError.of_file(_READ_ERROR, self.name, "%s%s" % (
                where, error.strerror or error))
        # Checked once the bytes are in: a change during the read counts.
        if _stamp(os.fstat(self.fd)) != self._stamp:
            raise FitsError.of_file(_READ_ERROR, self.name, "%sthe file "
                                    "has changed since it was opened" % where)
        buffer.flags.writeable = False
        return buffer, start

    def whole(self):
        """Every byte of the file."""
        self.check_open()
        if self.fd is None:
            return self.data
        buffer, _ = self.span(0, self._stamp[0], None)
        return buffer.tobytes()

    def close(self):
        # The arrays read hold their table's bytes, not the file: they stay
        # valid.
        self.closed = True
        self.data = None
        self._close_fd()


def _stamp(info):
    """What tells a file rewritten from the one described: its size and
    the time of its last change."""
    return (info.st_size, getattr(info, "st_mtime_ns", info.st_mtime))


def _slice(data, start, end):
    """data[start:end] as bytes, data bytes or a numpy array of them."""
    if hasattr(data, "tobytes"):
        return data[start:end].tobytes()
    return bytes(data[start:end])


_BIG_ENDIAN = {"B": "u1", "I": ">i2", "J": ">i4", "K": ">i8", "E": ">f4",
               "D": ">f8", "C": ">c8", "M": ">c16", "L": "u1", "X": "u1"}
_UNSIGNED = {"B": ("i1", -128), "I": ("u2", 1 << 15), "J": ("u4", 1 << 31),
             "K": ("u8", 1 << 63)}


def _scaled(np, array, column):
    """TSCAL and TZERO applied as astropy applies them: the integer types'
    offsets of their unsigned (or, for bytes, signed) halves as those types,
    anything else in float64."""
    tscal, tzero = column["tscal"], column["tzero"]
    code = column["element"]
    if (tscal is None or tscal == 1.0) and (tzero is None or tzero == 0.0):
        return array
    if code in "ALX":
        return array
    if code in _UNSIGNED and (tscal is None or tscal == 1.0):
        kind, offset = _UNSIGNED[code]
        if tzero == float(offset):
            # The sign bit flipped: the stored value plus the offset.
            size = array.dtype.itemsize
            unsigned = "u1" if size == 1 else ">u%d" % size
            flipped = array.view(unsigned) ^ np.array(1 << (8 * size - 1),
                                                      dtype="u%d" % size)
            return flipped.view(kind)
    if code in "CM":
        result = array.astype(np.complex128)
    else:
        result = array.astype(np.float64)
    if tscal is not None and tscal != 1.0:
        result *= tscal
    if tzero is not None and tzero != 0.0:
        result += tzero
    return result


def _decoded(np, raw, column, count):
    """Cells of one type as the reader gives them: logicals as bool, bits
    unpacked, strings as str without trailing blanks, numbers scaled."""
    code = column["element"]
    if code == "L":
        return raw == ord("T")
    if code == "X":
        bits = np.unpackbits(raw, axis=-1)
        return bits[..., :count].astype(bool)
    if code == "A":
        if raw.size == 0:
            # numpy's string functions give floats for no strings.
            return np.zeros(raw.shape, dtype="S1" if bytes is str else "U1")
        if bytes is str:
            return np.char.rstrip(raw)
        return np.char.rstrip(np.char.decode(raw, "latin-1"))
    return _scaled(np, raw, column)


def _shape(rows, column, count):
    """(rows,) for one value a row, (rows, n) for n values, TDIM's axes
    (slowest first) for more than one axis."""
    dims = list(column["dims"])
    if column["element"] == "A" and dims:
        dims = dims[1:]
    if count == 1 and column["element"] != "X":
        return (rows,)
    if column["element"] == "X":
        return (rows,) if count == 1 else (rows, count)
    if len(dims) > 1:
        return (rows,) + tuple(reversed(dims))
    return (rows, count)


def _fixed_column(np, data, base, hdu, column):
    code = column["element"]
    rows = hdu["rows"]
    if code == "A":
        width = max(column["width"], 1)
        count = column["repeat"] // width if column["repeat"] else 0
        dtype = np.dtype("S%d" % width)
    else:
        count = column["repeat"]
        dtype = np.dtype(_BIG_ENDIAN[code])
    stored = column["bytes"] // dtype.itemsize if dtype.itemsize else 0
    if rows == 0 or stored == 0:
        # No cells: nothing of the buffer to point at, which may end here.
        raw = np.zeros((rows, stored), dtype=dtype)
    else:
        raw = np.ndarray(shape=(rows, stored), dtype=dtype, buffer=data,
                         offset=hdu["data_start"] - base + column["offset"],
                         strides=(hdu["row_bytes"], dtype.itemsize))
    array = _decoded(np, raw, column, count)
    return array.reshape(_shape(rows, column, count))


def _heap_column(np, data, base, hdu, column, name):
    """A variable-length column: one array a row (a str for strings), each
    within the heap, as an object array."""
    code = column["element"]
    wide = column["code"] == "Q"
    pointer = np.dtype(">i8" if wide else ">i4")
    rows = hdu["rows"]
    if column["repeat"] == 0 or rows == 0:
        descriptors = np.zeros((rows, 2), dtype=pointer)
    else:
        descriptors = np.ndarray(
            shape=(rows, 2), dtype=pointer, buffer=data,
            offset=hdu["data_start"] - base + column["offset"],
            strides=(hdu["row_bytes"], pointer.itemsize))
    dtype = np.dtype("S1" if code == "A" else _BIG_ENDIAN[code])
    heap = hdu["heap_start"] - base
    size = hdu["heap_end"] - hdu["heap_start"]
    cells = np.empty(rows, dtype=object)
    for row in range(rows):
        count, offset = int(descriptors[row, 0]), int(descriptors[row, 1])
        stored = (count + 7) // 8 if code == "X" else count
        if count < 0 or offset < 0 or \
                offset + stored * dtype.itemsize > size:
            raise FitsError.of_file(
                _BAD_HEAP, name, "HDU %d (%s): column %s: row %d "
                "points outside the heap" % (hdu["number"], hdu["extname"],
                                             column["name"], row + 1))
        if code == "A":
            cell = _slice(data, heap + offset, heap + offset + count)
            text = cell.rstrip(b"\0").rstrip()
            cells[row] = text if bytes is str else text.decode("latin-1")
            continue
        if stored == 0:
            raw = np.zeros(0, dtype=dtype)
        else:
            raw = np.ndarray(shape=(stored,), dtype=dtype, buffer=data,
                             offset=heap + offset)
        cells[row] = _decoded(np, raw, column, count)
    return cells


class Hdu(object):
    """An HDU that is not an OI table: its name, its type ('PRIMARY',
    'IMAGE', 'BINTABLE' or 'TABLE'), its header, and its data as numpy
    (None for an HDU without data)."""

    def __init__(self, description, source):
        self._d = description
        self._source = source
        self.header = Header(description["cards"])
        self.name = description["extname"] if description["number"] > 1 \
            else "PRIMARY"
        self.type = description["type"]
        self._data = None
        self._read = False

    @property
    def data(self):
        """An image as an array of its axes (NAXISn, slowest first), scaled
        as astropy scales it; a table as a structured array of its
        columns."""
        if not self._read:
            self._data = self._read_data()
            self._read = True
        return self._data

    def _read_data(self):
        d = self._d
        if d["data_end"] <= d["data_start"]:
            return None
        np = _numpy()
        data, base = self._source.span(d["data_start"], d["data_end"],
                                       "HDU %d (%s)" % (d["number"],
                                                        self.name))
        if d["type"] == "BINTABLE":
            columns = [_column_of(np, data, base, d, c, self._source.name)
                       for c in d["columns"]]
            return _records(np, [c["name"] for c in d["columns"]], columns)
        if d["type"] == "TABLE":
            return _ascii_table(np, data, base, d, self.header)
        return _image(np, data, base, d, self.header)

    def __repr__(self):
        return "<Hdu %d %s %r>" % (self._d["number"], self.type, self.name)


def _column_of(np, data, base, hdu, column, name):
    if column["code"] in "PQ":
        return _heap_column(np, data, base, hdu, column, name)
    return _fixed_column(np, data, base, hdu, column)


def _records(np, names, columns):
    rows = len(columns[0]) if columns else 0
    names = [str(name) for name in names]
    if len(set(names)) != len(names) or "" in names:
        # A structured array needs distinct names: the columns' numbers.
        names = ["COL%d" % (i + 1) for i in range(len(names))]
    fields = [(name, column.dtype, column.shape[1:])
              for name, column in zip(names, columns)]
    array = np.empty(rows, dtype=fields)
    for name, column in zip(names, columns):
        array[name] = column
    return _read_only(array)


_BITPIX = {8: "u1", 16: ">i2", 32: ">i4", 64: ">i8", -32: ">f4",
           -64: ">f8"}


def _image(np, data, base, hdu, header):
    bitpix = header.get("BITPIX")
    naxis = header.get("NAXIS", 0)
    dims = [header.get("NAXIS%d" % (i + 1), 0) for i in range(naxis)]
    dtype = np.dtype(_BITPIX[bitpix])
    count = 1
    for n in dims:
        count *= n
    if count == 0:
        return None
    array = np.ndarray(shape=tuple(reversed(dims)), dtype=dtype, buffer=data,
                       offset=hdu["data_start"] - base)
    bscale, bzero = header.get("BSCALE", 1), header.get("BZERO", 0)
    if bscale == 1 and bzero == 0:
        return array
    code = {8: "B", 16: "I", 32: "J", 64: "K"}.get(bitpix)
    if code is not None and bscale == 1 and bzero == _UNSIGNED[code][1]:
        return _read_only(_scaled(np, array, {"element": code, "tscal": None,
                                           "tzero": float(bzero)}))
    result = array.astype(np.float32 if bitpix in (8, 16, -32)
                          else np.float64)
    result *= bscale
    result += bzero
    return _read_only(result)


def _ascii_table(np, data, base, hdu, header):
    """An ASCII table's columns, parsed from their fields: A as str, I as
    int64, F, E and D as float64."""
    rows, width = header.get("NAXIS2", 0), header.get("NAXIS1", 0)
    start = hdu["data_start"] - base
    text = _slice(data, start, start + rows * width)
    lines = [text[i * width:(i + 1) * width] for i in range(rows)]
    names, columns = [], []
    for n in range(1, header.get("TFIELDS", 0) + 1):
        form = header.get("TFORM%d" % n, "A1").strip().upper()
        first = header.get("TBCOL%d" % n, 1) - 1
        size = int("".join(ch for ch in form[1:].split(".")[0]
                           if ch.isdigit()) or "1")
        fields = [line[first:first + size] for line in lines]
        if form[0] == "A":
            values = [f.rstrip() if bytes is str else
                      f.decode("latin-1").rstrip() for f in fields]
            column = np.array(values, dtype=str) if values else \
                np.zeros(0, dtype=str)
        else:
            kind = np.int64 if form[0] == "I" else np.float64

            def number(field):
                field = field.strip().replace(b"D", b"E")
                return kind(field) if field else 0

            column = np.array([number(f) for f in fields], dtype=kind)
        names.append(header.get("TTYPE%d" % n, "COL%d" % n))
        columns.append(column)
    return _records(np, names, columns)


class Table(object):
    """One OI table: its kind, EXTNAME, EXTVER and OI_REVN (None where the
    header has none), header and columns, by their FITS names (t["FLAG"])
    or in lower case (t.flag), each a read-only numpy array read when first
    asked for. The tables it names in its file are resolved: wavelength,
    array, corr, target_names, station_names and spatial_frequency."""

    def __init__(self, description, source, owner):
        self._d = description
        self._source = source
        self._file = owner
        self.header = Header(description["cards"])
        self.kind = description["kind"]
        self.extname = description["extname"]
        self.extver = description["extver"]
        self.revision = description["revision"]
        self._by_name = dict((c["name"], c) for c in description["columns"])
        self._lower = dict((c["name"].lower(), c["name"])
                           for c in description["columns"])
        self._arrays = {}
        # The table's bytes, rows and heap, read when a column is first
        # asked for, as (buffer, base) (_Source.span).
        self._bytes = None

    @property
    def columns(self):
        """The columns' names, in file order."""
        return [c["name"] for c in self._d["columns"]]

    def __len__(self):
        return self._d["rows"]

    def _column(self, name):
        try:
            return self._by_name[name]
        except KeyError:
            pass
        upper = self._lower.get(name.lower())
        if upper is None:
            raise KeyError("%s has no column %r" % (self._label(), name))
        return self._by_name[upper]

    def __contains__(self, name):
        return name in self._by_name or name.lower() in self._lower

    def __getitem__(self, name):
        column = self._column(name)
        try:
            return self._arrays[column["name"]]
        except KeyError:
            pass
        self._source.check_open()
        np = _numpy()
        if self._bytes is None:
            d = self._d
            self._bytes = self._source.span(
                d["data_start"], d["data_end"],
                "%s: column %s" % (self._label(), column["name"]))
        data, base = self._bytes
        array = _column_of(np, data, base, self._d, column,
                           self._source.name)
        if array.flags.writeable:
            _read_only(array)
        self._arrays[column["name"]] = array
        return array

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        upper = self.__dict__["_lower"].get(name)
        if upper is None:
            raise AttributeError("%s has no column %r" % (self._label(),
                                                          name.upper()))
        return self[upper]

    def get(self, name, default=None):
        """A column, or default where the table has none of that name."""
        return self[name] if name in self else default

    def null(self, name):
        """The column's TNULL value, or None."""
        return self._column(name)["tnull"]

    def unit(self, name):
        """The column's TUNIT, or an empty string."""
        return self._column(name)["unit"]

    def _label(self):
        return "HDU %d (%s)" % (self._d["number"], self.extname)

    def __repr__(self):
        return "<Table %s %s, %d rows>" % (
            self.extname, "" if self.extver is None else
            "EXTVER %d" % self.extver, len(self))

    # What the table names in its file.

    def _keyword_ref(self, what):
        refs = _kinds()[self.kind]["refs"]
        for keyword, ref in refs.items():
            if ref == what and keyword in self.header and \
                    not _is_column(self, keyword):
                value = self.header[keyword]
                return value.rstrip() if hasattr(value, "rstrip") else value
        return None

    @property
    def insname(self):
        """INSNAME, or None where the header has none."""
        return self._keyword_ref("insname")

    @property
    def arrname(self):
        """ARRNAME, or None where the header has none."""
        return self._keyword_ref("arrname")

    @property
    def corrname(self):
        """CORRNAME, or None where the header has none."""
        return self._keyword_ref("corrname")

    @property
    def wavelength(self):
        """The file's OI_WAVELENGTH table that INSNAME names, or None."""
        return self._file._named("OI_WAVELENGTH", "insname", self.insname)

    @property
    def array(self):
        """The file's OI_ARRAY table that ARRNAME names, or None."""
        return self._file._named("OI_ARRAY", "arrname", self.arrname)

    @property
    def corr(self):
        """The file's OI_CORR table that CORRNAME names, or None."""
        return self._file._named("OI_CORR", "corrname", self.corrname)

    @_cached(" target_names")
    def target_names(self):
        """The TARGET of each row's TARGET_ID in the file's OI_TARGET,
        (rows,) of objects: a str, or None where no target has the ID (or
        the file has no OI_TARGET). None for a table without TARGET_ID."""
        column = _ref_column(self, "target")
        if column is None:
            return None
        np = _numpy()
        names = self._file._target_names()
        ids = self[column]
        unique, inverse = np.unique(ids, return_inverse=True)
        table = np.array([names.get(int(i)) for i in unique] + [None],
                         dtype=object)
        array = _read_only(table[inverse.reshape(-1)] if len(ids)
                        else table[:0])
        return array

    @_cached(" station_names")
    def station_names(self):
        """Each row's stations by the STA_NAME their STA_INDEX has in the
        table's OI_ARRAY, a tuple a row (None for an index the array lacks);
        the indices themselves where the table names no array the file
        holds. None for a table without STA_INDEX."""
        column = _ref_column(self, "station")
        if column is None:
            return None
        np = _numpy()
        cells = self[column]
        indices = cells.reshape(len(self), -1) if len(self) else \
            np.zeros((0, 0), dtype=cells.dtype)
        array = self.array
        if array is None or "STA_INDEX" not in array or \
                "STA_NAME" not in array:
            names = tuple(tuple(int(i) for i in row) for row in indices)
        else:
            known = {}
            for index, name in zip(array["STA_INDEX"], array["STA_NAME"]):
                known.setdefault(int(index), name)
            lookup = dict((int(i), known.get(int(i)))
                          for i in np.unique(indices))
            names = tuple(tuple(lookup[int(i)] for i in row)
                          for row in indices)
        return names

    @_cached(" spatial_frequency")
    def spatial_frequency(self):
        """The baseline length over each channel's wavelength, in cycles per
        radian, (rows, nwave) of float64; OI_T3 the longest of its three
        baselines. None where the table has no baselines or its
        OI_WAVELENGTH is missing or of another number of channels."""
        np = _numpy()
        baseline = self.baseline
        wave = self.wavelength
        result = None
        if baseline is not None and wave is not None and \
                "EFF_WAVE" in wave:
            eff = np.asarray(wave["EFF_WAVE"], dtype=np.float64).reshape(-1)
            channels = _channels(self)
            if channels is None or channels == len(eff):
                result = _read_only(baseline[:, np.newaxis] /
                                    eff[np.newaxis, :])
        return result

    @property
    def baseline(self):
        """The length of each row's baseline in metres, (rows,) of float64;
        OI_T3 the longest of the triangle's three. None for a table without
        (u, v) coordinates."""
        np = _numpy()
        if all(c in self for c in ("UCOORD", "VCOORD")):
            return np.hypot(np.asarray(self["UCOORD"], np.float64),
                            np.asarray(self["VCOORD"], np.float64))
        if all(c in self for c in ("U1COORD", "V1COORD", "U2COORD",
                                   "V2COORD")):
            u1 = np.asarray(self["U1COORD"], np.float64)
            v1 = np.asarray(self["V1COORD"], np.float64)
            u2 = np.asarray(self["U2COORD"], np.float64)
            v2 = np.asarray(self["V2COORD"], np.float64)
            return np.maximum.reduce([np.hypot(u1, v1), np.hypot(u2, v2),
                                      np.hypot(u1 + u2, v1 + v2)])
        return None


def _is_column(table, name):
    return name in table._by_name


def _ref_column(table, what):
    """The column of the table that names what (by the kind's description),
    or None."""
    for name, ref in _kinds()[table.kind]["refs"].items():
        if ref == what and name in table._by_name:
            return name
    return None


def _channels(table):
    """The number of channels of a data table's records: the repeat of its
    FLAG column (or its first per-channel column), else None."""
    for name in ("FLAG",):
        if name in table._by_name:
            column = table._by_name[name]
            if column["code"] not in "PQ":
                return column["repeat"]
    return None


class File(object):
    """An OIFITS file of either revision, whole: open(path) or
    File.from_bytes(data). Its tables in file order (tables), by kind
    (target, arrays, wavelengths, vis, vis2, t3, flux, corr, inspol), the
    HDUs that are not OI tables (others) and its primary HDU and header.
    Also a context manager, which closes the file."""

    def __init__(self, hdus, source):
        self._source = source
        self.primary = Hdu(hdus[0], source)
        self.header = self.primary.header
        self.tables = []
        self.others = []
        for description in hdus:
            if description["kind"] is not None:
                self.tables.append(Table(description, source, self))
            elif description["number"] > 1 or (
                    description["data_end"] > description["data_start"]):
                self.others.append(self.primary if description["number"] == 1
                                   else Hdu(description, source))
        if not self.tables:
            source.close()
            raise FitsError.of_file(_NOT_TABLE, source.name,
                                    "holds no OI table")
        self._names = None

    @property
    def name(self):
        """The file's path, or "<memory>" for bytes."""
        return self._source.name

    def of_kind(self, kind):
        """The tables of one kind, in file order."""
        return [t for t in self.tables if t.kind == kind]

    @property
    def target(self):
        """The OI_TARGET table, or None."""
        targets = self.of_kind("OI_TARGET")
        return targets[0] if targets else None

    arrays = property(lambda self: self.of_kind("OI_ARRAY"),
                      doc="The OI_ARRAY tables.")
    wavelengths = property(lambda self: self.of_kind("OI_WAVELENGTH"),
                           doc="The OI_WAVELENGTH tables.")
    vis = property(lambda self: self.of_kind("OI_VIS"),
                   doc="The OI_VIS tables.")
    vis2 = property(lambda self: self.of_kind("OI_VIS2"),
                    doc="The OI_VIS2 tables.")
    t3 = property(lambda self: self.of_kind("OI_T3"),
                  doc="The OI_T3 tables.")
    flux = property(lambda self: self.of_kind("OI_FLUX"),
                    doc="The OI_FLUX tables.")
    corr = property(lambda self: self.of_kind("OI_CORR"),
                    doc="The OI_CORR tables.")
    inspol = property(lambda self: self.of_kind("OI_INSPOL"),
                      doc="The OI_INSPOL tables.")

    def _named(self, kind, what, name):
        """The first table of kind whose keyword naming what is name."""
        if name is None:
            return None
        for table in self.tables:
            if table.kind == kind and table._keyword_ref(what) == name:
                return table
        return None

    def _target_names(self):
        if self._names is None:
            names = {}
            target = self.target
            if target is not None and "TARGET_ID" in target and \
                    "TARGET" in target:
                for i, name in zip(target["TARGET_ID"], target["TARGET"]):
                    names.setdefault(int(i), name)
            self._names = names
        return self._names

    def to_rows(self, kind):
        """The long table of one data kind (OI_VIS, OI_VIS2, OI_T3,
        OI_FLUX): a row per record and channel, as a dict of equal-length
        numpy arrays."""
        from .rows import long_table
        return long_table(self, kind)

    def to_pandas(self, kind):
        """to_rows(kind) as a pandas DataFrame (pandas needed)."""
        from .rows import long_table_frame
        return long_table_frame(self, kind)

    def to_hdulist(self):
        """The file as astropy's HDUList, read from its bytes (astropy
        needed)."""
        try:
            from astropy.io import fits
        except ImportError as error:
            raise ImportError("to_hdulist needs astropy, which cannot be "
                              "imported (%s)" % error)
        return fits.HDUList.fromstring(self._source.whole())

    def close(self):
        """Lets the file's bytes go; arrays already read stay valid,
        columns not read yet can no longer be."""
        self._source.close()

    @property
    def closed(self):
        return self._source.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        return "<oifile.File %r: %d OI tables>" % (self.name,
                                                   len(self.tables))

    @classmethod
    def from_bytes(cls, data):
        """Reads a file from bytes (any object with the buffer interface)
        the way open() reads it from a path."""
        data = bytes(data) if not isinstance(data, bytes) else data
        fd = _oifile._memory_file(data)
        try:
            return _described("/proc/self/fd/%d" % fd, _MEMORY, data)
        finally:
            os.close(fd)


_MEMORY = "<memory>"


def _described(path, shown, data, fd=None, stamp=None):
    """The File of the file at path (named shown), whose bytes are data, or
    else are read from fd, its descriptor, which the File owns from here,
    and which was as stamp (_stamp) when opened."""
    source = _Source(data, shown, fd, stamp)
    status, message, hdus, expanded = _oifile._describe(path, shown)
    if status != 0:
        source.close()
        raise FitsError(status, message, shown)
    if expanded is not None:
        # A compressed file: its expansion is the bytes, not the file.
        source.close()
        source = _Source(expanded, shown)
    return File(hdus, source)


def open(path):
    """Opens an OIFITS file of either revision: an oifile.File. A path
    names the file it names (nothing of it is read as CFITSIO's extended
    file-name syntax); a gzip-compressed file is read expanded. FitsError
    when it is not FITS, is cut short or holds no OI table."""
    path = _filename(path)
    fd = os.open(path, os.O_RDONLY)
    try:
        info = os.fstat(fd)
        if stat.S_ISDIR(info.st_mode):
            raise OSError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    except Exception:
        os.close(fd)
        raise
    return _described("/proc/self/fd/%d" % fd, path, None, fd, _stamp(info))
