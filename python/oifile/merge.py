"""Merges: merge() of datasets in memory, through _tolvane, and
merge_files(), the lossless merge of files into a file."""
from __future__ import absolute_import

import errno
import os
import stat

from . import _oifile
from . import paths
from .dataset import selection_names
from .errors import FitsError, os_error, write_error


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
                dedup=False, sort=None, wave_min=None, wave_max=None,
                stations=None, exclude_stations=None, baselines=None,
                exclude_baselines=None, nights=None, exclude_nights=None,
                exclude_targets=None, exclude_insnames=None, where=None,
                drop_flagged=False):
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

    The cuts are those of `tolvane merge`; merging one file alone filters
    it. wave_min and wave_max (metres; None leaves an end open) keep the
    channels whose EFF_WAVE lies in the range, in every per-channel column
    (OI_CORR and CORRINDX_* renumbered to match). stations keeps records
    all of whose stations (STA_NAME) are listed, exclude_stations drops
    those with one; baselines ("A0-B2") keeps OI_VIS and OI_VIS2 records of
    a listed pair and OI_T3 records whose pairs all are, exclude_baselines
    drops those with one; nights ("YYYY-MM-DD") keeps the nights that began
    on those evenings (noon to noon local mean solar time at the array's
    longitude, else UT), exclude_nights drops them; exclude_targets and
    exclude_insnames drop what targets and insnames would keep. Each is a
    name or a sequence of names (a name may itself list several, split at
    commas). where is a condition "NAME OP NUMBER" or a sequence of them,
    all of which must hold: records failing one on a column of one value a
    record go, channels failing one on a per-channel column are flagged;
    NAME may be BASELINE or SNR. drop_flagged=True drops records all of
    whose kept channels are flagged. A cut that is not valid, a where name
    no input has, and cuts that keep no data at all raise FitsError and
    write nothing. The report's tables give "channels", "channels_out" and
    "flagged", and its "cuts" the options and the nights kept.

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
    cuts = tuple(_cut_names(given) for given in (
        stations, exclude_stations, baselines, exclude_baselines, nights,
        exclude_nights, exclude_targets, exclude_insnames, where))
    (status, message), report, failure = _oifile._merge_files(
        names, output, 1 if overwrite else 0,
        selection_names(targets, "targets"),
        selection_names(insnames, "insnames"),
        -inf if mjd_min is None else float(mjd_min),
        inf if mjd_max is None else float(mjd_max),
        match_targets, None if aliases is None else paths.filename(aliases),
        1 if strict else 0, 0.0 if wave_tol is None else float(wave_tol),
        1 if concat else 0, 1 if dedup else 0, sort,
        0.0 if wave_min is None else float(wave_min),
        0.0 if wave_max is None else float(wave_max), cuts,
        1 if drop_flagged else 0)
    if status != 0:
        # The library opens an input through a name of its descriptor, and
        # names the input that failed with "in FILE".
        import re
        failed = [line[3:] for line in message.split("\n")
                  if line.startswith("in ") and line[3:] in names]
        if failed:
            message = re.sub(r"/proc/self/fd/\d+", lambda m: failed[-1],
                             message)
        raise write_error(status, message, failure, output)
    return json.loads(report)


def _cut_names(given):
    """A cut's names for the library: None, one text, or a sequence."""
    if given is None:
        return None
    if isinstance(given, (str, bytes)):
        return [given]
    names = list(given)
    return names or None
