"""tolvane merge's default, lossless road as a user meets it, beside --core."""
import json
import os
from pathlib import Path

import pytest

fits = pytest.importorskip("astropy.io.fits")

CORPUS = Path(os.environ.get("TOLVANE_CORPUS", "/work/shared/corpus"))
needs_corpus = pytest.mark.skipif(not (CORPUS / "MANIFEST.md").exists(),
                                  reason="no corpus folder")


def names(path):
    with fits.open(path) as f:
        return [h.name for h in f[1:]]


def test_default_keeps_arrays_core_does_not(tolvane, observations, tmp_path):
    lossless, core = tmp_path / "lossless.fits", tmp_path / "core.fits"
    assert tolvane("merge", "-o", lossless, *observations).returncode == 0
    assert tolvane("merge", "--core", "-o", core, *observations).returncode == 0
    assert "OI_ARRAY" in names(lossless)
    assert "OI_ARRAY" not in names(core)
    # Both hold every data record.
    with fits.open(lossless) as a, fits.open(core) as b:
        rows = lambda f: sum(len(h.data) for h in f
                             if h.name in ("OI_VIS", "OI_VIS2", "OI_T3"))
        assert rows(a) == rows(b)


def test_report_file_and_verbose_words(tolvane, observations, tmp_path):
    out, report = tmp_path / "m.fits", tmp_path / "m.json"
    run = tolvane("merge", "-v", "--report", report, "-o", out, *observations)
    assert run.returncode == 0, run.stderr
    data = json.loads(report.read_text())
    assert data["report_version"] == 1 and data["output"] == str(out)
    assert data["output_tables"]["OI_TARGET"] == 1
    # The words say what the JSON says, input by input.
    for entry in data["inputs"]:
        assert f"{entry['path']}:" in run.stdout.splitlines()
        for t in entry["targets"]:
            assert (f"  target '{t['name']}': TARGET_ID {t['target_id']} -> "
                    f"{t['output_id']}") in run.stdout
        for table in entry["tables"]:
            if table["extname"] in ("OI_VIS", "OI_VIS2", "OI_T3"):
                assert (f"HDU {table['hdu']} ({table['extname']}): copied to "
                        f"HDU {table['output_hdu']}") in run.stdout
    assert "totals:" in run.stdout
    # A table that became one with another says whose: nights 1 and 3 share
    # NIR_LR, nights 2 and 3 the array SOUTH.
    assert (f"  instrument 'NIR_LR' -> 'NIR_LR' (merged with the table of "
            f"{observations[0]})\n") in run.stdout
    assert (f"  array 'SOUTH' -> 'SOUTH' (merged with the table of "
            f"{observations[1]})\n") in run.stdout
    bad = tolvane("merge", "--core", "--report", report, "-o",
                  tmp_path / "c.fits", *observations)
    assert bad.returncode == 2


@needs_corpus
def test_gravity_keeps_its_spectra_and_summary_names_them(tolvane, tmp_path):
    source = CORPUS / "regislachaume-oifits" / "gravity-1.fits"
    out = tmp_path / "m.fits"
    assert tolvane("merge", "-o", out, source).returncode == 0
    assert names(out).count("OI_FLUX") == 2
    shown = tolvane("summary", out)
    assert shown.returncode == 0
    lines = shown.stdout.splitlines()
    assert "Other HDUs:" in lines
    assert sum("OI_FLUX" in line for line in lines) == 2


@needs_corpus
def test_a_dangling_reference_is_a_warning_under_its_file(tolvane, tmp_path):
    # A file whose data name stations its array lacks.
    source = CORPUS / "OITOOLS.jl" / "AlphaCenA.oifits"
    run = tolvane("merge", "-o", tmp_path / "m.fits", source)
    assert run.returncode == 0
    warned = [l for l in run.stderr.splitlines() if "STA_INDEX" in l]
    assert warned and all(l.startswith(f"tolvane: {source}: warning: HDU ")
                          for l in warned)
    quiet = tolvane("merge", "-q", "--force", "-o", tmp_path / "m.fits", source)
    assert quiet.stderr == ""


