#!/usr/bin/python3
"""The end-to-end benchmark behind `make bench`.

For each standard set of generated files it times, side by side in one run,
`tolvane merge` of the set, `cat` of the same bytes into one file (the floor
set by the disk and the page cache) and bench/astropy_merge.py (the astropy
script a user would otherwise write), several repetitions each, and prints
the medians, their ratios and each program's peak resident memory against
the size of the set. Then it runs the micro-benchmarks (oibench) and prints
their table and the merge's ratio to memcpy. See bench/README.md.
"""
import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ASTROPY_MERGE = os.path.join(HERE, "astropy_merge.py")
PYTHON = "/usr/bin/python3"
GNU_TIME = "/usr/bin/time"
MIB = 1024 * 1024

# name -> oigen parameters. Files of about 1 MiB and about 250 MiB.
STANDARD_SETS = {
    "many-small": dict(files=200, tables=2, rows=90, channels=64, targets=50,
                       targets_per_file=5, instruments=5, arrays=3),
    "few-large": dict(files=4, tables=2, rows=1576, channels=1000,
                      targets=10, targets_per_file=5, instruments=1,
                      arrays=1),
}
# The same shapes, small enough to check the harness itself in seconds.
QUICK_SETS = {
    "many-small-quick": dict(STANDARD_SETS["many-small"], files=20),
    "few-large-quick": dict(STANDARD_SETS["few-large"], files=2, rows=100),
}
SEED = 1

# What the lead engineer optimises for; the report says whether each holds.
TARGETS = {
    "tolvane/cat": 3.0,              # at most, on every set
    "astropy/tolvane": {"many-small": 5.0, "few-large": 1.2},  # at least
    "rss/memory": 2.5,               # at most
    "merge/memcpy": 3.0,             # at most
}

TOOLS = ("tolvane", "cat", "cat+fsync", "astropy")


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
            "--arrays", params["arrays"], "--seed", SEED]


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
    wanted = dict(params, seed=SEED)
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
    # The set itself when it is not there yet, and the outputs of the merge
    # and of the astropy script, which are compared before being removed.
    needed = 2 * set_bytes + (0 if manifest else set_bytes)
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
    def __init__(self, name, argv, stdout_path=None):
        self.name = name
        self.argv = argv
        self.stdout_path = stdout_path  # for cat, which writes to stdout


def tolvane_merge_argv(tolvane, out, inputs):
    argv = [tolvane, "merge", "--force", "-o", out]
    if "--quiet" in tolvane_help(tolvane):
        argv.insert(2, "--quiet")
    return argv + inputs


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
                              stdout=stdout, stderr=err)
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


def compare_outputs(ours, theirs):
    """Differences between two merged files, by table and column."""
    import numpy as np
    from astropy.io import fits
    problems = []
    with fits.open(ours) as a, fits.open(theirs) as b:
        if len(a) != len(b):
            return ["%d HDUs against %d" % (len(a), len(b))]
        for i, (x, y) in enumerate(zip(a, b)):
            if i == 0:
                continue
            where = "HDU %d (%s)" % (i + 1, x.name)
            if x.name != y.name:
                problems.append("%s: %s against %s" % (where, x.name, y.name))
                continue
            for key in ("INSNAME", "ARRNAME", "EXTVER", "OI_REVN",
                        "DATE-OBS"):
                if x.header.get(key) != y.header.get(key):
                    problems.append("%s: %s %r against %r" % (
                        where, key, x.header.get(key), y.header.get(key)))
            if x.columns.names != y.columns.names:
                problems.append("%s: columns differ" % where)
                continue
            for column in x.columns.names:
                p = np.asarray(x.data[column])
                q = np.asarray(y.data[column])
                if p.dtype.kind == "U":  # blank and NUL padding are alike
                    p, q = np.char.rstrip(p), np.char.rstrip(q)
                if not np.array_equal(p, q):
                    problems.append("%s: column %s differs" % (where, column))
    return problems


