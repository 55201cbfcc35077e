# -*- coding: utf-8 -*-
"""oiplot: one figure of OIFITS data, as an observer keeps in a log book.

    import oiplot
    figure = oiplot.plot(["night1.fits", "night2.fits"], by="night")
    figure.savefig("nights.png")

The figure has three panels: the (u, v) coverage in mega-wavelengths, each
baseline drawn at (u, v) and (-u, -v); the squared visibilities against
spatial frequency with their error bars; and the closure phases against the
spatial frequency of each triangle's longest baseline; and a fourth, the
flux against wavelength, when any input has OI_FLUX tables. Files are read
with oifile.open, so revision-2 and merged files plot whole and in silence.
Points are coloured by instrument, night, target or file (markers of other
shapes once the palette's colours run out), and flagged or undefined values
are left out. `tolvane plot -o OUT IN...` runs main() of this module.

It needs numpy and matplotlib (Debian: python3-numpy, python3-matplotlib),
which are imported only when a plot is made.
"""
import argparse
import errno
import os
import sys
import uuid

import oifile
from oifile import paths
from oifile.errors import lines_of, os_error

#: The ways points can be coloured, for plot(by=...).
GROUPINGS = ("instrument", "night", "target", "file")

_TITLES = {"instrument": "Instrument", "night": "Night (UT date it starts on)",
           "target": "Target", "file": "File"}
_SUFFIXES = {".png": "png", ".pdf": "pdf", ".svg": "svg"}
# MJD 0 is 1858-11-17.
_MJD_EPOCH_ORDINAL = 678576
_MEGA = 1e6
# Records further apart than this (in days) are of different nights: the
# day between two nights is longer, the gaps within one are shorter.
_NIGHT_GAP = 0.3
# Errors beyond which a point constrains nothing: V² lies in [0, 1] and a
# closure phase in [-180, 180] degrees.
_USELESS_ERROR = {"v2": 1.0, "cp": 90.0}
# Marker shapes, in turn once the palette's colours are all taken.
_MARKERS = ("o", "s", "^", "D", "v", "P", "X", "*")


def _modules():
    try:
        import numpy
        import matplotlib
        from matplotlib.figure import Figure
    except ImportError as error:
        raise ImportError("oiplot needs numpy and matplotlib (Debian: "
                          "python3-numpy, python3-matplotlib): %s" % error)
    return numpy, matplotlib, Figure


def _sources(data):
    """[(label, file)] from a dataset, a file, a path, or a sequence of
    them; each an oifile.File."""
    if isinstance(data, (oifile.OiFits, oifile.File, str, bytes)) or \
            hasattr(data, "__fspath__"):
        data = [data]
    sources = []
    for index, item in enumerate(data):
        if isinstance(item, oifile.OiFits):
            # A dataset is read as the file it writes.
            sources.append(("dataset %d" % (index + 1),
                            oifile.File.from_bytes(item.to_bytes())))
        elif isinstance(item, oifile.File):
            sources.append(("file %d" % (index + 1), item))
        else:
            path = paths.filename(item)
            label = os.path.basename(path)
            if isinstance(label, bytes):
                label = label.decode(sys.getfilesystemencoding(), "replace")
            sources.append((label, oifile.open(path)))
    if not sources:
        raise ValueError("nothing to plot: no dataset or file given")
    return sources


def _nights(np, sources, target):
    """A function giving the night of each MJD of an array: the records of
    all sources, sorted in time, split wherever more than _NIGHT_GAP
    passes without one, each night named by the UT date it starts on.
    Telling nights apart by the daytime gaps needs no longitude, which
    files do not always give right."""
    import datetime
    times = []
    for _, f in sources:
        for table in _data_tables(f):
            keep = (_targets(np, table) == target) if target is not None \
                else slice(None)
            times.append(np.asarray(table.mjd, dtype=float)[keep])
    times = np.unique(np.concatenate(times)) if times else np.zeros(0)
    starts = times[np.concatenate([[True], np.diff(times) > _NIGHT_GAP])] \
        if len(times) else np.zeros(1)
    names = []
    for start in starts:
        name = datetime.date.fromordinal(
            int(np.floor(start)) + _MJD_EPOCH_ORDINAL).isoformat()
        # Two nights starting on one UT date (one before dawn, one after
        # dusk) keep apart.
        names.append(name if name not in names else "%s (%d)" % (
            name, names.count(name) + 1))
    names = np.array(names)

    def night_of(mjd):
        return names[np.clip(np.searchsorted(starts, mjd, side="right") - 1,
                             0, len(starts) - 1)]
    return night_of