def test_identity_options(tolvane, make_file, observations, tmp_path):
    out, report = tmp_path / "m.fits", tmp_path / "m.json"
    aliases = tmp_path / "aliases.txt"
    aliases.write_text("# the calibrator's other name\nHD 101531 = Cal 1\n")
    run = tolvane("merge", "--match-targets", "exact", "--alias", aliases,
                  "--report", report, "-o", out, *observations)
    assert run.returncode == 0, run.stderr
    rules = {t["rule"] for i in json.loads(report.read_text())["inputs"]
             for t in i["targets"]}
    assert rules == {"exact"}
    with fits.open(out) as f:
        assert "--match-targets exact" in str(f[0].header["HISTORY"])
    # Usage mistakes are said before any work.
    for args, said in [(["--match-targets", "fuzzy"], "unknown target rule"),
                       (["--alias", tmp_path / "none.txt"], "none.txt"),
                       (["--wave-tol", "-1"], "--wave-tol")]:
        bad = tolvane("merge", *args, "-o", tmp_path / "x.fits",
                      observations[0])
        assert bad.returncode == 2, (args, bad.stderr)
        assert said in bad.stderr
        assert not (tmp_path / "x.fits").exists()
    core = tolvane("merge", "--core", "--strict", "-o", tmp_path / "x.fits",
                   observations[0])
    assert core.returncode == 2


@needs_corpus
def test_strict_refuses_a_conflict_and_writes_nothing(tolvane, tmp_path):
    co = [CORPUS / "regislachaume-oifits" / "gravity-1.fits",
          CORPUS / "regislachaume-oifits" / "pionier-1.fits"]
    out = tmp_path / "m.fits"
    warned = tolvane("merge", "-o", out, *co)
    assert warned.returncode == 0
    assert "a possible alias" in warned.stderr
    refused = tolvane("merge", "--strict", "--force", "-o", tmp_path / "s.fits",
                      *co)
    assert refused.returncode == 1
    assert "a possible alias" in refused.stderr
    assert "nothing written" in refused.stderr
    assert not (tmp_path / "s.fits").exists()


def test_threads_change_nothing_but_the_time(tolvane, observations, tmp_path,
                                            make_file):
    # Enough inputs for the workers to start, two of them with warnings.
    dangling = make_file("dangling", "dangling.fits")
    inputs = (observations * 4)[:10]
    inputs[2] = inputs[8] = dangling

    def undated(path):
        with fits.open(path) as f:
            f[0].header.remove("DATE", ignore_missing=True)
            return [h.header.tostring() for h in f], [
                bytes(h.data) if h.data is not None else b"" for h in f[1:]]
    # Every road, its warnings in their order too; and with an input cut
    # short among them, the same failure.
    cut = tmp_path / "cut.fits"
    cut.write_bytes(observations[0].read_bytes()[:2880 * 2])
    failing = inputs[:7] + [cut] + inputs[7:]
    for road in ([], ["--core"]):
        outs, fails = [], []
        for threads in ("1", "3"):
            # One name: the warnings of the write name it.
            out = tmp_path / "t.fits"
            run = tolvane("merge", "-f", *road, "--threads", threads, "-o",
                          out, *inputs)
            assert run.returncode == 0, run.stderr
            outs.append((undated(out), run.stdout, run.stderr))
            run = tolvane("merge", "-f", *road, "--threads", threads, "-o",
                          tmp_path / "f.fits", *failing)
            assert run.returncode == 1 and "cut.fits" in run.stderr, road
            fails.append((run.stdout, run.stderr))
        assert "warning" in outs[0][2], road
        assert outs[0] == outs[1], road
        assert fails[0] == fails[1], road
        assert not (tmp_path / "f.fits").exists()
    for bad in (["--threads", "0"], ["--threads", "two"],
                ["--threads", "65"]):
        run = tolvane("merge", *bad, "-o", tmp_path / "x.fits", *inputs)
        assert run.returncode == 2 and "--threads" in run.stderr, bad
