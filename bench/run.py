#!/usr/bin/python3
"""The end-to-end benchmark behind `make bench`.

For each standard set of generated files it times, side by side in one run,
`tolvane merge` of the set (its default road and `--core`), the same
lossless merge through the Python module (oifile.merge_files, in a fresh
interpreter that imports the module from the build), `cat` of the same
bytes into one file (the floor set by the disk and the page cache), plain
and followed by an fsync, and bench/astropy_merge.py (the astropy script a
user would otherwise write), several repetitions each, and prints the
medians, their ratios and each program's peak resident memory against the
size of the set. Then it runs the micro-benchmarks (oibench) and prints
their table and the merge's ratio to memcpy. See bench/README.md.
"""
import argparse
import datetime
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cuts  # noqa: E402  (bench/cuts.py: what the merge's cuts cost)
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ASTROPY_MERGE = os.path.join(HERE, "astropy_merge.py")
PYTHON = "/usr/bin/python3"
GNU_TIME = "/usr/bin/time"
MIB = 1024 * 1024

# name -> oigen parameters. Files of about 1 MiB, 250 MiB and 200 KiB;
# oifits2 files are revision 2, with OI_FLUX tables and columns of no
# standard. astropy_runs caps the runs of the astropy script, which takes
# tens of seconds on a thousand files (its warm-up run is then timed).
SMALL = dict(tables=1, rows=30, channels=64, targets=60, targets_per_file=5,
             instruments=4, arrays=3, oifits2=False)
STANDARD_SETS = {
    "many-small": dict(files=200, tables=2, rows=90, channels=64, targets=50,
                       targets_per_file=5, instruments=5, arrays=3,
                       oifits2=False, astropy_runs=3),
    "few-large": dict(files=4, tables=2, rows=1576, channels=1000,
                      targets=10, targets_per_file=5, instruments=1,
                      arrays=1, oifits2=False),
    "small-100": dict(SMALL, files=100),
    "small-1000": dict(SMALL, files=1000, astropy_runs=1),
    "oifits2-1000": dict(SMALL, files=1000, rows=16, oifits2=True,
                         astropy_runs=1),
    # Every file's array and instrument differ from every other's, under
    # one name: the merge renames all but one of each, and must find each
    # table's equal among as many tables of its name as there are files,
    # at a cost per table that does not grow with them. The astropy
    # script names the clashes otherwise, and is left out.
    "one-name-125": dict(SMALL, files=125, instruments=125, arrays=125,
                         one_name=True, astropy_runs=0),
    "one-name-1000": dict(SMALL, files=1000, instruments=1000, arrays=1000,
                          one_name=True, astropy_runs=0),
    # A season of small files of one array and one set of targets, from
    # three instruments: 13 HDUs and about 240 KiB a file, where the cost is
    # per HDU rather than per byte.
    "season-1000": dict(files=1000, tables=3, rows=10, channels=64,
                        targets=5, targets_per_file=5, instruments=3,
                        arrays=1, oifits2=False, astropy_runs=1),
}
# Only on request (--with-10000): ten thousand files, 2 GB, without the
# astropy script, which would take several minutes a run.
LARGE_SETS = {
    "small-10000": dict(SMALL, files=10000, astropy_runs=0),
}
# The same shapes, small enough to check the harness itself in seconds.
QUICK_SETS = {
    "many-small-quick": dict(STANDARD_SETS["many-small"], files=20),
    "few-large-quick": dict(STANDARD_SETS["few-large"], files=2, rows=100),
    "small-quick": dict(SMALL, files=50),
    "oifits2-quick": dict(STANDARD_SETS["oifits2-1000"], files=50),
    "one-name-quick": dict(STANDARD_SETS["one-name-1000"], files=50,
                           instruments=50, arrays=50),
    "season-quick": dict(STANDARD_SETS["season-1000"], files=50),
}
# Parameters of the harness, not of the generator.
HARNESS_KEYS = ("astropy_runs",)
SEED = 1

# What the lead engineer optimises for; the report says whether each holds.
TARGETS = {
    "tolvane/cat": 3.0,              # at most, on every set
    "tolvane/cat+fsync": 2.0,        # at most, on every set
    "astropy/tolvane": {"many-small": 5.0, "few-large": 1.2},  # at least
    "python/tolvane": 1.1,           # at most, on every set
    "rss/memory": 2.5,               # at most
    "merge/memcpy": 3.0,             # at most
    "concat/tolvane": 1.2,           # at most, on every set
}

# The two roads of tolvane merge: the default one, and --core, the
# in-memory records' road.
ROADS = {"tolvane": [], "tolvane --core": ["--core"]}
# The default road joining the tables of one setup, and dropping repeated
# records besides: each timed against the default road on the same inputs
# (the sets hold no repeats, so both keep every record, which is checked).
JOIN_ROADS = {"tolvane --concat": ["--concat"],
              "tolvane --concat --dedup": ["--concat", "--dedup"]}
# The third road: the lossless merge called from Python, what a user of the
# module pays, starting the interpreter and importing the module included.
# It is the default road's merge and must write the default road's bytes,
# but for DATE and the HISTORY that names the origin, which merge_files
# does not let its caller choose.
PYTHON_ROAD = "python"
PYTHON_MERGE = ("import sys, oifile; oifile.merge_files(sys.argv[2:], "
                "sys.argv[1], overwrite=True)")
# The import alone, timed inside the process; it prints the seconds and
# where the module came from.
PYTHON_IMPORT = "python import"
PYTHON_IMPORT_SCRIPT = (
    "import sys, time; start = time.perf_counter(); import oifile; "
    "sys.stdout.write('%.6f %s' % (time.perf_counter() - start, "
    "oifile.__file__))")
# CFITSIO alone (bench/cfitsio_floor.cpp): every header of the inputs parsed
# and every one the merge writes written by CFITSIO, into memory, without
# the rows, nothing planned and nothing written to disk: what the lossless
# merge spends in CFITSIO's reading and writing of its headers, beside
# which it must also write the bytes durably, as cat+fsync does.
FLOOR = "cfitsio alone"
TOOLS = tuple(ROADS) + tuple(JOIN_ROADS) + (PYTHON_ROAD, PYTHON_IMPORT, "cat", "cat+fsync",
                        FLOOR, "astropy")
# The outputs the warm-up round keeps to compare them: the command's roads',
# the Python road's and the astropy script's.
OUTPUTS_HELD = len(ROADS) + len(JOIN_ROADS) + 2


def say(*args):
    print(*args, flush=True)


def human(nbytes):
    return "%.1f MiB" % (nbytes / MIB)


# ---------------------------------------------------------------------------
# Generated sets
# ---------------------------------------------------------------------------

