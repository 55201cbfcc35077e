#!/usr/bin/python3
"""What the cuts of tolvane merge cost: each bench set merged as it is and
under a cut, the runs alternated so that both meet the same machine, and
the medians' ratio printed. The sets are bench/run.py's (generated into the
same --data folder, and reused).

  bench/cuts.py --build BUILD --data DATA [--sets NAMES] [--repetitions N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (bench/run.py: the sets and their generator)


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--sets", default="few-large,small-1000,oifits2-1000")
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    tolvane = os.path.join(args.build, "tolvane")
    oigen = os.path.join(args.build, "bench", "oigen")
    scratch = os.path.join(args.data, "scratch")
    os.makedirs(scratch, exist_ok=True)
    out = os.path.join(scratch, "cuts.fits")
    for name in args.sets.split(","):
        params = run.STANDARD_SETS[name]
        manifest = run.prepare_set(name, params, oigen, args.data)
        if manifest is None:
            print("%s: cannot be generated here" % name)
            continue
        inputs = [os.path.join(args.data, name, f) for f in manifest["files"]]
        lo, hi = channel_range(inputs[0])
        cuts = {
            "plain": [],
            "wave range": ["--wave-min", repr(lo), "--wave-max", repr(hi)],
            "where per channel": ["--where", "SNR > 5", "--drop-flagged"],
            "where per record": ["--where", "BASELINE > 50",
                                 "--where", "INT_TIME > 0"],
            "all of them": ["--wave-min", repr(lo), "--wave-max", repr(hi),
                            "--where", "SNR > 5", "--where", "BASELINE > 50",
                            "--drop-flagged"],
        }
        samples = {c: [] for c in cuts}
        for _ in range(args.repetitions + 1):  # the first round warms up
            for cut, options in cuts.items():
                samples[cut].append(timed(
                    [tolvane, "merge", "-q", "-f", "-o", out] + options +
                    inputs))
        os.remove(out)
        plain = statistics.median(samples["plain"][1:])
        print("== %s (%d files) ==" % (name, len(inputs)))
        for cut, runs in samples.items():
            median = statistics.median(runs[1:])
            print("  %-18s %8.3f s  %5.2f x plain" % (cut, median,
                                                      median / plain))


if __name__ == "__main__":
    main()
