"""The Python side of OiFits and Target, the proxy classes SWIG makes for
the library's oi_fits and target records (python/oifile.i): each derives
from its class here, which holds its public attributes and methods over
the private ones the C part provides."""
from __future__ import absolute_import

import errno
import os
from operator import attrgetter

from . import _oifile
from . import paths
from .errors import FitsError, os_error, write_error
from .tables import BY_KIND, Links

#: The file name of a dataset read from bytes, in its errors.
MEMORY = "<memory>"


class Dataset(object):
    """What OiFits, an OIFITS dataset, does in Python."""

    def __init__(self, path=None):
        if path is not None:
            paths.read_through_fd(paths.filename(path), self._read)

    numArray = property(attrgetter("_numArray"),
                        doc="The number of OI_ARRAY tables (read-only).")
    numWavelength = property(
        attrgetter("_numWavelength"),
        doc="The number of OI_WAVELENGTH tables (read-only).")
    numVis = property(attrgetter("_numVis"),
                      doc="The number of OI_VIS tables (read-only).")
    numVis2 = property(attrgetter("_numVis2"),
                       doc="The number of OI_VIS2 tables (read-only).")
    numT3 = property(attrgetter("_numT3"),
                     doc="The number of OI_T3 tables (read-only).")

    @property
    def targets(self):
        """The OI_TARGET rows as a list of Target records, in row order:
        copies, which outlive the dataset (read-only)."""
        return self._targets()

    def summary(self):
        """The text summary: one count line per table kind, one entry per
        table."""
        return self._summary()

    def __str__(self):
        return self._summary()

    def write(self, path, overwrite=False):
        """Writes the dataset as an OIFITS file.

        An existing file is replaced only when overwrite is true; otherwise it
        raises FileExistsError (OSError with errno EEXIST on Python 2). The
        file is written without a name (or under a staging name) beside its
        final name and put there when complete, so a failure leaves nothing
        behind, nor does a process killed meanwhile: a full disk raises the
        system's OSError (ENOSPC), a file that cannot be made (a read-only
        disk) FitsError naming the system's reason.
        """
        path = paths.filename(path)
        folder, base = os.path.split(path)
        if base in ("", ".", ".."):
            raise os_error(errno.EISDIR, path)
        if not overwrite and os.path.lexists(path):
            raise os_error(errno.EEXIST, path)
        # The folder's own error, as the system gives it.
        if folder and not os.path.isdir(folder):
            os.stat(os.path.join(folder, "."))
        status, message, failure = self._write_file(path,
                                                    1 if overwrite else 0)
        if status != 0:
            raise write_error(status, message, failure, path)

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
        self._select(selection_names(targets, "targets"),
                     selection_names(insnames, "insnames"),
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
        # The class SWIG registered; it imports this module.
        from ._proxies import OiFits
        dataset = OiFits()
        fd = _oifile._memory_file(data)
        try:
            name = "/proc/self/fd/%d" % fd
            status, message = dataset._read(name)
        finally:
            os.close(fd)
        if status != 0:
            raise FitsError(status, message.replace(name, MEMORY), MEMORY)
        return dataset

    def to_bytes(self):
        """The bytes of the OIFITS file that write() would write, made in
        memory (a CFITSIO memory file), without a file on disk."""
        status, message, data = self._to_bytes()
        if status != 0:
            raise FitsError(status, message, MEMORY)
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
        # Through a file object, so that the HDUs' data are writable, as
        # after fits.open of a file.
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
    # access, and kept until the dataset changes (select, add_target): a
    # loop over ds.vis2[i] copies nothing more, and ds.vis2[0] is
    # ds.vis2[0].
    def _tables_of(self, kind):
        cache = self.__dict__.setdefault("_table_cache", {})
        if kind not in cache:
            links = Links(self._tables_of(0) if kind > 1 else None,
                          self._tables_of(1) if kind > 1 else None,
                          _target_names(self) if kind > 1 else None)
            cache[kind] = [BY_KIND[kind](position + 1, keywords, columns,
                                         links)
                           for position, (keywords, columns)
                           in enumerate(self._tables(kind))]
        return list(cache[kind])

    def _forget_tables(self):
        self.__dict__.pop("_table_cache", None)


def _target_names(dataset):
    names = {}
    for row in dataset.targets:
        # The first row of an ID names it, as the library's lookup does.
        names.setdefault(row.target_id, row.target)
    return names


def _field(name, doc):
    return property(attrgetter("_" + name), doc=doc)


class TargetRow(object):
    """What Target, one row of a dataset's OI_TARGET table, does in
    Python."""

    target_id = _field("target_id",
                       "TARGET_ID: the number data records name it by.")
    target = _field("target", "TARGET: the name, at most 16 characters.")
    raep0 = _field("raep0", "RAEP0: right ascension at the equinox, degrees.")
    decep0 = _field("decep0", "DECEP0: declination at the equinox, degrees.")
    equinox = _field("equinox", "EQUINOX: the equinox, years.")
    ra_err = _field("ra_err", "RA_ERR: the error of RAEP0, degrees.")
    dec_err = _field("dec_err", "DEC_ERR: the error of DECEP0, degrees.")
    sysvel = _field("sysvel", "SYSVEL: the systemic velocity, m/s.")
    veltyp = _field("veltyp", "VELTYP: the reference of SYSVEL (LSR, ...).")
    veldef = _field("veldef",
                    "VELDEF: the definition of SYSVEL (OPTICAL, RADIO).")
    pmra = _field("pmra",
                  "PMRA: the proper motion in right ascension, deg/yr.")
    pmdec = _field("pmdec", "PMDEC: the proper motion in declination, deg/yr.")
    pmra_err = _field("pmra_err", "PMRA_ERR: the error of PMRA, deg/yr.")
    pmdec_err = _field("pmdec_err", "PMDEC_ERR: the error of PMDEC, deg/yr.")
    parallax = _field("parallax", "PARALLAX: the parallax, degrees.")
    para_err = _field("para_err", "PARA_ERR: the error of PARALLAX, degrees.")
    spectyp = _field("spectyp", "SPECTYP: the spectral type.")

    def __repr__(self):
        return "Target(%d, %r)" % (self.target_id, self.target)


def selection_names(given, what):
    """A selection's names, for the library: None, one name, or a non-empty
    sequence of names (ValueError for an empty one)."""
    if given is None:
        return None
    if isinstance(given, (str, bytes)):
        given = [given]
    given = list(given)
    if not given:
        raise ValueError("%s: name at least one, or pass None" % what)
    return given
