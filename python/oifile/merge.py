"""Merges: merge() of datasets in memory, through _tolvane, and
merge_files(), the lossless merge of files into a file."""
from __future__ import absolute_import

import errno
import os
import stat

from . import _oifile
from . import paths
from .dataset import selection_names
from .errors import FitsError, os_error


def merge(datasets):
    """Merges a sequence of datasets into a new OiFits that Python owns.

    The same as _tolvane.mergelist(datasets), except that the result is
    released when its last reference goes.
    """
    # Here rather than at the top: _tolvane holds a copy of the library,
    # which scripts that only read, write or merge files never load.
    import _tolvane
    merged = _tolvane.mergelist(datasets)
    merged.thisown = True
    return merged


def merge_files(inputs, output, overwrite=False, targets=None, insnames=None,
                mjd_min=None, mjd_max=None, match_targets="name",
                aliases=None, strict=False, wave_tol=None, concat=False,
                dedup=False, sort=None):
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

    concat=True joins the data tables of one kind that name the same
    instrument, array and correlation and agree on their columns and
    keywords (DATE-OBS, EXTVER and the checksums aside) into one table, in
    input order; dedup=True drops a data record equal in every cell to an
    earlier record of its output table (and with concat, a file merged with
    itself gives what it gives alone); sort="mjd" orders each data table's
    rows by MJD, stably. Any other sort is a ValueError. The report says
    which output table and rows each input table went to, the repeats
    dropped, and what kept a table apart from an earlier one of its kind.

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
    names = [paths.filename(p) for p in inputs]
    if not names:
        raise ValueError("merge_files: give at least one input")
    for name in names:
        if stat.S_ISDIR(os.stat(name).st_mode):
            raise os_error(errno.EISDIR, name)
    if sort is not None and sort != "mjd":
        raise ValueError("merge_files: sort=%r: the order known is 'mjd'"
                         % (sort,))
    output = paths.filename(output)
    if not overwrite and os.path.lexists(output):
        raise os_error(errno.EEXIST, output)
    inf = float("inf")
    (status, message), report = _oifile._merge_files(
        names, output, 1 if overwrite else 0,
        selection_names(targets, "targets"),
        selection_names(insnames, "insnames"),
        -inf if mjd_min is None else float(mjd_min),
        inf if mjd_max is None else float(mjd_max),
        match_targets, None if aliases is None else paths.filename(aliases),
        1 if strict else 0, 0.0 if wave_tol is None else float(wave_tol),
        1 if concat else 0, 1 if dedup else 0, sort)
    if status != 0:
        raise FitsError(status, message, output)
    return json.loads(report)
