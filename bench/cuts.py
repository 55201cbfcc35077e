#!/usr/bin/python3
"""What the cuts of tolvane merge cost: each bench set merged as it is and
under a cut, the runs alternated so that both meet the same machine, and
the medians' ratio printed (target: at most TARGET). bench/run.py runs it
after the merges (make bench; --no-cuts skips it); alone, it generates the
sets into the same --data folder as bench/run.py does, and reuses them.

  bench/cuts.py --build BUILD --data DATA [--sets NAMES] [--repetitions N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TARGET = 1.2  # at most, of the plain merge, for every cut
SETS = ("few-large", "small-1000", "oifits2-1000", "many-small")
QUICK_SETS = ("few-large-quick", "small-quick", "oifits2-quick",
              "many-small-quick")


def channel_range(path):
    """The middle half of the first instrument's channels, in metres."""
    from astropy.io import fits
    with fits.open(path) as f:
        waves = sorted(float(w) for h in f if h.name == "OI_WAVELENGTH"
                       for w in h.data["EFF_WAVE"][:])
    return waves[len(waves) // 4], waves[3 * len(waves) // 4]


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def cuts_of(inputs):
    lo, hi = channel_range(inputs[0])
    return {
        "plain": [],
        "wave range": ["--wave-min", repr(lo), "--wave-max", repr(hi)],
        "where per channel": ["--where", "SNR > 5", "--drop-flagged"],
        "where per record": ["--where", "BASELINE > 50",
                             "--where", "INT_TIME > 0"],
        "all of them": ["--wave-min", repr(lo), "--wave-max", repr(hi),
                        "--where", "SNR > 5", "--where", "BASELINE > 50",
                        "--drop-flagged"],
    }


def time_cuts(tolvane, name, inputs, repetitions, scratch, say=print):
    """The medians of each cut of the set's inputs and their ratios to the
    plain merge's, printed and returned: {cut: {"seconds", "ratio"}}."""
    out = os.path.join(scratch, "cuts.fits")
    cuts = cuts_of(inputs)
    samples = {c: [] for c in cuts}
    try:
        for _ in range(repetitions + 1):  # the first round warms up
            for cut, options in cuts.items():
                samples[cut].append(timed(
                    [tolvane, "merge", "-q", "-f", "-o", out] + options +
                    inputs))
    finally:
        if os.path.exists(out):
            os.remove(out)
    plain = statistics.median(samples["plain"][1:])
    say("== cuts of %s (%d files; target: at most %.1f x plain) ==" % (
        name, len(inputs), TARGET))
    figures = {}
    for cut, runs in samples.items():
        median = statistics.median(runs[1:])
        ratio = median / plain
        figures[cut] = {"seconds": median, "ratio": ratio}
        say("  %-18s %8.3f s  %5.2f x plain%s" % (
            cut, median, ratio, "  ABOVE TARGET" if ratio > TARGET else ""))
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--sets", default=",".join(SETS))
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    sys.path.insert(0, HERE)
    import run  # noqa: E402  (bench/run.py: the sets and their generator)
    tolvane = os.path.join(args.build, "tolvane")
    oigen = os.path.join(args.build, "bench", "oigen")
    scratch = os.path.join(args.data, "scratch")
    os.makedirs(scratch, exist_ok=True)
    known = dict(run.STANDARD_SETS, **run.QUICK_SETS)
    for name in args.sets.split(","):
        manifest = run.prepare_set(name, known[name], oigen, args.data)
        if manifest is None:
            print("%s: cannot be generated here" % name)
            continue
        inputs = [os.path.join(args.data, name, f) for f in manifest["files"]]
        time_cuts(tolvane, name, inputs, args.repetitions, scratch)


if __name__ == "__main__":
    main()