def _data_tables(f):
    return f.vis2 + f.vis + f.t3 + f.flux


def _targets(np, table):
    """Each record's target name, an empty one where its TARGET_ID names
    none."""
    names = table.target_names
    if names is None:
        return np.full(len(table), "", dtype=object)
    return np.array(["" if n is None else n for n in names], dtype=object)


def _cells(np, table, name, dtype=float):
    """A column as (rows, channels): a record's one value is one channel."""
    return np.asarray(table[name], dtype=dtype).reshape(len(table), -1)


def _groups_of(np, by, label, table, night_of):
    rows = len(table)
    if by == "instrument":
        return np.array([table.insname or ""] * rows)
    if by == "file":
        return np.array([label] * rows)
    if by == "target":
        return _targets(np, table).astype(str)
    return night_of(np.asarray(table.mjd, dtype=float))


class _Group(object):
    def __init__(self, name):
        self.name = name
        self.u, self.v = [], []
        self.v2 = ([], [], [])
        self.cp = ([], [], [])
        self.flux = ([], [], [])


def _collect(np, sources, by, target):
    """The points to draw, by group, and how many were left out."""
    groups = {}
    order = []
    left_out = [0]
    night_of = _nights(np, sources, target) if by == "night" else None

    def group(name):
        if name not in groups:
            groups[name] = _Group(name)
            order.append(name)
        return groups[name]

    def rows_of(table, label):
        names = _groups_of(np, by, label, table, night_of)
        keep = np.ones(len(table), bool)
        if target is not None:
            keep &= _targets(np, table) == target
        return names, keep

    def add(table, label, values, errors, frequency, into):
        names, keep = rows_of(table, label)
        good = ~_cells(np, table, "FLAG", bool) & np.isfinite(values) & \
            np.isfinite(errors)
        # An error bar wider than the quantity's whole range tells nothing
        # and would cross the panel; a flux has no such range.
        if into in _USELESS_ERROR:
            with np.errstate(invalid="ignore"):
                good &= errors <= _USELESS_ERROR[into]
        good &= keep[:, np.newaxis]
        left_out[0] += int(np.count_nonzero(~good & keep[:, np.newaxis]))
        for name in np.unique(names[keep]) if keep.any() else []:
            cells = good & (names == name)[:, np.newaxis]
            if cells.any():
                x, y, e = getattr(group(name), into)
                x.append(frequency[cells] / _MEGA)
                y.append(values[cells])
                e.append(errors[cells])

    def add_uv(table, label, u, v):
        names, keep = rows_of(table, label)
        wave = np.asarray(table.wavelength.eff_wave, dtype=float)
        u, v = np.asarray(u, dtype=float), np.asarray(v, dtype=float)
        good = ~_cells(np, table, "FLAG", bool) & keep[:, np.newaxis]
        for name in np.unique(names[keep]) if keep.any() else []:
            cells = good & (names == name)[:, np.newaxis]
            if cells.any():
                g = group(name)
                g.u.append((u[:, np.newaxis] / wave)[cells] / _MEGA)
                g.v.append((v[:, np.newaxis] / wave)[cells] / _MEGA)

    for label, f in sources:
        vis2 = [t for t in f.vis2 if _usable(t, "VIS2DATA", "VIS2ERR")]
        vis = [t for t in f.vis if _usable(t)]
        t3 = [t for t in f.t3 if _usable(t, "T3PHI", "T3PHIERR")]
        for table in vis2:
            add(table, label, _cells(np, table, "VIS2DATA"),
                _cells(np, table, "VIS2ERR"), table.spatial_frequency, "v2")
            add_uv(table, label, table.ucoord, table.vcoord)
        # Baselines measured only as complex visibilities, or only in
        # triangles, still belong to the coverage.
        if not vis2:
            for table in vis:
                add_uv(table, label, table.ucoord, table.vcoord)
        for table in t3:
            add(table, label, _cells(np, table, "T3PHI"),
                _cells(np, table, "T3PHIERR"), table.spatial_frequency, "cp")
            if not vis2 and not vis:
                for u, v in ((table.u1coord, table.v1coord),
                             (table.u2coord, table.v2coord),
                             (table.u1coord + table.u2coord,
                              table.v1coord + table.v2coord)):
                    add_uv(table, label, u, v)
        for table in f.flux:
            values = "FLUXDATA" if "FLUXDATA" in table else "FLUX"
            if not _usable(table, values, "FLUXERR", baselines=False):
                continue
            # In micrometres once add() has divided by _MEGA.
            microns = np.asarray(table.wavelength.eff_wave, dtype=float) * \
                1e6 * _MEGA
            add(table, label, _cells(np, table, values),
                _cells(np, table, "FLUXERR"),
                np.broadcast_to(microns, (len(table), len(microns))), "flux")
    if by in ("night", "target"):
        order.sort()
    return [groups[name] for name in order], left_out[0]