def time_set(name, manifest, folder, tools_argv, repetitions, scratch):
    inputs = [os.path.join(folder, f) for f in manifest["files"]]
    outs = {t: os.path.join(scratch, "%s-%s.out" % (name, t)) for t in TOOLS}
    tools = []
    if tools_argv["tolvane"]:
        tools.append(Tool("tolvane",
                          tolvane_merge_argv(tools_argv["tolvane"],
                                             outs["tolvane"], inputs)))
    tools.append(Tool("cat", ["cat"] + inputs, stdout_path=outs["cat"]))
    # tolvane merge makes its output durable before renaming it into place;
    # this is the floor for that, beside the plain cat the target is set on.
    tools.append(Tool("cat+fsync", [
        "sh", "-c", 'out=$1; shift; cat "$@" > "$out" && sync "$out"', "sh",
        outs["cat+fsync"]] + inputs))
    tools.append(Tool("astropy", [PYTHON, ASTROPY_MERGE, "-o",
                                  outs["astropy"]] + inputs))

    # One untimed round: brings the inputs into the page cache, as they are
    # for every timed run, and shows that the two merges agree.
    say("  warm-up round and check of the outputs")
    for tool in tools:
        run_timed(tool, scratch)
    agree = None
    if tools_argv["tolvane"]:
        problems = compare_outputs(outs["tolvane"], outs["astropy"])
        agree = not problems
        if problems:
            say("  WARNING: tolvane and astropy outputs differ:")
            for p in problems[:10]:
                say("    " + p)
        else:
            say("  tolvane and astropy outputs agree, table by table")
    for out in outs.values():
        remove(out)

    samples = {t.name: [] for t in tools}
    for rep in range(repetitions):
        # Rotating the order spreads any drift of the machine over all.
        order = tools[rep % len(tools):] + tools[:rep % len(tools)]
        for tool in order:
            os.sync()  # no writeback of the previous run during this one
            seconds, rss = run_timed(tool, scratch)
            samples[tool.name].append((seconds, rss))
            for out in outs.values():
                remove(out)
        say("  repetition %d/%d: %s" % (rep + 1, repetitions, "  ".join(
            "%s %.3fs" % (t, samples[t][-1][0]) for t in samples)))
    return samples, agree


def summarise(samples):
    return {tool: {"median_s": statistics.median(s for s, _ in runs),
                   "min_s": min(s for s, _ in runs),
                   "max_s": max(s for s, _ in runs),
                   "rss_bytes": statistics.median(r for _, r in runs)}
            for tool, runs in samples.items()}


def verdict(ok):
    return "met" if ok else "NOT MET"


def report_set(name, manifest, figures, agree):
    base = name.replace("-quick", "")
    fb, mb = manifest["file_bytes"], manifest["memory_bytes"]
    say("")
    say("%s: %d files, %s on disk, %s in memory (records and arrays)" %
        (name, len(manifest["files"]), human(fb), human(mb)))
    say("  %-16s %10s %10s %10s %14s %10s" %
        ("", "median s", "min s", "max s", "peak RSS MiB", "RSS/memory"))
    for tool, f in figures.items():
        say("  %-16s %10.3f %10.3f %10.3f %14.1f %10.2f" % (
            "tolvane merge" if tool == "tolvane" else tool, f["median_s"],
            f["min_s"], f["max_s"], f["rss_bytes"] / MIB,
            f["rss_bytes"] / mb))
    ratios = {}
    if "tolvane" in figures:
        t = figures["tolvane"]["median_s"]
        ratios["tolvane/cat"] = t / figures["cat"]["median_s"]
        ratios["tolvane/cat+fsync"] = t / figures["cat+fsync"]["median_s"]
        ratios["astropy/tolvane"] = figures["astropy"]["median_s"] / t
        ratios["rss/memory"] = figures["tolvane"]["rss_bytes"] / mb
        at_least = TARGETS["astropy/tolvane"].get(base)
        say("  tolvane / cat      %7.2f   (target at most %.1f: %s)" % (
            ratios["tolvane/cat"], TARGETS["tolvane/cat"],
            verdict(ratios["tolvane/cat"] <= TARGETS["tolvane/cat"])))
        say("  tolvane / cat+fsync %6.2f   (no target: against a cat whose "
            "output is made durable, as tolvane merge makes its own)"
            % ratios["tolvane/cat+fsync"])
        say("  astropy / tolvane  %7.2f   (target at least %s)" % (
            ratios["astropy/tolvane"],
            "%.1f: %s" % (at_least, verdict(ratios["astropy/tolvane"]
                                            >= at_least))
            if at_least else "none for this set"))
        say("  tolvane peak RSS / inputs in memory  %.2f   (target at most "
            "%.1f: %s)" % (ratios["rss/memory"], TARGETS["rss/memory"],
                           verdict(ratios["rss/memory"]
                                   <= TARGETS["rss/memory"])))
        if agree is False:
            say("  (the outputs differed: see the warning above)")
    else:
        say("  tolvane merge not timed: no ratios")
    return ratios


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


