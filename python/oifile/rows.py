"""Long tables: the measurements of one data kind of a file, one row per
record and channel, as a dict of equal-length numpy arrays (or a pandas
DataFrame). Rows follow the tables in file order, each table's records in
order and each record's channels in order."""

from __future__ import absolute_import

from .tables import _numpy

# The kinds a long table is made of, and the values and errors each gives,
# as (name in the long table, the file's columns that hold it, first found).
# Files of the draft that preceded OI_FLUX's definition name its values
# FLUX.
_VALUES = {
    "OI_VIS": (("visamp", ("VISAMP",)), ("visamperr", ("VISAMPERR",)),
               ("visphi", ("VISPHI",)), ("visphierr", ("VISPHIERR",))),
    "OI_VIS2": (("vis2data", ("VIS2DATA",)), ("vis2err", ("VIS2ERR",))),
    "OI_T3": (("t3amp", ("T3AMP",)), ("t3amperr", ("T3AMPERR",)),
              ("t3phi", ("T3PHI",)), ("t3phierr", ("T3PHIERR",))),
    "OI_FLUX": (("fluxdata", ("FLUXDATA", "FLUX")),
                ("fluxerr", ("FLUXERR",))),
}

# Each record's (u, v) coordinates, by kind; OI_FLUX has none.
_COORDINATES = {
    "OI_VIS": ("UCOORD", "VCOORD"),
    "OI_VIS2": ("UCOORD", "VCOORD"),
    "OI_T3": ("U1COORD", "V1COORD", "U2COORD", "V2COORD"),
    "OI_FLUX": (),
}

KINDS = tuple(sorted(_VALUES))


def columns(kind):
    """The names of the long table's columns for kind, in order."""
    _check_kind(kind)
    names = ["target", "insname", "arrname", "extver", "mjd", "int_time",
             "stations"]
    names += [c.lower() for c in _COORDINATES[kind]]
    names += ["eff_wave", "eff_band"]
    if _COORDINATES[kind]:
        names += ["baseline", "spatial_frequency"]
    names += [name for name, _ in _VALUES[kind]]
    names.append("flag")
    return names


def _check_kind(kind):
    if kind not in _VALUES:
        raise ValueError("%r: a long table is one of %s" %
                         (kind, ", ".join(sorted(_VALUES))))


def _first(table, names):
    for name in names:
        if name in table:
            return table[name]
    return None


def _per_channel(np, values, rows, nwave, dtype, fill):
    """A column as (rows, nwave) of dtype: per channel as it is, one value
    a record repeated over the channels, fill where the table lacks it."""
    if values is None or values.dtype == object:
        return np.full((rows, nwave), fill, dtype=dtype)
    values = np.asarray(values)
    if values.ndim == 1:
        values = np.repeat(values[:, np.newaxis], nwave, axis=1)
    values = values.reshape(rows, -1)
    if values.shape[1] != nwave:
        return np.full((rows, nwave), fill, dtype=dtype)
    return values.astype(dtype)


def _stations(np, table, rows):
    """Each record's stations joined by '-': their names, else their
    indices; an empty string where the table has none."""
    names = table.station_names
    if names is None:
        return np.full(rows, "", dtype=object)
    return np.array(["-".join("" if s is None else str(s) for s in row)
                     for row in names] or [], dtype=object)


def _table_part(np, table, kind):
    rows = len(table)
    wave = table.wavelength
    eff_wave = eff_band = None
    if wave is not None:
        eff_wave = wave.get("EFF_WAVE")
        eff_band = wave.get("EFF_BAND")
    # The channels: the table's own (its FLAG's repeat), else its
    # wavelengths'.
    flag = table.get("FLAG")
    if flag is not None and flag.ndim == 2:
        nwave = flag.shape[1]
    elif flag is not None and flag.ndim == 1:
        nwave = 1
    elif eff_wave is not None:
        nwave = len(eff_wave)
    else:
        nwave = 1
    if eff_wave is None or len(eff_wave) != nwave:
        eff_wave = eff_band = None
    n = rows * nwave

    def per_record(values, dtype, fill):
        if values is None or np.asarray(values).size < rows:
            return np.full(n, fill, dtype=dtype)
        return np.repeat(np.asarray(values).astype(dtype).reshape(rows, -1)
                         [:, 0], nwave)

    def per_wave(values):
        if values is None:
            return np.full(n, np.nan)
        return np.tile(np.asarray(values, dtype=np.float64), rows)

    def text(value):
        return "" if value is None else value

    part = {}
    targets = table.target_names
    part["target"] = np.repeat(
        np.array([text(t) for t in targets], dtype=object)
        if targets is not None else np.full(rows, "", dtype=object), nwave)
    part["insname"] = np.full(n, text(table.insname), dtype=object)
    part["arrname"] = np.full(n, text(table.arrname), dtype=object)
    part["extver"] = np.full(n, table.extver if table.extver is not None
                             else 0, dtype=np.int64)
    part["mjd"] = per_record(table.get("MJD"), np.float64, np.nan)
    part["int_time"] = per_record(table.get("INT_TIME"), np.float64, np.nan)
    part["stations"] = np.repeat(_stations(np, table, rows), nwave)
    for name in _COORDINATES[kind]:
        part[name.lower()] = per_record(table.get(name), np.float64, np.nan)
    part["eff_wave"] = per_wave(eff_wave)
    part["eff_band"] = per_wave(eff_band)
    if _COORDINATES[kind]:
        baseline = table.baseline
        part["baseline"] = per_record(baseline, np.float64, np.nan)
        frequency = table.spatial_frequency
        part["spatial_frequency"] = (
            np.asarray(frequency, dtype=np.float64).reshape(n)
            if frequency is not None else np.full(n, np.nan))
    for name, sources in _VALUES[kind]:
        part[name] = _per_channel(np, _first(table, sources), rows, nwave,
                                  np.float64, np.nan).reshape(n)
    part["flag"] = _per_channel(np, flag, rows, nwave, bool,
                                False).reshape(n)
    return part


def long_table(f, kind):
    """The long table of one data kind of the file f (an oifile.File)."""
    _check_kind(kind)
    np = _numpy()
    names = columns(kind)
    parts = [_table_part(np, t, kind) for t in f.tables
             if t.kind == kind and len(t)]
    result = {}
    for name in names:
        pieces = [p[name] for p in parts]
        if pieces:
            result[name] = np.concatenate(pieces)
        else:
            empty = {"extver": np.int64, "flag": bool}.get(name)
            if empty is None:
                empty = object if name in ("target", "insname", "arrname",
                                           "stations") else np.float64
            result[name] = np.zeros(0, dtype=empty)
    for name in ("target", "insname", "arrname", "stations"):
        result[name] = result[name].astype(str) if len(result[name]) \
            else np.zeros(0, dtype=str)
    return result


def long_table_frame(f, kind):
    """long_table() as a pandas DataFrame, its columns in order."""
    try:
        import pandas
    except ImportError as error:
        raise ImportError("to_pandas needs pandas, which cannot be imported "
                          "(%s); install it (Debian: python3-pandas)" % error)
    rows = long_table(f, kind)
    return pandas.DataFrame(rows, columns=columns(kind))