def oigen_args(params):
    return ["--files", params["files"], "--tables", params["tables"],
            "--rows", params["rows"], "--channels", params["channels"],
            "--targets", params["targets"],
            "--targets-per-file", params["targets_per_file"],
            "--instruments", params["instruments"],
            "--arrays", params["arrays"], "--seed", SEED] + (
                ["--oifits2"] if params.get("oifits2") else []) + (
                ["--one-name"] if params.get("one_name") else [])


def generator_params(params):
    return {k: v for k, v in params.items() if k not in HARNESS_KEYS}


def estimate(oigen, params):
    out = subprocess.run([oigen, "--estimate"] + [str(a) for a in
                                                  oigen_args(params)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def stored_set(folder, params, generator):
    """The manifest of the set in folder when it matches, else None."""
    try:
        with open(os.path.join(folder, "manifest.json")) as f:
            manifest = json.load(f)
    except (OSError, ValueError):
        return None
    wanted = dict(generator_params(params), seed=SEED)
    if manifest.get("generator") != generator or manifest["params"] != wanted:
        return None
    try:
        size = sum(os.path.getsize(os.path.join(folder, name))
                   for name in manifest["files"])
    except OSError:
        return None
    return manifest if size == manifest["file_bytes"] else None


def free_bytes(folder):
    os.makedirs(folder, exist_ok=True)
    return shutil.disk_usage(folder).free


def prepare_set(name, params, oigen, data_dir):
    """Reuses or generates the set; returns its manifest, or None."""
    folder = os.path.join(data_dir, name)
    planned = estimate(oigen, params)
    manifest = stored_set(folder, params, planned["generator"])
    set_bytes = planned["file_bytes"]
    # The set itself when it is not there yet, and the outputs held at once
    # in the warm-up round, to be compared before being removed: the three
    # roads' and the astropy script's (cat's go as soon as they are made).
    needed = OUTPUTS_HELD * set_bytes + (0 if manifest else set_bytes)
    needed = int(needed * 1.05)
    free = free_bytes(data_dir)
    if free < needed:
        say("NOT ENOUGH DISK SPACE for set %s in %s: it needs %s, %s free. "
            "Skipping this set." % (name, os.path.abspath(data_dir),
                                    human(needed), human(free)))
        return None
    if manifest:
        say("Reusing %s (%d files, %s)" % (folder, len(manifest["files"]),
                                          human(manifest["file_bytes"])))
        return manifest
    say("Generating %s: %d files of about %s" %
        (folder, params["files"], human(set_bytes / params["files"])))
    subprocess.run([oigen, "--quiet"] + [str(a) for a in oigen_args(params)]
                   + [folder], check=True)
    return stored_set(folder, params, planned["generator"])


# ---------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------

class Tool:
    def __init__(self, name, argv, stdout_path=None, env=None):
        self.name = name
        self.argv = argv
        self.stdout_path = stdout_path  # for cat, which writes to stdout
        self.env = env  # None: this process's environment


def tolvane_merge_argv(tolvane, out, inputs, road=()):
    argv = [tolvane, "merge"] + list(road) + ["--force", "-o", out]
    if "--quiet" in tolvane_help(tolvane):
        argv.insert(2, "--quiet")
    return argv + inputs


def accepts(tolvane, road):
    """Whether tolvane merge takes the options of a road."""
    if not road:
        return True
    try:
        return subprocess.run([tolvane, "merge"] + list(road) + ["--help"],
                              capture_output=True, timeout=30).returncode == 0
    except OSError:
        return False


_help_cache = {}


def tolvane_help(tolvane):
    if tolvane not in _help_cache:
        try:
            done = subprocess.run([tolvane, "merge", "--help"],
                                  capture_output=True, text=True, timeout=30)
            _help_cache[tolvane] = done.stdout + done.stderr
        except OSError:
            _help_cache[tolvane] = ""
    return _help_cache[tolvane]


def tolvane_problem(tolvane):
    """Why `tolvane merge` cannot be timed, or None."""
    if not os.access(tolvane, os.X_OK):
        return "%s is not built (the command comes from tools/)" % tolvane
    if "-o" not in tolvane_help(tolvane):
        return "%s has no merge subcommand yet" % tolvane
    return None


def python_env(build):
    """The environment of the Python road: the build's python/ folder, where
    the modules land (python/CMakeLists.txt), alone on PYTHONPATH, as the
    Python tests have it."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.abspath(os.path.join(build, "python"))
    return env


def python_problem(env):
    """Why oifile.merge_files cannot be timed, or None."""
    folder = env["PYTHONPATH"]
    try:
        done = subprocess.run([PYTHON, "-c", PYTHON_IMPORT_SCRIPT], env=env,
                              capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return "%s cannot import oifile: %s" % (PYTHON, e)
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or ["no message"])[-1]
        return ("%s cannot import oifile from %s (configure with "
                "-DTOLVANE_PYTHON=ON and build oifile_py): %s" % (
                    PYTHON, folder, last))
    where = os.path.abspath(imported_from(done.stdout)[1])
    # A package's file is its __init__.py, a folder further down.
    if os.path.basename(where).startswith("__init__."):
        where = os.path.dirname(where)
    if os.path.dirname(where) != folder:
        return "oifile was imported from %s, not from %s" % (where, folder)
    # An installed module comes with its bytecode; a build folder has it
    # only once something wrote it, which PYTHONDONTWRITEBYTECODE forbids.
    # Without it every run would compile the package's modules anew.
    done = subprocess.run([PYTHON, "-m", "compileall", "-q", folder],
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or ["no message"])[-1]
        return "%s cannot compile the modules of %s: %s" % (PYTHON, folder,
                                                             last)
    return None


def imported_from(text):
    """(seconds, path) from what PYTHON_IMPORT_SCRIPT printed."""
    seconds, where = text.split(" ", 1)
    return float(seconds), where


def run_timed(tool, scratch):
    """Runs tool once; returns (seconds, peak RSS in bytes)."""
    out = tool.stdout_path
    if out and os.path.exists(out):
        os.remove(out)
    time_log = os.path.join(scratch, "time-%s.txt" % tool.name)
    log = os.path.join(scratch, "log-%s.txt" % tool.name)
    with open(log, "wb") as err, \
            open(out, "wb") if out else open(os.devnull, "wb") as stdout:
        start = time.perf_counter()
        done = subprocess.run([GNU_TIME, "-v", "-o", time_log] + tool.argv,
                              stdout=stdout, stderr=err, env=tool.env)
        seconds = time.perf_counter() - start
    if done.returncode != 0:
        with open(log, errors="replace") as f:
            tail = f.read()[-2000:]
        raise RuntimeError("%s failed (exit status %d):\n%s" %
                           (tool.name, done.returncode, tail))
    rss = None
    with open(time_log) as f:
        for line in f:
            if "Maximum resident set size" in line:
                rss = int(line.rsplit(":", 1)[1]) * 1024
    return seconds, rss


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def compare_outputs(ours, theirs, extras=False):
    """Differences between two merged files, by table and column. With
    extras (revision-2 inputs), ours may hold fewer tables and columns
    than theirs and another OI_REVN: the --core road keeps the standard
    columns of the six revision-1 tables only. What both hold must agree."""
    import numpy as np
    from astropy.io import fits
    problems = []
    with fits.open(ours) as a, fits.open(theirs) as b:
        others = list(b)
        if extras:
            names = {x.name for x in a}
            others = [y for i, y in enumerate(b) if i == 0 or y.name in names]
        if len(a) != len(others):
            return ["%d HDUs against %d" % (len(a), len(others))]
        for i, (x, y) in enumerate(zip(a, others)):
            if i == 0:
                continue
            where = "HDU %d (%s)" % (i + 1, x.name)
            if x.name != y.name:
                problems.append("%s: %s against %s" % (where, x.name, y.name))
                continue
            keys = ("INSNAME", "ARRNAME", "EXTVER", "DATE-OBS") + (
                () if extras else ("OI_REVN",))
            for key in keys:
                if x.header.get(key) != y.header.get(key):
                    problems.append("%s: %s %r against %r" % (
                        where, key, x.header.get(key), y.header.get(key)))
            names = x.columns.names
            if (set(names) - set(y.columns.names) if extras
                    else names != y.columns.names):
                problems.append("%s: columns differ" % where)
                continue
            for column in names:
                p = np.asarray(x.data[column])
                q = np.asarray(y.data[column])
                if p.dtype.kind == "U":  # blank and NUL padding are alike
                    p, q = np.char.rstrip(p), np.char.rstrip(q)
                if not np.array_equal(p, q):
                    problems.append("%s: column %s differs" % (where, column))
    return problems


CARD = 80
BLOCK = 2880
# The HISTORY the merge writes after the inputs' own (library/
# primary_merge.cpp): its version, the origin in parentheses when one is
# given, and the count of inputs; a long one goes on over further cards.
MERGED_BY = re.compile(r"Merged by tolvane (\S+)(?: \((.*)\))? from (\d+) "
                       r"files?:$")


def primary_header(f):
    """The cards of the primary header of the open FITS file f up to its
    END card, and the offset at which what follows the header begins."""
    cards = []
    while True:
        card = f.read(CARD)
        if len(card) < CARD:
            raise ValueError("no END card in the primary header")
        cards.append(card.decode("ascii", "replace"))
        if card[:8] == b"END     ":
            padding = -f.tell() % BLOCK
            if f.read(padding).strip(b" "):
                raise ValueError("the primary header's last block is not "
                                 "padded with blanks")
            return cards, f.tell()


def without_origin(cards):
    """cards with DATE and the merge's own HISTORY masked, the latter kept
    but for its origin; and that origin (None when it names none)."""
    starts = [i for i, c in enumerate(cards)
              if c.startswith("HISTORY Merged by tolvane ")]
    if not starts:
        raise ValueError("no HISTORY card says the file was merged")
    # The last one: an input's own header may say it was merged before.
    first = last = starts[-1]
    text = cards[first][8:].rstrip()
    while not MERGED_BY.match(text) and last + 1 < len(cards) and \
            cards[last + 1].startswith("HISTORY "):
        last += 1
        text = (cards[first][8:] + "".join(c[8:] for c in
                                           cards[first + 1:last + 1])).rstrip()
    found = MERGED_BY.match(text)
    if not found:
        raise ValueError("the HISTORY of the merge reads %r" % text)
    masked = "HISTORY Merged by tolvane %s (origin masked) from %s files" % (
        found.group(1), found.group(3))
    kept = [("DATE     (masked)" if c.startswith("DATE    =") else c)
            for c in cards[:first]] + [masked] + [
                ("DATE     (masked)" if c.startswith("DATE    =") else c)
                for c in cards[last + 1:]]
    return kept, found.group(2)


def compare_lossless(ours, theirs):
    """Whether two outputs of the lossless merge are the same bytes but for
    the primary header's DATE and the origin its HISTORY names: (problems,
    (origin of ours, origin of theirs))."""
    problems = []
    origins = (None, None)
    with open(ours, "rb") as a, open(theirs, "rb") as b:
        try:
            (ca, ea), (cb, eb) = primary_header(a), primary_header(b)
            (ma, oa), (mb, ob) = without_origin(ca), without_origin(cb)
        except ValueError as e:
            return ["primary header: %s" % e], origins
        origins = (oa, ob)
        if len(ma) != len(mb):
            problems.append("primary header: %d cards against %d" % (
                len(ca), len(cb)))
        for i, (x, y) in enumerate(zip(ma, mb)):
            if x != y:
                problems.append("primary header, card %d: %r against %r" % (
                    i + 1, x.rstrip(), y.rstrip()))
        # After the primary header, every byte counts.
        at = 0
        while True:
            x, y = a.read(16 * MIB), b.read(16 * MIB)
            if x != y:
                n = min(len(x), len(y))
                first = next((i for i in range(n) if x[i] != y[i]), n)
                problems.append("byte %d after the primary header differs "
                                "(offset %d against %d)" % (
                                    at + first, ea + at + first,
                                    eb + at + first))
                break
            if not x:
                break
            at += len(x)
    return problems, origins


def data_records(path):
    """The data tables and records of a FITS file, from its headers."""
    from astropy.io import fits
    tables = records = 0
    with fits.open(path, memmap=True) as f:
        for h in f[1:]:
            if h.name in ("OI_VIS", "OI_VIS2", "OI_T3", "OI_FLUX",
                          "OI_INSPOL"):
                tables += 1
                records += h.header["NAXIS2"]
    return tables, records


def time_set(name, manifest, folder, params, roads, env, repetitions,
             scratch, floor=None, joins=None):
    """Times every program on the set; returns (samples, agree, python):
    samples maps a program to its (seconds, peak RSS) runs, agree says
    whether --core and the astropy script agree (None: not compared), and
    python is None or what the Python road's check and the bare import
    found: {"agree", "origins", "import_s"}."""
    inputs = [os.path.join(folder, f) for f in manifest["files"]]
    outs = {t: os.path.join(scratch, "%s-%s.out" % (name, t.replace(" ", "")))
            for t in TOOLS}
    tools = [Tool(road, tolvane_merge_argv(argv[0], outs[road], inputs,
                                           argv[1:]))
             for road, argv in roads.items()]
    joins = joins if "tolvane" in roads else {}
    tools += [Tool(road, tolvane_merge_argv(argv[0], outs[road], inputs,
                                            argv[1:]))
              for road, argv in (joins or {}).items()]
    imports = None
    if env is not None:
        tools.append(Tool(PYTHON_ROAD, [PYTHON, "-c", PYTHON_MERGE,
                                        outs[PYTHON_ROAD]] + inputs, env=env))
        imports = Tool(PYTHON_IMPORT, [PYTHON, "-c", PYTHON_IMPORT_SCRIPT],
                       stdout_path=outs[PYTHON_IMPORT], env=env)
        tools.append(imports)
    tools.append(Tool("cat", ["cat"] + inputs, stdout_path=outs["cat"]))
    # tolvane merge makes its output durable before renaming it into place;
    # this is the floor for that, beside the plain cat.
    tools.append(Tool("cat+fsync", [
        "sh", "-c", 'out=$1; shift; cat "$@" > "$out" && sync "$out"', "sh",
        outs["cat+fsync"]] + inputs))
    if floor is not None:
        tools.append(Tool(FLOOR, [floor] + inputs))
    astropy_runs = params.get("astropy_runs", repetitions)
    astropy = None
    if astropy_runs > 0:
        astropy = Tool("astropy", [PYTHON, ASTROPY_MERGE, "-o",
                                   outs["astropy"]] + inputs)
        tools.append(astropy)

    def import_seconds():
        with open(outs[PYTHON_IMPORT]) as f:
            return imported_from(f.read())[0]

    # One untimed round: brings the inputs into the page cache, as they are
    # for every timed run, and shows that the merges agree. The astropy
    # script runs last, on inputs already cached, and when it runs only once
    # that run is its sample.
    say("  warm-up round and check of the outputs")
    samples = {t.name: [] for t in tools}
    for tool in tools:
        seconds, rss = run_timed(tool, scratch)
        if tool is astropy and astropy_runs == 1:
            samples[tool.name].append((seconds, rss))
        if tool.name in ("cat", "cat+fsync"):
            remove(outs[tool.name])  # nothing compares it
    agree = None
    if roads and astropy is not None:
        agree = True
        for road in roads:
            if "--core" not in road:
                # The default road keeps every HDU, which the astropy
                # script (a merge of the six revision-1 tables, as --core
                # makes) leaves out: only the record road compares.
                say("  %s keeps every HDU of every input; the astropy script "
                    "is compared with --core" % road)
                continue
            problems = compare_outputs(outs[road], outs["astropy"],
                                       extras=params.get("oifits2", False))
            agree = agree and not problems
            if problems:
                say("  WARNING: %s and astropy outputs differ:" % road)
                for p in problems[:10]:
                    say("    " + p)
            else:
                say("  %s and astropy outputs agree, table by table" % road)
    if len(roads) == 2:
        a, b = (outs[r] for r in roads)
        with open(a, "rb") as fa, open(b, "rb") as fb:
            same = fa.read() == fb.read()
        say("  %s wrote %s" % (" and ".join(roads), "the same bytes" if same
                                else "different files"))
    for road in joins or {}:
        try:
            (t0, r0), (t1, r1) = (data_records(outs["tolvane"]),
                                  data_records(outs[road]))
        except ImportError:
            break
        say("  %s: %d data tables where tolvane writes %d, %s" % (
            road, t1, t0, "every record kept" if r1 == r0 else
            "WARNING: %d records where tolvane writes %d" % (r1, r0)))
        if r1 != r0:
            agree = False
    python = None
    if env is not None and "tolvane" in roads:
        problems, origins = compare_lossless(outs[PYTHON_ROAD],
                                             outs["tolvane"])
        python = {"agree": not problems,
                  "origins": {PYTHON_ROAD: origins[0], "tolvane": origins[1]},
                  "import_s": []}
        if problems:
            say("  WARNING: %s and tolvane outputs differ:" % PYTHON_ROAD)
            for p in problems[:10]:
                say("    " + p)
        else:
            say("  %s wrote tolvane's bytes, DATE and the origin the "
                "HISTORY names aside (%r for %r)" % (
                    PYTHON_ROAD, origins[0], origins[1]))
    elif env is not None:
        python = {"agree": None, "origins": None, "import_s": []}
    for out in outs.values():
        remove(out)

    for rep in range(repetitions):
        # A new order each round spreads any drift of the machine over all,
        # and so does it with who runs after whom: a program that follows
        # one that freed much memory (the astropy script, CFITSIO alone on
        # many files) can pay for it where memory freed goes back to the
        # host of a virtual machine, and a rotation would give every
        # program the same one before it in every round. Seeded: two runs
        # use the same orders.
        timed = [t for t in tools
                 if t is not astropy or rep < astropy_runs - (astropy_runs == 1)]
        order = list(timed)
        random.Random(SEED * 1000 + rep).shuffle(order)
        for tool in order:
            os.sync()  # no writeback of the previous run during this one
            seconds, rss = run_timed(tool, scratch)
            samples[tool.name].append((seconds, rss))
            if tool is imports:
                python["import_s"].append(import_seconds())
            for out in outs.values():
                remove(out)
        say("  repetition %d/%d: %s" % (rep + 1, repetitions, "  ".join(
            "%s %.3fs" % (t.name, samples[t.name][-1][0]) for t in order)))
    return samples, agree, python


def summarise(samples):
    return {tool: {"median_s": statistics.median(s for s, _ in runs),
                   "min_s": min(s for s, _ in runs),
                   "max_s": max(s for s, _ in runs),
                   "runs": len(runs),
                   "rss_bytes": statistics.median(r for _, r in runs)}
            for tool, runs in samples.items() if runs}


def verdict(ok):
    return "met" if ok else "NOT MET"


def report_set(name, manifest, figures, agree, python):
    base = name.replace("-quick", "")
    fb, mb = manifest["file_bytes"], manifest["memory_bytes"]
    nfiles = len(manifest["files"])
    say("")
    say("%s: %d files, %s on disk, %s in memory (records and arrays)" %
        (name, nfiles, human(fb), human(mb)))
    say("  %-16s %10s %10s %10s %5s %14s %10s" %
        ("", "median s", "min s", "max s", "runs", "peak RSS MiB",
         "RSS/memory"))
    for tool, f in figures.items():
        say("  %-16s %10.3f %10.3f %10.3f %5d %14.1f %10.2f" % (
            tool, f["median_s"], f["min_s"], f["max_s"], f["runs"],
            f["rss_bytes"] / MIB, f["rss_bytes"] / mb))
    ratios = {}
    cat, synced = figures["cat"]["median_s"], figures["cat+fsync"]["median_s"]
    for road in ROADS:
        if road not in figures:
            continue
        t = figures[road]["median_s"]
        r = {"tolvane/cat": t / cat, "tolvane/cat+fsync": t / synced,
             "rss/memory": figures[road]["rss_bytes"] / mb,
             # What the merge costs per input file beyond the durable copy
             # of its bytes.
             "ms/file over cat+fsync": 1000 * (t - synced) / nfiles,
             "s/GB": t / (fb / 1e9)}
        if "astropy" in figures:
            r["astropy/tolvane"] = figures["astropy"]["median_s"] / t
        ratios[road] = r
        at_least = TARGETS["astropy/tolvane"].get(base)
        say("  %s:" % road)
        say("    / cat          %6.2f   (target at most %.1f: %s)" % (
            r["tolvane/cat"], TARGETS["tolvane/cat"],
            verdict(r["tolvane/cat"] <= TARGETS["tolvane/cat"])))
        say("    / cat+fsync    %6.2f   (target at most %.1f: %s)" % (
            r["tolvane/cat+fsync"], TARGETS["tolvane/cat+fsync"],
            verdict(r["tolvane/cat+fsync"] <= TARGETS["tolvane/cat+fsync"])))
        if "astropy/tolvane" in r:
            say("    astropy / it   %6.2f   (%s)" % (
                r["astropy/tolvane"],
                "target at least %.1f: %s" % (
                    at_least, verdict(r["astropy/tolvane"] >= at_least))
                if at_least else "no target for this set"))
        say("    peak RSS / inputs in memory  %.2f   (target at most %.1f: "
            "%s)" % (r["rss/memory"], TARGETS["rss/memory"],
                     verdict(r["rss/memory"] <= TARGETS["rss/memory"])))
        say("    %.3f ms per input file beyond cat+fsync, %.2f s per GB"
            % (r["ms/file over cat+fsync"], r["s/GB"]))
    joins = {}
    for road in JOIN_ROADS:
        if road not in figures or "tolvane" not in figures:
            continue
        f = figures[road]
        q = {"road/tolvane": f["median_s"] / figures["tolvane"]["median_s"],
             "rss/tolvane": f["rss_bytes"] / figures["tolvane"]["rss_bytes"],
             "rss/memory": f["rss_bytes"] / mb}
        joins[road] = q
        most = TARGETS["concat/tolvane"]
        say("  %s:" % road)
        say("    / tolvane      %6.2f   (%s)" % (
            q["road/tolvane"], "target at most %.1f: %s" % (
                most, verdict(q["road/tolvane"] <= most))
            if "--dedup" not in road else "no target of its own"))
        say("    peak RSS / tolvane's  %.2f, / inputs in memory %.2f" % (
            q["rss/tolvane"], q["rss/memory"]))
    if PYTHON_ROAD in figures and "tolvane" in figures:
        ratios[PYTHON_ROAD] = report_python(figures, python, nfiles, fb, mb)
    floor = report_floor(figures, nfiles)
    if not ratios:
        say("  tolvane merge not timed: no ratios")
    if agree is False or (python or {}).get("agree") is False:
        say("  (the outputs differed: see the warning above)")
    return ratios, floor, joins


def report_floor(figures, nfiles):
    """Prints what CFITSIO alone takes against cat+fsync and each road
    against it; returns those figures, or None when it was not timed."""
    if FLOOR not in figures:
        return None
    t = figures[FLOOR]["median_s"]
    synced = figures["cat+fsync"]["median_s"]
    r = {"floor/cat": t / figures["cat"]["median_s"],
         "floor/cat+fsync": t / synced,
         "ms/file": 1000 * t / nfiles}
    say("  %s: every header parsed and written by CFITSIO into memory, "
        "no rows, nothing planned, no disk:" % FLOOR)
    say("    / cat          %6.2f" % r["floor/cat"])
    say("    / cat+fsync    %6.2f   (the merge may take %.1f, and writes "
        "to disk besides)" % (r["floor/cat+fsync"],
                              TARGETS["tolvane/cat+fsync"]))
    say("    %.3f ms per input file" % r["ms/file"])
    for road in ROADS:
        if road in figures:
            r[road + "/floor"] = figures[road]["median_s"] / t
            say("    %s / it  %.2f" % (road, r[road + "/floor"]))
    return r


def report_python(figures, python, nfiles, fb, mb):
    """Prints the Python road's figures against the default road's and
    returns them."""
    f, base = figures[PYTHON_ROAD], figures["tolvane"]
    t = f["median_s"]
    synced = figures["cat+fsync"]["median_s"]
    r = {"python/tolvane": t / base["median_s"],
         "python/cat": t / figures["cat"]["median_s"],
         "python/cat+fsync": t / synced,
         "rss/memory": f["rss_bytes"] / mb,
         "rss over tolvane MiB": (f["rss_bytes"] - base["rss_bytes"]) / MIB,
         "ms/file over cat+fsync": 1000 * (t - synced) / nfiles,
         "s/GB": t / (fb / 1e9)}
    most = TARGETS["python/tolvane"]
    say("  %s: oifile.merge_files in a fresh %s, the import included:" % (
        PYTHON_ROAD, PYTHON))
    say("    / tolvane      %6.2f   (target at most %.1f: %s)" % (
        r["python/tolvane"], most, verdict(r["python/tolvane"] <= most)))
    say("    / cat          %6.2f   (no target of its own)" % r["python/cat"])
    say("    / cat+fsync    %6.2f   (no target of its own)" %
        r["python/cat+fsync"])
    say("    peak RSS / inputs in memory  %.2f   (target at most %.1f: %s)" % (
        r["rss/memory"], TARGETS["rss/memory"],
        verdict(r["rss/memory"] <= TARGETS["rss/memory"])))
    say("    peak RSS %.1f MiB, %+.1f MiB against tolvane's" % (
        f["rss_bytes"] / MIB, r["rss over tolvane MiB"]))
    if PYTHON_IMPORT in figures and python and python["import_s"]:
        r["import_s"] = statistics.median(python["import_s"])
        r["start+import_s"] = figures[PYTHON_IMPORT]["median_s"]
        r["start+import/python"] = r["start+import_s"] / t
        say("    bare import of oifile: %.3f s in the process, %.3f s with "
            "the interpreter's start (%.0f%% of the road)" % (
                r["import_s"], r["start+import_s"],
                100 * r["start+import/python"]))
    say("    %.3f ms per input file beyond cat+fsync, %.2f s per GB"
        % (r["ms/file over cat+fsync"], r["s/GB"]))
    return r


# ---------------------------------------------------------------------------
# Micro-benchmarks
# ---------------------------------------------------------------------------

def rate(bytes_per_second):
    if bytes_per_second >= 1024 * MIB:
        return "%.2f GiB/s" % (bytes_per_second / (1024 * MIB))
    return "%.0f MiB/s" % (bytes_per_second / MIB)


def run_micro(oibench, scratch, repetitions, extra):
    """Runs oibench; prints the medians of its repetitions and the merge's
    ratio to memcpy; returns those ratios."""
    out = os.path.join(scratch, "oibench.json")
    console = os.path.join(scratch, "oibench.txt")
    os.makedirs(os.path.join(scratch, "micro"), exist_ok=True)
    say("")
    say("Micro-benchmarks (oibench), medians of %d repetitions of real time; "
        "Google Benchmark's own output is in %s" % (repetitions, console))
    with open(console, "w") as f:
        done = subprocess.run(
            [oibench, "--scratch=" + os.path.join(scratch, "micro"),
             "--benchmark_repetitions=%d" % repetitions,
             "--benchmark_out=" + out, "--benchmark_out_format=json"] + extra,
            stdout=f, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        with open(console, errors="replace") as f:
            raise RuntimeError("oibench failed (exit status %d):\n%s" %
                               (done.returncode, f.read()[-2000:]))
    with open(out) as f:
        results = json.load(f)["benchmarks"]
    runs = {}  # name -> [(ms, bytes/s)], in the order they ran
    fits = {}  # family -> RMS of the linear fit
    counted = {}
    for b in results:
        name = b["run_name"].replace("/real_time", "")
        if b.get("run_type") == "iteration":
            runs.setdefault(name, []).append(
                (b["real_time"], b.get("bytes_per_second", 0.0)))
            counted[name] = b.get("bytes", 0.0)
        elif b.get("aggregate_name") == "RMS":
            fits[name] = b["rms"]
    say("  %-34s %11s %13s %6s %12s" % ("benchmark", "median ms", "rate",
                                        "cv", "bytes"))
    medians = {}
    for name, samples in runs.items():
        times = [t for t, _ in samples]
        medians[name] = statistics.median(times)
        cv = (statistics.stdev(times) / statistics.mean(times)
              if len(times) > 1 else 0.0)
        say("  %-34s %11.3f %13s %5.0f%% %12s" % (
            name, medians[name],
            rate(statistics.median(r for _, r in samples)), 100 * cv,
            human(counted[name])))

    checks = [n for n in runs if n.startswith("check_oi_fits/")]
    for name in checks:
        read = name.replace("check_oi_fits/", "read_oi_fits/")
        if read in medians:
            say("  %s / %s: %.2f (target at most %.1f: %s)" % (
                name, read, medians[name] / medians[read], CHECK_TARGET,
                verdict(medians[name] / medians[read] <= CHECK_TARGET)))

    ratios = {}
    merges = [n for n in runs if n.startswith("merge_oi_fits_list/")]
    if merges:
        say("")
        say("merge_oi_fits_list against memcpy of the same per-channel bytes "
            "(target: ratio at most %.1f)" % TARGETS["merge/memcpy"])
        say("  %-34s %10s %10s %7s %10s %8s %10s" % (
            "", "merge ms", "memcpy ms", "ratio", "fresh ms", "m/fresh",
            "ns/KiB"))
    for name in merges:
        copy = name.replace("merge_oi_fits_list/", "memcpy/")
        fresh = name.replace("merge_oi_fits_list/", "memcpy_fresh/")
        if copy not in medians:
            continue
        m, c = medians[name], medians[copy]
        f = medians.get(fresh, float("nan"))
        ratios[name] = m / c
        say("  %-34s %10.3f %10.3f %7.2f %10.3f %8.2f %10.1f  %s" % (
            name, m, c, m / c, f, m / f, m * 1e6 / (counted[name] / 1024),
            verdict(m / c <= TARGETS["merge/memcpy"])))
    for family, rms in fits.items():
        if family.startswith("merge_oi_fits_list/"):
            say("  %s: RMS of the linear fit %.0f%% (near 0 when the time "
                "grows linearly with the bytes; ns/KiB stays flat then)"
                % (family, 100 * rms))
    return {"medians_ms": medians, "merge/memcpy": ratios}


# ---------------------------------------------------------------------------
# tolvane check against reading
# ---------------------------------------------------------------------------

# One file of about a gigabyte (the shape of few-large, four times the rows).
CHECK_SET = {"one-gigabyte": dict(STANDARD_SETS["few-large"], files=1,
                                  rows=4 * 1576)}
CHECK_QUICK_SET = {"one-gigabyte-quick": dict(CHECK_SET["one-gigabyte"],
                                              rows=400)}
CHECK_TARGET = 2.0  # check / read, at most
# bench/read_columns.py: every column of every OI table read with
# oifile.open and with astropy.io.fits; astropy's time over oifile's, at
# least.
READ_COLUMNS = os.path.join(HERE, "read_columns.py")
READ_TARGET = 3.0


def time_check(oigen, tolvane, data_dir, scratch, repetitions, quick):
    """Times `tolvane check` of one large file beside `tolvane summary` of
    it, which is read_oi_fits and a few lines of output; returns
    {"check_s", "read_s", "check/read"} or None."""
    (name, params), = (CHECK_QUICK_SET if quick else CHECK_SET).items()
    say("")
    say("== %s: tolvane check against read_oi_fits (tolvane summary) ==" %
        name)
    manifest = prepare_set(name, params, oigen, data_dir)
    if manifest is None:
        return None
    path = os.path.join(data_dir, name, manifest["files"][0])
    # Findings are not a failure here: 0, 1 and 2 are verdicts.
    check = Tool("check", ["sh", "-c", '"$0" check "$1"; [ $? -le 2 ]',
                           tolvane, path])
    read = Tool("read", [tolvane, "summary", path])
    run_timed(check, scratch)  # warm-up: the file into the page cache
    run_timed(read, scratch)
    samples = {"check": [], "read": []}
    for rep in range(repetitions):
        for tool in (check, read) if rep % 2 == 0 else (read, check):
            samples[tool.name].append(run_timed(tool, scratch)[0])
    figures = {"check_s": statistics.median(samples["check"]),
               "read_s": statistics.median(samples["read"])}
    figures["check/read"] = figures["check_s"] / figures["read_s"]
    say("  %s, %s" % (manifest["files"][0], human(manifest["file_bytes"])))
    say("  tolvane check   median %.3f s (min %.3f, max %.3f)" % (
        figures["check_s"], min(samples["check"]), max(samples["check"])))
    say("  tolvane summary median %.3f s (min %.3f, max %.3f)" % (
        figures["read_s"], min(samples["read"]), max(samples["read"])))
    say("  check / read  %.2f   (target at most %.1f: %s)" % (
        figures["check/read"], CHECK_TARGET,
        verdict(figures["check/read"] <= CHECK_TARGET)))
    return figures


def time_reading(sets, env, repetitions):
    """Times reading every column of every OI table of each set's files
    with oifile.open beside astropy.io.fits doing the same, in one process
    each (the interpreter's start and the imports not counted); returns
    {set: {"oifile_s", "astropy_s", "astropy/oifile", "cells"}}."""
    say("")
    say("== every column of every OI table: oifile.open against "
        "astropy.io.fits ==")
    figures = {}
    for name, (folder, manifest) in sets.items():
        paths = [os.path.join(folder, f) for f in manifest["files"]]
        samples = {"oifile": [], "astropy": []}
        cells = {}
        # astropy takes tens of seconds on the large sets: three runs.
        runs = min(repetitions, 3)
        for rep in range(runs + 1):
            for which in ("oifile", "astropy") if rep % 2 == 0 else \
                    ("astropy", "oifile"):
                done = subprocess.run([PYTHON, READ_COLUMNS, which] + paths,
                                      env=env, capture_output=True,
                                      text=True)
                if done.returncode != 0:
                    raise RuntimeError("read_columns.py %s failed:\n%s" % (
                        which, done.stderr[-2000:]))
                seconds, count = done.stdout.split()
                cells[which] = int(count)
                if rep > 0:  # the first round fills the page cache
                    samples[which].append(float(seconds))
        if cells["oifile"] != cells["astropy"]:
            raise RuntimeError("%s: oifile read %d cells, astropy %d" % (
                name, cells["oifile"], cells["astropy"]))
        f = {"oifile_s": statistics.median(samples["oifile"]),
             "astropy_s": statistics.median(samples["astropy"]),
             "cells": cells["oifile"]}
        f["astropy/oifile"] = f["astropy_s"] / f["oifile_s"]
        say("  %-18s %5d files  oifile %8.3f s  astropy %8.3f s  "
            "astropy / oifile %6.2f  (target at least %.1f: %s)" % (
                name, len(paths), f["oifile_s"], f["astropy_s"],
                f["astropy/oifile"], READ_TARGET,
                verdict(f["astropy/oifile"] >= READ_TARGET)))
        figures[name] = f
    return figures


def report_summary(results):
    """All the ratios of the run together, against their targets, and how
    the cost grows with the number of files."""
    say("")
    say("Summary (ratios within this run; targets: / cat at most %.1f, "
        "/ cat+fsync at most %.1f, python / tolvane at most %.1f)" % (
            TARGETS["tolvane/cat"], TARGETS["tolvane/cat+fsync"],
            TARGETS["python/tolvane"]))
    row = "  %-18s %-15s %7s %12s %10s %9s %11s %9s %8s"
    say(row % ("set", "road", "/ cat", "/ cat+fsync", "/ tolvane",
               "astropy/", "RSS/memory", "ms/file", "outputs"))
    said = {True: "agree", False: "DIFFER", None: "-"}
    for name, r in results["sets"].items():
        if not r["ratios"]:
            say(row % ((name,) + ("-",) * 8))
            continue
        for road, q in r["ratios"].items():
            # The outputs column says, for the command's roads, whether
            # --core and the astropy script agree; for the Python road,
            # whether it wrote the default road's bytes.
            python = road == PYTHON_ROAD
            agree = (r.get("python") or {}).get("agree") if python \
                else r["outputs_agree"]
            key = "python" if python else "tolvane"
            say(row % (
                name, road, "%.2f" % q[key + "/cat"],
                "%.2f" % q[key + "/cat+fsync"],
                "%.2f" % q["python/tolvane"] if python else "-",
                "%.1f" % q["astropy/tolvane"] if "astropy/tolvane" in q
                else "-",
                "%.2f" % q["rss/memory"], "%.3f" % q["ms/file over cat+fsync"],
                said[agree]))
    floors = [(n, r["floor"]) for n, r in results["sets"].items()
              if r.get("floor")]
    if floors:
        say("  %s against cat+fsync, and each road against it:" % FLOOR)
        say("  %-18s %12s %s" % ("set", "/ cat+fsync", "  ".join(
            "%16s" % ("%s / it" % road) for road in ROADS)))
        for name, q in floors:
            say("  %-18s %12.2f %s" % (name, q["floor/cat+fsync"], "  ".join(
                "%16s" % ("%.2f" % q[road + "/floor"]
                          if road + "/floor" in q else "-")
                for road in ROADS)))
    imports = [(n, r["ratios"][PYTHON_ROAD]) for n, r in
               results["sets"].items()
               if "import_s" in r["ratios"].get(PYTHON_ROAD, {})]
    if imports:
        say("  bare import of oifile, medians in seconds:")
        say("  %-18s %15s %21s %14s" % (
            "set", "in the process", "with Python's start", "% of the road"))
        for name, q in imports:
            say("  %-18s %15.3f %21.3f %13.0f%%" % (
                name, q["import_s"], q["start+import_s"],
                100 * q["start+import/python"]))
    # Linear in the input: the seconds per GB of the sets of one shape and
    # different counts of files (small-100 and small-1000, one-name-125 and
    # one-name-1000) should be alike.
    shapes = {}
    for n, r in results["sets"].items():
        shape, _, count = n.rpartition("-")
        if shape and count.isdigit() and r["ratios"]:
            shapes.setdefault(shape, []).append((n, r))
    for family in shapes.values():
        if len(family) < 2:
            continue
        say("  time per GB over %s:" % ", ".join(n for n, _ in family))
        for road in tuple(ROADS) + (PYTHON_ROAD,):
            per = ["%.2f" % r["ratios"][road]["s/GB"] for _, r in family
                   if road in r["ratios"]]
            if per:
                say("    %-15s %s s/GB" % (road, " / ".join(per)))
    joined = [(n, r["joins"]) for n, r in results["sets"].items()
              if r.get("joins")]
    if joined:
        say("  joining roads / tolvane (target for --concat at most %.1f):"
            % TARGETS["concat/tolvane"])
        for name, q in joined:
            say("  %-18s %s" % (name, "  ".join(
                "%s %.2f (RSS %.2f)" % (road[len("tolvane "):],
                                        f["road/tolvane"], f["rss/tolvane"])
                for road, f in q.items())))
    reading = results.get("reading") or {}
    if reading:
        say("  every OI column read, astropy.io.fits / oifile.open: %s "
            "(target at least %.1f)" % (", ".join(
                "%s %.2f" % (n, q["astropy/oifile"])
                for n, q in reading.items()), READ_TARGET))
    cut = results.get("cuts") or {}
    if cut:
        names = [c for c in next(iter(cut.values())) if c != "plain"]
        say("  cuts / plain merge (%s; target at most %.1f): %s" % (
            ", ".join(names), cuts.TARGET, "; ".join(
                "%s %s" % (n, " ".join("%.2f" % f["ratio"]
                                       for c, f in q.items() if c != "plain"))
                for n, q in cut.items())))
    micro = results.get("micro", {}).get("merge/memcpy", {})
    if micro:
        worst = max(micro, key=micro.get)
        say("  merge_oi_fits_list / memcpy: %.2f to %.2f (worst: %s)" % (
            min(micro.values()), micro[worst], worst))


# ---------------------------------------------------------------------------

def main(argv):
    parser = argparse.ArgumentParser(
        description="End-to-end and micro benchmarks of tolvane.")
    parser.add_argument("--build", required=True,
                        help="the Release build folder")
    parser.add_argument("--data", required=True,
                        help="folder for the generated sets and outputs")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--sets", help="comma-separated names of the sets "
                        "to run (default: all)")
    parser.add_argument("--quick", action="store_true",
                        help="small sets and short micro-benchmarks, to "
                        "check the harness")
    parser.add_argument("--with-10000", action="store_true",
                        help="also the set of 10,000 files (2 GB; about "
                        "two minutes more)")
    parser.add_argument("--tolvane", help="the tolvane command "
                        "(default: BUILD/tolvane)")
    parser.add_argument("--no-micro", action="store_true")
    parser.add_argument("--no-cuts", action="store_true",
                        help="skip the cost of the cuts (bench/cuts.py)")
    parser.add_argument("--no-reading", action="store_true",
                        help="skip timing oifile.open against astropy")
    parser.add_argument("--reading-only", action="store_true",
                        help="time only oifile.open against astropy")
    parser.add_argument("--no-check", action="store_true",
                        help="skip timing tolvane check against a read")
    parser.add_argument("--micro-repetitions", type=int, default=3)
    parser.add_argument("--micro-args", default="",
                        help="extra Google Benchmark options for oibench, "
                        "e.g. '--benchmark_filter=merge'")
    args = parser.parse_args(argv)

    oigen = os.path.join(args.build, "bench", "oigen")
    oibench = os.path.join(args.build, "bench", "oibench")
    floor = os.path.join(args.build, "bench", "cfitsio_floor")
    tolvane = args.tolvane or os.path.join(args.build, "tolvane")
    for program in (oigen, oibench, GNU_TIME):
        if not os.access(program, os.X_OK):
            say("error: %s is missing (build with -DTOLVANE_BENCH=ON; GNU "
                "time comes from the Debian package time)" % program)
            return 2

    sets = QUICK_SETS if args.quick else dict(STANDARD_SETS)
    if args.with_10000 or (args.sets and "small-10000" in args.sets):
        sets.update(LARGE_SETS)
    if args.sets:
        wanted = args.sets.split(",")
        unknown = [s for s in wanted if s not in sets]
        if unknown:
            say("error: unknown set(s) %s; known: %s" %
                (", ".join(unknown), ", ".join(sets)))
            return 2
        sets = {s: sets[s] for s in wanted}

    problem = tolvane_problem(tolvane)
    if problem:
        say("WARNING: tolvane merge cannot be timed: " + problem)
    roads = {} if problem else {
        road: [tolvane] + options for road, options in ROADS.items()
        if accepts(tolvane, options)}
    for road in ROADS:
        if not problem and road not in roads:
            say("WARNING: %s is not accepted; that road is not timed" % road)
    env = python_env(args.build)
    python_missing = python_problem(env)
    if python_missing:
        say("WARNING: the Python road is not timed: " + python_missing)
        env = None
    if not os.access(floor, os.X_OK):
        say("WARNING: %s is not built; CFITSIO alone is not timed" % floor)
        floor = None
    scratch = os.path.join(args.data, "scratch")
    os.makedirs(scratch, exist_ok=True)
    say("Figures are medians of %d repetitions in this run; compare ratios, "
        "not absolute times, between runs." % args.repetitions)

    joins = {road: [tolvane] + options
             for road, options in JOIN_ROADS.items()
             if not problem and "tolvane" in roads
             and accepts(tolvane, options)}
    failed = False
    prepared = {}
    results = {"date": datetime.datetime.now().isoformat(timespec="seconds"),
               "repetitions": args.repetitions, "sets": {}}
    for name, params in sets.items():
        say("")
        say("== %s ==" % name)
        try:
            manifest = prepare_set(name, params, oigen, args.data)
            if manifest is None:
                failed = True
                continue
            if args.reading_only:
                prepared[name] = (os.path.join(args.data, name), manifest)
                continue
            samples, agree, python = time_set(
                name, manifest, os.path.join(args.data, name), params, roads,
                env, args.repetitions, scratch, floor, joins)
        except (RuntimeError, subprocess.CalledProcessError) as e:
            say("error in set %s: %s" % (name, e))
            failed = True
            continue
        prepared[name] = (os.path.join(args.data, name), manifest)
        figures = summarise(samples)
        ratios, floor_figures, join_figures = report_set(
            name, manifest, figures, agree, python)
        results["sets"][name] = {"params": params,
                                 "file_bytes": manifest["file_bytes"],
                                 "memory_bytes": manifest["memory_bytes"],
                                 "figures": figures, "ratios": ratios,
                                 "floor": floor_figures,
                                 "joins": join_figures,
                                 "outputs_agree": agree, "python": python}
        failed = failed or agree is False or (python or {}).get(
            "agree") is False

    if not args.no_reading and env is not None and prepared:
        try:
            results["reading"] = time_reading(prepared, env,
                                              args.repetitions)
        except RuntimeError as e:
            say("error in the reading timing: %s" % e)
            failed = True

    if not args.no_check and not problem and not args.reading_only:
        try:
            results["check"] = time_check(oigen, tolvane, args.data, scratch,
                                          args.repetitions, args.quick)
        except (RuntimeError, subprocess.CalledProcessError) as e:
            say("error in the check timing: %s" % e)
            failed = True

    if not args.no_cuts and not problem and not args.reading_only:
        results["cuts"] = {}
        for name in cuts.QUICK_SETS if args.quick else cuts.SETS:
            if name not in prepared:
                continue
            folder, manifest = prepared[name]
            say("")
            try:
                results["cuts"][name] = cuts.time_cuts(
                    tolvane, name,
                    [os.path.join(folder, f) for f in manifest["files"]],
                    args.repetitions, scratch, say)
            except (RuntimeError, subprocess.CalledProcessError) as e:
                say("error in the cuts of %s: %s" % (name, e))
                failed = True

    if not args.no_micro and not args.reading_only:
        # A second per benchmark gives the merge enough iterations to reach
        # its steady state; the first ones pay for faulting fresh memory in.
        extra = ["--benchmark_min_time=%s" % ("0.05" if args.quick else "1")]
        extra += args.micro_args.split()
        try:
            results["micro"] = run_micro(oibench, scratch,
                                         args.micro_repetitions, extra)
        except RuntimeError as e:
            say("error in the micro-benchmarks: %s" % e)
            failed = True

    report_summary(results)
    with open(os.path.join(args.data, "results.json"), "w") as f:
        json.dump(results, f, indent=2)
    say("")
    say("Figures saved in %s" % os.path.join(args.data, "results.json"))
    if problem:
        say("WARNING: tolvane merge was not timed: " + problem)
    if python_missing:
        say("WARNING: the Python road was not timed: " + python_missing)
    return 1 if failed or problem else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
