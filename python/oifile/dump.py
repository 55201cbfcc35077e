"""tolvane dump: the long tables of OIFITS files on standard output.

    python3 -m oifile.dump [--kind OI_VIS2] [--format tsv|csv|json] IN...

The rows are those of File.to_rows(), the inputs one after another; the
numbers are written at full precision (the shortest text that reads back as
the same double), NaN as nan in tsv and csv and null in JSON.
"""

from __future__ import absolute_import

import csv
import errno
import getopt
import json
import os
import sys

from .errors import FitsError, lines_of
from .reader import open as _open
from . import rows as _rows
from .tables import _numpy

_KINDS = ("OI_VIS", "OI_VIS2", "OI_T3", "OI_FLUX")


def _text(value):
    """A cell as tsv and csv write it: floats by repr(), the shortest text
    that reads back as the same double."""
    if isinstance(value, float):
        return repr(value)
    return str(value)


def _json_value(value):
    if isinstance(value, float) and value != value:
        return None
    return value


def _selected(np, table, targets, insnames, mjd_min, mjd_max):
    """The rows of one long table that the selection keeps."""
    keep = np.ones(len(table["mjd"]), dtype=bool)
    if targets:
        keep &= np.isin(table["target"], list(targets))
    if insnames:
        keep &= np.isin(table["insname"], list(insnames))
    if mjd_min is not None:
        keep &= table["mjd"] >= mjd_min
    if mjd_max is not None:
        keep &= table["mjd"] <= mjd_max
    if keep.all():
        return table
    return dict((name, column[keep]) for name, column in table.items())


def _joined(np, tables, names):
    return dict((name, np.concatenate([t[name] for t in tables]))
                for name in names)


def _columns_as_lists(table, names):
    # tolist() gives Python's own numbers, whose repr is the shortest one.
    return [(name, table[name].tolist()) for name in names]


def dump(paths, out, kind=None, form="tsv", targets=(), insnames=(),
         mjd_min=None, mjd_max=None):
    """Writes the long tables of the files at paths to out (a text
    stream)."""
    from .tables import _numpy
    np = _numpy()
    files = []
    for path in paths:
        with _open(path) as f:
            files.append(dict((k, f.to_rows(k)) for k in _KINDS
                              if any(t.kind == k for t in f.tables)))
    if kind is not None:
        kinds = [kind]
    else:
        kinds = [k for k in _KINDS if any(k in held for held in files)]
    tables = []
    for k in kinds:
        names = _rows.columns(k)
        parts = [held[k] for held in files if k in held] or \
            [dict((n, np.zeros(0)) for n in names)]
        table = _selected(np, _joined(np, parts, names), targets, insnames,
                          mjd_min, mjd_max)
        tables.append((k, names, table))
    if form == "json":
        document = {}
        for k, names, table in tables:
            document[k] = dict(
                (name, [_json_value(v) for v in values])
                for name, values in _columns_as_lists(table, names))
        json.dump(document, out, sort_keys=False, allow_nan=False)
        out.write("\n")
        return
    writer = csv.writer(out, delimiter="\t" if form == "tsv" else ",",
                        lineterminator="\n")
    for k, names, table in tables:
        if kind is None:
            out.write("# %s\n" % k)
        writer.writerow(names)
        columns = [values for _, values in _columns_as_lists(table, names)]
        for row in zip(*columns):
            writer.writerow([_text(v) for v in row])


def main(argv=None, prog="oifile.dump"):
    """The command line; returns the exit status."""
    if argv is None:
        argv = sys.argv[1:]

    def fail(text, status):
        sys.stderr.write("%s: %s\n" % (prog.split()[0], text))
        return status

    try:
        options, paths = getopt.gnu_getopt(
            argv, "hv", ["kind=", "format=", "target=", "insname=",
                        "mjd-min=", "mjd-max=", "verbose", "help"])
    except getopt.GetoptError as error:
        return fail(str(error), 2)
    settings = {"kind": None, "form": "tsv", "targets": [], "insnames": [],
                "mjd_min": None, "mjd_max": None}
    verbose = False
    for name, value in options:
        if name in ("-h", "--help"):
            sys.stdout.write(__doc__)
            return 0
        if name in ("-v", "--verbose"):
            verbose = True
        elif name == "--kind":
            if value not in _KINDS:
                return fail("--kind: %r is none of %s" %
                            (value, ", ".join(_KINDS)), 2)
            settings["kind"] = value
        elif name == "--format":
            if value not in ("tsv", "csv", "json"):
                return fail("--format: %r is none of tsv, csv, json" %
                            value, 2)
            settings["form"] = value
        elif name == "--target":
            settings["targets"].append(value)
        elif name == "--insname":
            settings["insnames"].append(value)
        else:
            try:
                number = float(value)
            except ValueError:
                return fail("%s: %r is not a number" % (name, value), 2)
            settings[name[2:].replace("-", "_")] = number
    if settings["mjd_min"] is not None and settings["mjd_max"] is not None \
            and settings["mjd_min"] > settings["mjd_max"]:
        return fail("--mjd-min is after --mjd-max", 2)
    if not paths:
        return fail("no input files given", 2)
    try:
        dump(paths, sys.stdout, **settings)
        sys.stdout.flush()
    except FitsError as error:
        lines = lines_of(error, verbose)
        return fail("\n  ".join(lines), 1)
    except (IOError, OSError) as error:
        if getattr(error, "errno", None) == errno.EPIPE:
            # The reader left: what is still buffered goes nowhere.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
            return 0
        name = getattr(error, "filename", None)
        reason = getattr(error, "strerror", None) or str(error)
        return fail("%s: %s" % (name, reason) if name else reason, 1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