def _usable(table, *columns, **options):
    """Whether a data table's channels are known and it has the columns
    drawn: without its wavelength table it has no spatial frequencies to
    draw."""
    if len(table) == 0 or "FLAG" not in table or \
            not all(c in table for c in columns):
        return False
    if options.get("baselines", True):
        return table.spatial_frequency is not None
    wave = table.wavelength
    return wave is not None and "EFF_WAVE" in wave and \
        table["FLAG"].reshape(len(table), -1).shape[1] == len(wave)


def _joined(np, parts):
    return np.concatenate(parts) if parts else np.zeros(0)


def _styles(matplotlib, count):
    """A (colour, marker) for each of count groups, all different: the
    qualitative palette tab10 (tab20 past ten groups), whose neighbours
    differ in hue where a continuous map's neighbours look alike, and once
    its colours are taken the same colours with the next marker shape."""
    name = "tab10" if count <= 10 else "tab20"
    cmap = matplotlib.colormaps[name] if hasattr(matplotlib, "colormaps") \
        else matplotlib.cm.get_cmap(name)
    colours = [cmap(i) for i in range(cmap.N)]
    if name == "tab20":
        # The strong shade of each hue first, then the pale ones.
        colours = colours[0::2] + colours[1::2]
    return [(colours[i % len(colours)],
             _MARKERS[(i // len(colours)) % len(_MARKERS)])
            for i in range(count)]


def _robust_limits(np, values, low, high, pad=0.05):
    """Limits that hold [low, high] and every value, except values far
    outside the bulk between the 2nd and 98th percentiles, so that a few
    wild points do not flatten the rest."""
    if len(values) == 0:
        return low - pad * (high - low), high + pad * (high - low)
    bulk_low, bulk_high = np.percentile(values, [2, 98])
    reach = max(bulk_high - bulk_low, high - low)
    bottom = min(max(values.min(), bulk_low - 0.5 * reach), low)
    top = max(min(values.max(), bulk_high + 0.5 * reach), high)
    span = top - bottom
    return bottom - pad * span, top + pad * span


def plot(data, by="instrument", target=None, figure=None, title=None):
    """Draws OIFITS data in one matplotlib Figure and returns it.

    data: an oifile.File, an oifile.OiFits dataset, a path, or a sequence
    of them (each path is read with oifile.open, every table of either
    revision; a dataset as the file it writes).
    by: what the colours tell apart, one of GROUPINGS: "instrument"
    (INSNAME, the default), "night" (the records of every input told
    apart where more than 7.2 hours pass without one, each night named by
    the UT date it starts on), "target" or "file" (each path, or each
    dataset of the sequence).
    target: a target name; only its records are drawn (ValueError when no
    record has it).
    figure: a matplotlib Figure to draw into, for instance
    matplotlib.pyplot.figure(); by default a new Figure that belongs to no
    window (save it with its savefig method).
    title: the figure's title; by default the targets, the files and the
    dates shown.

    The panels: the (u, v) coverage in mega-wavelengths with East to the
    left, V² against spatial frequency with error bars, closure phase
    against the spatial frequency of each triangle's longest baseline, and,
    when any input has OI_FLUX tables, flux against wavelength.
    Flagged values, values or errors that are not finite, and values
    whose error exceeds the quantity's range (1 for V², 90 degrees for a
    closure phase) are left out; their count is noted on the figure. Raises ImportError without
    numpy or matplotlib, and what oifile.OiFits raises for a file it
    cannot read.
    """
    _modules()
    if by not in GROUPINGS:
        raise ValueError("by must be one of %s, not %r" % (", ".join(GROUPINGS), by))
    return _plot(_sources(data), by, target, figure, title)


def _plot(sources, by, target, figure, title):
    np, matplotlib, Figure = _modules()
    groups, left_out = _collect(np, sources, by, target)
    if not groups:
        if target is not None:
            names = sorted(set(
                n for _, f in sources if f.target is not None and
                "TARGET" in f.target for n in f.target["TARGET"]))
            raise ValueError("no unflagged data of target %r; the targets are %s"
                             % (target, ", ".join(repr(n) for n in names) or "none"))
        raise ValueError("no unflagged V², closure phase or baseline to plot")

    with_flux = any(f.flux for _, f in sources)
    labels = ["%s  (%d V², %d CP%s)" % (
        g.name or "(no name)", sum(len(p) for p in g.v2[1]),
        sum(len(p) for p in g.cp[1]),
        ", %d flux" % sum(len(p) for p in g.flux[1]) if with_flux else "")
        for g in groups]
    columns = min(len(labels), 6 if max(len(t) for t in labels) < 32 else 3)
    rows = -(-len(labels) // columns)
    panels = 4 if with_flux else 3
    if figure is None:
        figure = Figure(figsize=(15.0 + 4.5 * (panels - 3),
                                 5.2 + 0.22 * rows), dpi=110)
    height = figure.get_figheight()
    grid = figure.add_gridspec(1, panels,
                               width_ratios=(1.0, 1.2, 1.2, 1.2)[:panels],
                               left=0.05 if panels == 3 else 0.04,
                               right=0.985, top=1 - 0.75 / height,
                               bottom=(1.05 + 0.22 * rows) / height,
                               wspace=0.25)
    uv_axes = figure.add_subplot(grid[0])
    v2_axes = figure.add_subplot(grid[1])
    cp_axes = figure.add_subplot(grid[2])
    flux_axes = figure.add_subplot(grid[3]) if with_flux else None
    styles = _styles(matplotlib, len(groups))

    extent = 0.0
    all_v2, all_cp = [], []
    v2_reach, cp_reach = 0.0, 0.0
    all_flux = []
    handles = []
    for group, (colour, marker) in zip(groups, styles):
        u, v = _joined(np, group.u), _joined(np, group.v)
        x2, y2, e2 = (_joined(np, p) for p in group.v2)
        xc, yc, ec = (_joined(np, p) for p in group.cp)
        xf, yf, ef = (_joined(np, p) for p in group.flux)
        if len(u):
            uv_axes.scatter(np.concatenate([u, -u]), np.concatenate([v, -v]),
                            s=5 if marker == "o" else 9, color=colour,
                            marker=marker, linewidths=0, rasterized=True)
            extent = max(extent, np.abs(u).max(), np.abs(v).max())
        if len(x2):
            v2_axes.errorbar(x2, y2, yerr=e2, fmt=marker, ms=2.2, mew=0,
                             elinewidth=0.5, capsize=0, color=colour,
                             alpha=0.85, rasterized=True)
            all_v2.append(y2)
            v2_reach = max(v2_reach, x2.max())
        if len(xc):
            cp_axes.errorbar(xc, yc, yerr=ec, fmt=marker, ms=2.2, mew=0,
                             elinewidth=0.5, capsize=0, color=colour,
                             alpha=0.85, rasterized=True)
            all_cp.append(yc)
            cp_reach = max(cp_reach, xc.max())
        if len(xf):
            flux_axes.errorbar(xf, yf, yerr=ef, fmt=marker, ms=2.2, mew=0,
                               elinewidth=0.5, capsize=0, color=colour,
                               alpha=0.85, rasterized=True)
            all_flux.append(yf)
        handles.append(matplotlib.lines.Line2D(
            [], [], marker=marker, linestyle="", markersize=6, color=colour))

    extent = (extent or 1.0) * 1.08
    uv_axes.set_xlim(extent, -extent)
    uv_axes.set_ylim(-extent, extent)
    uv_axes.set_aspect("equal", adjustable="box")
    uv_axes.axhline(0, color="0.85", lw=0.6, zorder=0)
    uv_axes.axvline(0, color="0.85", lw=0.6, zorder=0)
    uv_axes.set_xlabel("u (Mλ), East to the left")
    uv_axes.set_ylabel("v (Mλ), North up")
    uv_axes.set_title("(u, v) coverage")

    # An empty panel spans the other's frequencies.
    v2_reach, cp_reach = v2_reach or cp_reach or 1.0, cp_reach or v2_reach or 1.0
    v2_values = _joined(np, all_v2)
    v2_axes.set_xlim(0, v2_reach * 1.04)
    v2_axes.set_ylim(*_robust_limits(np, v2_values, 0.0, 1.0))
    for level in (0.0, 1.0):
        v2_axes.axhline(level, color="0.6", lw=0.6, ls=":", zorder=0)
    v2_axes.set_xlabel("Spatial frequency B/λ (Mλ)")
    v2_axes.set_ylabel("V²")
    v2_axes.set_title("Squared visibility")
    if not len(v2_values):
        _empty(v2_axes, "no unflagged V²")

    cp_values = _joined(np, all_cp)
    cp_axes.set_xlim(0, cp_reach * 1.04)
    low, high = _robust_limits(np, cp_values, -5.0, 5.0)
    if high - low > 200 or not len(cp_values):
        low, high = -190.0, 190.0
        cp_axes.set_yticks(range(-180, 181, 60))
    cp_axes.set_ylim(max(low, -190.0), min(high, 190.0))
    cp_axes.axhline(0, color="0.6", lw=0.6, ls=":", zorder=0)
    cp_axes.set_xlabel("Spatial frequency of the longest baseline B$_{max}$/λ (Mλ)")
    cp_axes.set_ylabel("Closure phase (deg)")
    cp_axes.set_title("Closure phase")
    if not len(cp_values):
        _empty(cp_axes, "no unflagged closure phase")

    if flux_axes is not None:
        flux_axes.set_xlabel("Wavelength (µm)")
        flux_axes.set_ylabel("Flux")
        flux_axes.set_title("Flux")
        if not all_flux:
            _empty(flux_axes, "no unflagged flux")

    for axes in (uv_axes, v2_axes, cp_axes, flux_axes):
        if axes is None:
            continue
        axes.grid(True, color="0.92", lw=0.6)
        axes.set_axisbelow(True)

    figure.legend(handles, labels,
                  loc="lower center", ncol=columns, frameon=False,
                  title=_TITLES[by], fontsize="small",
                  bbox_to_anchor=(0.5, 0.0))
    figure.suptitle(title if title is not None else _title(np, sources, target),
                    fontsize="large")
    if left_out:
        # Above the panels, clear of a legend of any width.
        figure.text(0.985, 1 - 0.5 / height, "%d flagged, undefined or "
                    "unconstrained values left out" % left_out, ha="right",
                    va="bottom", fontsize="x-small", color="0.4")
    return figure


def _empty(axes, text):
    axes.text(0.5, 0.5, text, transform=axes.transAxes, ha="center",
              va="center", color="0.5")


def _title(np, sources, target):
    names = set()
    mjds = []
    for _, f in sources:
        for table in _data_tables(f):
            if target is None:
                names.update(_targets(np, table))
            if len(table) and "MJD" in table:
                mjd = np.asarray(table.mjd, dtype=float)
                mjds.append((mjd.min(), mjd.max()))
    if target is not None:
        names = [target]
    names = sorted(n for n in names if n)
    who = ", ".join(names) if len(names) <= 3 else "%d targets" % len(names)
    what = (sources[0][0] if len(sources) == 1 else "%d files" % len(sources))
    parts = [who, what]
    if mjds:
        import datetime
        first = min(m[0] for m in mjds)
        last = max(m[1] for m in mjds)

        def day(mjd):
            return datetime.date.fromordinal(int(np.floor(mjd)) +
                                             _MJD_EPOCH_ORDINAL).isoformat()
        parts.append("MJD %.2f to %.2f (%s to %s UT)" % (first, last, day(first),
                                                          day(last))
                     if day(first) != day(last) else
                     "MJD %.2f to %.2f (%s UT)" % (first, last, day(first)))
    return "  ·  ".join(p for p in parts if p)


def save(figure, path, overwrite=False):
    """Saves figure at path as PNG, PDF or SVG, after path's suffix.

    The file is written beside its final name and moved there when
    complete; an existing file is replaced only when overwrite is true
    (FileExistsError otherwise). ValueError for another suffix.
    """
    path = paths.filename(path)
    kind = _format_of(path)
    if not overwrite and os.path.lexists(path):
        raise os_error(errno.EEXIST, path)
    folder, base = os.path.split(path)
    staged = os.path.join(folder, ".oiplot-%s%s" % (uuid.uuid4().hex,
                                                    os.path.splitext(base)[1]))
    try:
        figure.savefig(staged, format=kind)
        paths.publish(staged, path, overwrite)
    except BaseException:
        paths.discard(staged)
        raise


def _format_of(path):
    suffix = os.path.splitext(path)[1].lower()
    if isinstance(suffix, bytes):
        suffix = suffix.decode("ascii", "replace")
    if suffix not in _SUFFIXES:
        raise ValueError("%s: the output must end in .png, .pdf or .svg" % path)
    return _SUFFIXES[suffix]


def main(argv=None, prog="oiplot"):
    """The command line: oiplot -o OUT [--by KIND] [--target NAME]
    [--force] [--verbose] IN...; returns the exit status (0 written, 1 failed, 2 usage
    mistake)."""
    parser = argparse.ArgumentParser(
        prog=prog, description="Plot OIFITS files: (u, v) coverage, V² and "
        "closure phase, in one PNG, PDF or SVG file.")
    parser.add_argument("-o", "--output", required=True,
                        help="the file to write, .png, .pdf or .svg")
    parser.add_argument("--by", choices=GROUPINGS, default="instrument",
                        help="what the colours tell apart")
    parser.add_argument("--target", help="plot only this target")
    parser.add_argument("-f", "--force", action="store_true",
                        help="replace OUT if it exists")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="on a failure, every message of CFITSIO's too")
    parser.add_argument("inputs", nargs="+", metavar="IN")
    args = parser.parse_args(argv)

    def fail(text, details=()):
        sys.stderr.write("%s: %s\n" % (prog, text))
        for line in details:
            sys.stderr.write("  %s\n" % line)
        return 1

    try:
        _format_of(args.output)
    except ValueError as error:
        parser.print_usage(sys.stderr)
        sys.stderr.write("%s: %s\n" % (prog, error))
        return 2
    if not args.force and os.path.lexists(args.output):
        return fail("%s exists (use --force to replace it)" % args.output)
    sources = []
    for path in args.inputs:
        try:
            f = oifile.open(path)
        except oifile.FitsError as error:
            # One line of why, one of CFITSIO's status; with -v its stack.
            lines = lines_of(error, args.verbose)
            return fail(lines[0], lines[1:])
        except OSError as error:
            return fail("%s: %s" % (path, error.strerror or error))
        sources.append((path, f))
    # Files by their base names, unless two share one.
    bases = [os.path.basename(path) for path, _ in sources]
    if len(set(bases)) == len(bases):
        sources = [(base, dataset) for base, (_, dataset) in zip(bases, sources)]
    try:
        figure = _plot(sources, args.by, args.target, None, None)
        save(figure, args.output, overwrite=args.force)
    except (ValueError, ImportError) as error:
        return fail(str(error))
    except OSError as error:
        return fail("%s: %s" % (args.output, error.strerror or error))
    return 0


if __name__ == "__main__":
    sys.exit(main())
