"""The tables of a dataset: ArrayTable, WavelengthTable, VisTable,
Vis2Table and T3Table, each one table copied out of its dataset, with its
keywords as attributes and its columns as read-only numpy arrays.

The C part hands each table over as (keywords, columns), a column as
(bytes, dtype, shape) (python/columns.h); the arrays are made over those
bytes on first access. numpy is imported then, not before, so that
datasets read and write without it.
"""
from __future__ import absolute_import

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


def _cached(key):
    """A property worked out once a table, its value kept in the table's
    _arrays under key."""
    def wrap(compute):
        def get(self):
            try:
                return self._arrays[key]
            except KeyError:
                pass
            value = compute(self)
            self._arrays[key] = value
            return value
        return property(get, doc=compute.__doc__)
    return wrap


class Links(object):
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


def _with_columns(cls):
    """Gives cls a read-only array for each of its _columns."""
    for name, doc in cls._columns:
        setattr(cls, name, _column(name, doc))
    return cls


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


@_with_columns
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


@_with_columns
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

    @_cached("target_names")
    def target_names(self):
        """The target name of each record, through TARGET_ID and the
        dataset's OI_TARGET table, (rows,) of str; an empty name where no
        target row has the record's TARGET_ID."""
        np = _numpy()
        names = self._links.targets
        ids = self.target_id
        unique, inverse = np.unique(ids, return_inverse=True)
        table = np.array([names.get(int(i), "") for i in unique] or [""])
        array = _frozen(table[inverse] if len(ids) else table[:0])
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
    @_cached("spatial_frequency")
    def spatial_frequency(self):
        """The baseline length over each channel's wavelength,
        sqrt(ucoord**2 + vcoord**2) / eff_wave, in cycles per radian,
        (rows, nwave) of float64. ValueError when the table's
        OI_WAVELENGTH is missing or has another number of channels."""
        np = _numpy()
        array = self._per_wavelength(np.hypot(self.ucoord, self.vcoord),
                                     "spatial_frequency")
        return array


_UV_COLUMNS = (
    ("ucoord", "UCOORD: the baselines' u in metres, (rows,) of float64."),
    ("vcoord", "VCOORD: the baselines' v in metres, (rows,) of float64."),
    ("sta_index", "STA_INDEX: the two stations of each baseline, (rows, 2) "
     "of int32."),
)


@_with_columns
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


@_with_columns
class Vis2Table(_Baseline, _DataTable):
    """One OI_VIS2 table: squared visibilities, one record per baseline and
    time."""

    _name = "OI_VIS2"
    _columns = _TIME_COLUMNS + (
        ("vis2data", "VIS2DATA: the squared visibilities, (rows, nwave) of "
         "float64."),
        ("vis2err", "VIS2ERR: their errors, (rows, nwave) of float64."),
    ) + _UV_COLUMNS + (("flag", _FLAG_DOC),)


@_with_columns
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

    @_cached("spatial_frequency")
    def spatial_frequency(self):
        """The longest of each triangle's three baselines (1-2, 2-3 and
        1-3, the last u1 + u2, v1 + v2) over each channel's wavelength, in
        cycles per radian, (rows, nwave) of float64. ValueError when the
        table's OI_WAVELENGTH is missing or has another number of
        channels."""
        np = _numpy()
        longest = np.maximum.reduce([
            np.hypot(self.u1coord, self.v1coord),
            np.hypot(self.u2coord, self.v2coord),
            np.hypot(self.u1coord + self.u2coord,
                     self.v1coord + self.v2coord)])
        array = self._per_wavelength(longest, "spatial_frequency")
        return array


#: The class of each kind of table, in the order of the dataset's lists.
BY_KIND = (ArrayTable, WavelengthTable, VisTable, Vis2Table, T3Table)