def report_summary(results):
    """All the ratios of the run together, against their targets."""
    say("")
    say("Summary (ratios within this run)")
    say("  %-18s %12s %16s %16s %12s" % ("set", "tolvane/cat",
                                        "astropy/tolvane", "RSS/in-memory",
                                        "outputs"))
    for name, r in results["sets"].items():
        ratios = r["ratios"]
        if not ratios:
            say("  %-18s %12s %16s %16s %12s" % (name, "-", "-", "-", "-"))
            continue
        say("  %-18s %12.2f %16.2f %16.2f %12s" % (
            name, ratios["tolvane/cat"], ratios["astropy/tolvane"],
            ratios["rss/memory"], "agree" if r["outputs_agree"] else "DIFFER"))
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
    parser.add_argument("--tolvane", help="the tolvane command "
                        "(default: BUILD/tolvane)")
    parser.add_argument("--no-micro", action="store_true")
    parser.add_argument("--no-check", action="store_true",
                        help="skip timing tolvane check against a read")
    parser.add_argument("--micro-repetitions", type=int, default=3)
    parser.add_argument("--micro-args", default="",
                        help="extra Google Benchmark options for oibench, "
                        "e.g. '--benchmark_filter=merge'")
    args = parser.parse_args(argv)

    oigen = os.path.join(args.build, "bench", "oigen")
    oibench = os.path.join(args.build, "bench", "oibench")
    tolvane = args.tolvane or os.path.join(args.build, "tolvane")
    for program in (oigen, oibench, GNU_TIME):
        if not os.access(program, os.X_OK):
            say("error: %s is missing (build with -DTOLVANE_BENCH=ON; GNU "
                "time comes from the Debian package time)" % program)
            return 2

    sets = QUICK_SETS if args.quick else STANDARD_SETS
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
    scratch = os.path.join(args.data, "scratch")
    os.makedirs(scratch, exist_ok=True)
    say("Figures are medians of %d repetitions in this run; compare ratios, "
        "not absolute times, between runs." % args.repetitions)

    failed = False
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
            samples, agree = time_set(
                name, manifest, os.path.join(args.data, name),
                {"tolvane": None if problem else tolvane}, args.repetitions,
                scratch)
        except (RuntimeError, subprocess.CalledProcessError) as e:
            say("error in set %s: %s" % (name, e))
            failed = True
            continue
        figures = summarise(samples)
        ratios = report_set(name, manifest, figures, agree)
        results["sets"][name] = {"params": params,
                                 "file_bytes": manifest["file_bytes"],
                                 "memory_bytes": manifest["memory_bytes"],
                                 "figures": figures, "ratios": ratios,
                                 "outputs_agree": agree}
        failed = failed or agree is False

    if not args.no_check and not problem:
        try:
            results["check"] = time_check(oigen, tolvane, args.data, scratch,
                                          args.repetitions, args.quick)
        except (RuntimeError, subprocess.CalledProcessError) as e:
            say("error in the check timing: %s" % e)
            failed = True

    if not args.no_micro:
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
    return 1 if failed or problem else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
