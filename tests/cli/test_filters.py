"""The cuts of tolvane merge: channels, stations, baselines, nights and
values, on crafted files of every table kind and on the corpus."""
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

fits = pytest.importorskip("astropy.io.fits")
np = pytest.importorskip("numpy")
import crafted  # noqa: E402
from conftest import read_back  # noqa: E402

CORPUS = Path(os.environ.get("TOLVANE_CORPUS", "/work/shared/corpus"))
needs_corpus = pytest.mark.skipif(not (CORPUS / "MANIFEST.md").exists(),
                                  reason="no corpus folder")
DATA = ("OI_VIS", "OI_VIS2", "OI_T3", "OI_FLUX", "OI_INSPOL")


@pytest.fixture
def source(tmp_path):
    return crafted.build(tmp_path / "c.fits")


def error_rules(tolvane, path):
    out = tolvane("check", path).stdout
    return set(re.findall(r": error \[([^\]]+)\]", out))


def fitsverify_counts(path):
    if shutil.which("fitsverify") is None:
        pytest.skip("fitsverify is not installed")
    out = subprocess.run(["fitsverify", "-q", str(path)], capture_output=True,
                         text=True).stdout
    if "verification OK" in out:
        return (0, 0)
    found = re.search(r"(\d+) warnings and (\d+) errors", out)
    assert found, out
    return (int(found[1]), int(found[2]))


def checks_clean(tolvane, out, *inputs):
    """No fitsverify complaint and no check error that the inputs lacked."""
    assert fitsverify_counts(out) == (0, 0)
    before = set().union(*(error_rules(tolvane, i) for i in inputs))
    assert error_rules(tolvane, out) <= before


def merged(tolvane, tmp_path, source, *args, name="o.fits"):
    out, report = tmp_path / name, tmp_path / (name + ".json")
    run = tolvane("merge", "-o", out, "--report", report, *args, source)
    assert run.returncode == 0, run.stderr
    return out, json.loads(report.read_text()), run


def tables(report):
    return {t["extname"]: t for t in report["inputs"][0]["tables"]}


def test_wavelength_range_cuts_every_per_channel_column(tolvane, tmp_path,
                                                         source):
    out, report, _ = merged(tolvane, tmp_path, source, "--wave-min", "1.9um",
                            "--wave-max", "2300nm")
    keep = [2, 3]  # 2.0 and 2.2 um of 1.5, 1.8, 2.0, 2.2, 2.4
    checks_clean(tolvane, out, source)
    with fits.open(source) as a, fits.open(out) as b:
        np.testing.assert_array_equal(b["OI_WAVELENGTH"].data["EFF_WAVE"],
                                      a["OI_WAVELENGTH"].data["EFF_WAVE"][keep])
        for name in DATA:
            ta, tb = a[name], b[name]
            assert tb.header["NAXIS2"] == ta.header["NAXIS2"], name
            for col in ta.columns:
                va, vb = ta.data[col.name], tb.data[col.name]
                if col.name == "VISREFMAP":
                    # Both of its axes are channels.
                    assert tb.header[f"TDIM{ta.columns.names.index(col.name) + 1}"] == "(2,2)"
                    np.testing.assert_array_equal(
                        vb, va[:, keep][:, :, keep])
                elif col.name == "POLAR":
                    # TDIM (NWAVE, 2): the channel axis is cut, the other kept.
                    assert tb.columns["POLAR"].dim == "(2,2)"
                    np.testing.assert_array_equal(vb, va[:, :, keep])
                elif col.name.startswith("CORRINDX_"):
                    continue
                elif va.ndim == 2 and va.shape[1] == 5:
                    np.testing.assert_array_equal(vb, va[:, keep], col.name)
                else:  # a cell of one value, or STA_INDEX: bytes unchanged
                    np.testing.assert_array_equal(vb, va, col.name)
        # The correlation matrix: element e of the old numbering is kept
        # when a kept row's kept channel is e, and numbered by its order.
        old = []
        for name, col in [("OI_VIS2", "CORRINDX_VIS2DATA"),
                          ("OI_VIS", "CORRINDX_VISAMP")]:
            for first in a[name].data[col]:
                old += [first + k for k in keep]
        new = {e: n + 1 for n, e in enumerate(sorted(old))}
        assert b["OI_CORR"].header["NDATA"] == len(old)
        ca, cb = a["OI_CORR"].data, b["OI_CORR"].data
        expected = [(new[i], new[j], c) for i, j, c in
                    zip(ca["IINDX"], ca["JINDX"], ca["CORR"])
                    if i in new and j in new]
        assert [tuple(r) for r in zip(cb["IINDX"], cb["JINDX"], cb["CORR"])] \
            == expected
        for name, col in [("OI_VIS2", "CORRINDX_VIS2DATA"),
                          ("OI_VIS", "CORRINDX_VISAMP")]:
            assert list(b[name].data[col]) == [
                new[first + keep[0]] for first in a[name].data[col]]
    t = tables(report)
    assert (t["OI_VIS2"]["channels"], t["OI_VIS2"]["channels_out"]) == (5, 2)
    assert t["OI_WAVELENGTH"]["rows_out"] == 2
    assert t["OI_CORR"]["rows_out"] == len(expected)
    assert "cut: --wave-min 1.9e-06 m" in str(fits.getheader(out)["HISTORY"])


def test_one_channel_has_the_shapes_a_reader_expects(tolvane, tmp_path,
                                                     source):
    # The bound is the channel's value as written (single precision).
    out, report, _ = merged(tolvane, tmp_path, source, "--wave-min", "2.0um",
                            "--wave-max", "2.0um")
    checks_clean(tolvane, out, source)
    with fits.open(out) as f:
        vis2, vis = f["OI_VIS2"], f["OI_VIS"]
        assert vis2.columns["VIS2DATA"].format == "1D"
        assert vis2.columns["FLAG"].format == "1L"
        assert vis2.columns["POLAR"].dim == "(1,2)"
        ref = vis.columns.names.index("VISREFMAP") + 1
        assert vis.columns["VISREFMAP"].format == "1L"
        assert f"TDIM{ref}" not in vis.header
        assert vis2.data["VIS2DATA"].shape == (4,)
        assert f["OI_CORR"].header["NDATA"] == 8
    assert tables(report)["OI_FLUX"]["channels_out"] == 1


def rows_by_kind(path):
    """Each data table kind's rows, its tables one after another in file
    order, column by column."""
    rows = {}
    with fits.open(path) as f:
        for h in f:
            if h.name in DATA:
                for c in h.columns.names:
                    rows.setdefault(h.name, {}).setdefault(c, []).append(
                        np.asarray(h.data[c]))
    return {k: {c: np.concatenate(v) for c, v in cols.items()}
            for k, cols in rows.items()}


def without_corr(source, path):
    """source without its OI_CORR and the references to it."""
    with fits.open(source) as f:
        hdus = [f[0].copy()]
        for h in f[1:]:
            if h.name == "OI_CORR":
                continue
            if "CORRNAME" in h.header:
                header = h.header.copy()
                del header["CORRNAME"]
                h = fits.BinTableHDU.from_columns(
                    [c for c in h.columns if not c.name.startswith("CORRINDX")],
                    header=header)
            hdus.append(h.copy())
        fits.HDUList(hdus).writeto(path)
    return path


RANGE = ("--wave-min", "1.9um", "--wave-max", "2300nm")


def test_joined_tables_take_the_shape_of_the_channels_kept(tolvane, tmp_path,
                                                          source):
    again = tmp_path / "again.fits"
    shutil.copy(source, again)
    plain, _, _ = merged(tolvane, tmp_path, source, *RANGE, str(again),
                         name="p.fits")
    for n, joining in enumerate((["--concat"], ["--concat", "--sort", "mjd"])):
        out, report, _ = merged(tolvane, tmp_path, source, *RANGE, *joining,
                                str(again), name="j%d.fits" % n)
        checks_clean(tolvane, out, source)
        with fits.open(out) as f:
            joined = [h.name for h in f if h.name in DATA and
                      h.header["NAXIS2"] == 2 * fits.getval(source, "NAXIS2",
                                                           h.name)]
        assert joined  # the tables without an OI_CORR are one
        want, got = rows_by_kind(plain), rows_by_kind(out)
        assert want.keys() == got.keys()
        for kind in want:
            for col, values in want[kind].items():
                if "--sort" in joining:  # the same rows, in another order
                    assert got[kind][col].shape == values.shape, (kind, col)
                    continue
                np.testing.assert_array_equal(got[kind][col], values,
                                              f"{kind} {col}")
        for t in (t for i in report["inputs"] for t in i["tables"]
                  if t["extname"] in ("OI_VIS2", "OI_T3", "OI_FLUX")):
            assert (t["channels"], t["channels_out"]) == (5, 2), t
            assert t["flagged"] == 0


def test_dedup_under_a_range_compares_the_channels_kept(tolvane, tmp_path,
                                                        source):
    one = without_corr(source, tmp_path / "one.fits")
    other = tmp_path / "other.fits"
    with fits.open(one) as f:
        # A channel the range drops differs: the records are still repeats.
        f["OI_VIS2"].data["VIS2DATA"][:, 0] += 0.5
        f.writeto(other)
    alone, _, _ = merged(tolvane, tmp_path, str(one), *RANGE, name="a.fits")
    out, report, _ = merged(tolvane, tmp_path, str(one), *RANGE, "--concat",
                            "--dedup", str(other), name="d.fits")
    checks_clean(tolvane, out, one)
    want, got = rows_by_kind(alone), rows_by_kind(out)
    for kind in want:
        for col, values in want[kind].items():
            np.testing.assert_array_equal(got[kind][col], values,
                                          f"{kind} {col}")
    repeats = {t["extname"]: t["repeats_dropped"]
               for t in report["inputs"][1]["tables"]
               if t["extname"] in DATA}
    assert repeats["OI_VIS2"] == fits.getval(one, "NAXIS2", "OI_VIS2")
    # An OI_CORR that --dedup makes one table of two inputs' is not cut.
    run = tolvane("merge", "-o", tmp_path / "x.fits", *RANGE, "--concat",
                  "--dedup", source, str(source))
    assert run.returncode == 2, run.stderr
    assert "which --dedup makes one with another input's" in run.stderr
    assert not (tmp_path / "x.fits").exists()


def test_an_instrument_left_without_channels_goes_with_its_data(
        tolvane, tmp_path, source, observations):
    # The second observation's instrument (revision 1) lies in 0.6 to
    # 0.9 um, the crafted one in 1.5 to 2.4 um.
    out, report, _ = merged(tolvane, tmp_path, source, "--wave-max", "1um",
                            observations[1])
    checks_clean(tolvane, out, source, observations[1])
    with fits.open(out) as f:
        assert [h.header["INSNAME"] for h in f
                if h.name == "OI_WAVELENGTH"] == ["VIS_HR"]
        assert [h.name for h in f[1:]] == ["OI_TARGET", "OI_ARRAY",
                                           "OI_WAVELENGTH", "OI_VIS",
                                           "OI_VIS2", "OI_T3"]
    crafted_input = next(i for i in report["inputs"] if i["path"] == str(source))
    assert {t["action"] for t in crafted_input["tables"]
            if t["extname"] in DATA + ("OI_CORR",)} == {"dropped"}
    # A revision-1 file loses channels as a revision-2 one does.
    out, _, _ = merged(tolvane, tmp_path, observations[0], "--wave-min",
                       "1.9um", name="r1.fits")
    checks_clean(tolvane, out, observations[0])
    with fits.open(out) as f:
        n = len(f["OI_WAVELENGTH"].data)
        assert 0 < n < 8
        for name in ("OI_VIS", "OI_VIS2", "OI_T3"):
            assert f[name].data["FLAG"].shape[1] == n


ROW_CUTS = [
    # (options, the MJDs of OI_VIS2's records kept, OI_T3's, OI_FLUX's,
    # OI_INSPOL's MJD_OBS): see crafted.py for the stations and dates.
    (["--station", "A0,B2,C1"], [59000.0, 59000.5, 59000.8], [59000.0],
     [59000.0], [58999.9, 59000.6]),
    (["--exclude-station", "D0"], [59000.0, 59000.5, 59000.8], [59000.0],
     [59000.0], [58999.9, 59000.6]),
    # OI_INSPOL describes the instrument for every baseline: station cuts
    # leave it alone.
    (["--exclude-station", "A0"], [59000.8, 59001.1], [59000.5], [59000.5],
     [58999.9, 59000.6]),
    (["--baseline", "A0-B2,C1-B2"], [59000.0, 59000.8], [], [59000.0, 59000.5],
     [58999.9, 59000.6]),
    (["--baseline", "A0-B2,B2-C1,A0-C1"], [59000.0, 59000.5, 59000.8],
     [59000.0], [59000.0, 59000.5], [58999.9, 59000.6]),
    (["--exclude-baseline", "C1-B2"], [59000.0, 59000.5, 59001.1], [],
     [59000.0, 59000.5], [58999.9, 59000.6]),
    # At Paranal 59000.5 (12:00 UT) is 07:18 local: still the night that
    # began on the 30th.
    (["--night", "2020-05-30"], [59000.0, 59000.5], [59000.0, 59000.5],
     [59000.0, 59000.5], [58999.9, 59000.6]),
    # The second OI_INSPOL interval reaches into the night of the 31st.
    (["--exclude-night", "2020-05-30"], [59000.8, 59001.1], [], [],
     [59000.6]),
    (["--exclude-target", "Cal"], [59000.0, 59000.5, 59001.1],
     [59000.0, 59000.5], [59000.0, 59000.5], [58999.9, 59000.6]),
    # The row with a NaN UCOORD fails; the OI_T3 longest is |1 + 2|.
    (["--where", "BASELINE > 10"], [59000.0, 59000.5], [59000.0],
     [59000.0, 59000.5], [58999.9, 59000.6]),
    (["--where", "SEEING < 1"], [59000.0, 59000.5], [59000.0, 59000.5],
     [59000.0, 59000.5], [58999.9, 59000.6]),
    (["--where", "INT_TIME >= 2", "--where", "INT_TIME != 3"],
     [59000.5, 59001.1], [], [], [58999.9, 59000.6]),
]


@pytest.mark.parametrize("args,vis2,t3,flux,inspol", ROW_CUTS,
                         ids=[" ".join(c[0]) for c in ROW_CUTS])
def test_row_cuts_on_every_table_kind(tolvane, tmp_path, source, args, vis2,
                                      t3, flux, inspol):
    out, report, _ = merged(tolvane, tmp_path, source, *args)
    checks_clean(tolvane, out, source)
    with fits.open(out) as f:
        def mjds(name, column="MJD"):
            return [float(m) for m in f[name].data[column]] \
                if name in f else []
        assert mjds("OI_VIS2") == vis2
        assert mjds("OI_VIS") == vis2  # the same baselines and dates
        assert mjds("OI_T3") == t3
        assert mjds("OI_FLUX") == flux
        assert mjds("OI_INSPOL", "MJD_OBS") == inspol
    t = tables(report)
    assert t["OI_VIS2"]["rows_out"] == len(vis2)


@pytest.mark.parametrize("args,inspol", [
    (["--exclude-insname", "INS2"], [58999.9]),
    # Under a range, a row of an instrument whose channels are unknown goes.
    (["--wave-min", "1.9um"], [58999.9]),
    (["--exclude-target", "Nobody"], [58999.9, 59000.6]),
])
def test_inspol_rows_go_by_the_instrument_they_name(tolvane, tmp_path, source,
                                                    args, inspol):
    with fits.open(source) as f:
        f["OI_INSPOL"].data["INSNAME"][1] = "INS2"
        f.writeto(tmp_path / "two.fits")
    two = tmp_path / "two.fits"
    out, report, _ = merged(tolvane, tmp_path, str(two), *args)
    checks_clean(tolvane, out, two)
    with fits.open(out) as f:
        assert list(f["OI_INSPOL"].data["MJD_OBS"]) == inspol
        assert list(f["OI_INSPOL"].data["INSNAME"]) == \
            ["INS", "INS2"][:len(inspol)]
        assert len(f["OI_VIS2"].data) == 4  # the instrument's data stay


def test_exclude_insname_drops_the_tables_of_that_instrument(
        tolvane, tmp_path, source, observations):
    out, report, _ = merged(tolvane, tmp_path, source, "--exclude-insname",
                            "VIS_HR", observations[1])
    checks_clean(tolvane, out, source, observations[1])
    with fits.open(out) as f:
        assert {h.header["INSNAME"] for h in f if h.name in
                ("OI_WAVELENGTH", "OI_VIS", "OI_VIS2", "OI_T3", "OI_FLUX")} \
            == {"INS"}
    other = next(i for i in report["inputs"]
                 if i["path"] == str(observations[1]))
    assert {t["action"] for t in other["tables"]
            if t["extname"] in DATA} == {"dropped"}


def test_nights_without_an_array_position_are_ut(tolvane, tmp_path):
    source = crafted.build(tmp_path / "ut.fits", position=(0.0, 0.0, 0.0))
    out, report, _ = merged(tolvane, tmp_path, source, "--night",
                            "2020-05-30")
    with fits.open(out) as f:
        assert list(f["OI_VIS2"].data["MJD"]) == [59000.0]
    assert report["cuts"]["nights"] == ["2020-05-30"]
    _, everything, _ = merged(tolvane, tmp_path, source, "--exclude-night",
                              "1999-01-01", name="all.fits")
    assert everything["cuts"]["nights"] == ["2020-05-30", "2020-05-31"]


def test_where_flags_channels_and_drop_flagged_drops_records(
        tolvane, tmp_path, source):
    # VIS2ERR is 0.01, 0.2, 0.02, 0.3, 0.03 on every row: channels 1 and 3
    # fail. FLUXERR 1, 5, 1, 5, 1 of FLUXDATA 10: SNR 2 fails on the same.
    out, report, run = merged(tolvane, tmp_path, source, "--where",
                              "VIS2ERR < 0.1", "--where", "SNR > 3")
    checks_clean(tolvane, out, source)
    with fits.open(source) as a, fits.open(out) as b:
        for name in ("OI_VIS2", "OI_VIS", "OI_FLUX"):
            np.testing.assert_array_equal(
                b[name].data["FLAG"],
                np.tile([False, True, False, True, False], (len(b[name].data), 1)))
        # Values are never erased.
        np.testing.assert_array_equal(b["OI_VIS2"].data["VIS2DATA"],
                                      a["OI_VIS2"].data["VIS2DATA"])
        assert not b["OI_T3"].data["FLAG"].any()
    t = tables(report)
    assert t["OI_VIS2"]["flagged"] == 4 * 2
    # The table that lacks the column is left alone, with one note each.
    notes = [l for l in run.stderr.splitlines() if "VIS2ERR < 0.1" in l]
    assert len(notes) == 4 and all(": note: HDU " in l for l in notes)
    # Only the kept channels count for --drop-flagged: 2.0 to 2.4 um with
    # SNR > 3 flags two of three; with the range 1.9 to 2.3 um only 2.2 um
    # fails of the kept 2.0 and 2.2, so no record goes.
    _, kept, _ = merged(tolvane, tmp_path, source, "--where", "VIS2ERR < 0.1",
                        "--wave-min", "1.9um", "--wave-max", "2.3um",
                        "--drop-flagged", name="d1.fits")
    assert tables(kept)["OI_VIS2"]["rows_out"] == 4
    _, dropped, _ = merged(tolvane, tmp_path, source, "--where",
                           "VIS2ERR < 0.1", "--wave-min", "2.1um",
                           "--wave-max", "2.3um", "--drop-flagged",
                           "--where", "INT_TIME < 100", name="d2.fits")
    t = tables(dropped)
    assert t["OI_VIS2"]["action"] == "dropped"
    assert t["OI_FLUX"]["rows_out"] == 2  # FLUXERR has no VIS2ERR


ERRORS = [
    (["--wave-min", "3um", "--wave-max", "2um"], "--wave-min"),
    (["--wave-min", "2 parsecs"], "--wave-min"),
    (["--where", "VIS2ERR <"], "--where 'VIS2ERR <'"),
    (["--where", "VIS2EER < 1"], "close: VIS2ERR"),
    (["--baseline", "A0"], "--baseline: 'A0'"),
    (["--night", "2020-02-30"], "--night: '2020-02-30'"),
    (["--station", "ZZ"], "keeps no data of any input"),
    (["--wave-min", "5um"], "keeps no data of any input"),
]


@pytest.mark.parametrize("args,said", ERRORS, ids=[e[1] for e in ERRORS])
def test_mistakes_end_with_status_2_and_write_nothing(tolvane, tmp_path,
                                                      source, args, said):
    out = tmp_path / "x.fits"
    run = tolvane("merge", "-o", out, *args, source)
    assert run.returncode == 2, run.stderr
    lines = [l for l in run.stderr.splitlines()
             if l.startswith("tolvane") and "warning" not in l]
    assert said in lines[0] and lines[0].startswith("tolvane")
    assert not out.exists()
    assert list(tmp_path.iterdir()) == [source]


def test_a_name_no_input_has_is_a_warning_and_core_refuses_the_cuts(
        tolvane, tmp_path, source):
    out = tmp_path / "o.fits"
    run = tolvane("merge", "-o", out, "--exclude-station", "Z9", source)
    assert run.returncode == 0
    assert run.stderr.splitlines() == [
        f"tolvane: {out}: warning: no input's OI_ARRAY has a station 'Z9'"]
    core = tolvane("merge", "--core", "-o", tmp_path / "c.fits",
                   "--where", "SNR > 3", source)
    assert core.returncode == 2 and "not of --core" in core.stderr


def corpus_files(tolvane):
    files = sorted(p for p in CORPUS.glob("*/*") if p.suffix in
                   (".fits", ".oifits"))
    return files


def cuts_for(path):
    """The cuts a real file is merged under: a middle band, one channel,
    the stations and night of its first record, and conditions on values."""
    with fits.open(path) as f:
        waves = [float(w) for h in f if h.name == "OI_WAVELENGTH"
                 for w in h.data["EFF_WAVE"]]
        arrays = {(h.header.get("ARRNAME"), int(i)): s.strip()
                  for h in f if h.name == "OI_ARRAY"
                  for i, s in zip(h.data["STA_INDEX"], h.data["STA_NAME"])}
        first = next((h for h in f if h.name in ("OI_VIS2", "OI_VIS")
                      and len(h.data)), None)
        names = [] if first is None else [
            arrays.get((first.header.get("ARRNAME"), int(i)))
            for i in first.data["STA_INDEX"][0]]
    cuts = [["--where", "SNR > 3"], ["--where", "BASELINE > 20",
                                     "--drop-flagged"]]
    if waves:
        waves.sort()
        lo, hi = waves[len(waves) // 4], waves[3 * len(waves) // 4]
        cuts += [["--wave-min", repr(lo), "--wave-max", repr(hi)],
                 ["--wave-min", repr(waves[len(waves) // 2]),
                  "--wave-max", repr(waves[len(waves) // 2])]]
    if names and all(names):
        cuts += [["--baseline", "-".join(names)],
                 ["--exclude-station", names[0]]]
    return cuts


@needs_corpus
def test_corpus_under_every_cut_checks_clean(tolvane, tmp_path):
    tried = 0
    for path in corpus_files(tolvane):
        plain = tmp_path / "plain.fits"
        if tolvane("merge", "-q", "-f", "-o", plain, path).returncode != 0:
            continue  # not a file the merge takes at all
        base = error_rules(tolvane, path) | error_rules(tolvane, plain)
        verify = fitsverify_counts(plain)
        for cut in cuts_for(path):
            out = tmp_path / "cut.fits"
            run = tolvane("merge", "-q", "-f", "-o", out, *cut, path)
            if run.returncode == 2 and "keeps no data" in run.stderr:
                continue
            assert run.returncode == 0, (path, cut, run.stderr)
            tried += 1
            assert error_rules(tolvane, out) <= base, (path, cut)
            got = fitsverify_counts(out)
            assert got[0] <= verify[0] and got[1] <= verify[1], (path, cut)
            with fits.open(out) as f:
                for h in f[1:]:
                    h.data  # every table reads
                read_back(out)
                if cut[0] == "--wave-min":
                    lo, hi = np.float32(cut[1]), np.float32(cut[3])
                    for h in f:
                        if h.name == "OI_WAVELENGTH":
                            w = h.data["EFF_WAVE"].astype(np.float32)
                            assert ((w >= lo) & (w <= hi)).all(), (path, cut)
    assert tried > 40


def wide_vis2(path, tmp_path, nw=1031):
    """The crafted target and array with an instrument of nw channels, more
    than the channels tested in one pass and an odd number of them, and an
    OI_VIS2 of values that meet every comparison's edges: NaN, zero, a
    negative error, a value equal to the bound, a row that fails whole."""
    rng = np.random.default_rng(7)
    n = 5
    data = rng.uniform(-1, 12, (n, nw))
    data[:, ::97] = 5.0
    data[1, ::13] = np.nan
    data[4, :] = np.nan
    err = rng.uniform(0.5, 2, (n, nw))
    err[2, ::11] = 0.0
    err[3, ::7] = -1.0
    weight = rng.uniform(0, 1, (n, nw)).astype(np.float32)
    weight[0, ::5] = np.nan
    flag = rng.uniform(0, 1, (n, nw)) < 0.1
    with fits.open(crafted.build(tmp_path / "base.fits")) as base:
        keep = [base[0].copy(), base["OI_TARGET"].copy(),
                base["OI_ARRAY"].copy()]
    wave = crafted._table("OI_WAVELENGTH", [
        fits.Column("EFF_WAVE", "E", array=np.linspace(1.5e-6, 2.5e-6, nw)),
        fits.Column("EFF_BAND", "E", array=[1e-9] * nw),
    ], [("OI_REVN", 2), ("INSNAME", "INS")])
    vis2 = crafted._table("OI_VIS2", [
        fits.Column("TARGET_ID", "I", array=[1] * n),
        fits.Column("TIME", "D", array=[0] * n),
        fits.Column("MJD", "D", array=[59000.0] * n),
        fits.Column("INT_TIME", "D", array=[1.0] * n),
        fits.Column("VIS2DATA", f"{nw}D", array=data),
        fits.Column("VIS2ERR", f"{nw}D", array=err),
        fits.Column("UCOORD", "D", array=[30.0] * n),
        fits.Column("VCOORD", "D", array=[40.0] * n),
        fits.Column("STA_INDEX", "2I", array=[[1, 2]] * n),
        fits.Column("FLAG", f"{nw}L", array=flag),
        fits.Column("WEIGHT", f"{nw}E", array=weight),
    ], crafted._data_keys(corr=False))
    fits.HDUList(keep + [wave, vis2]).writeto(path)
    with np.errstate(divide="ignore", invalid="ignore"):
        values = {"VIS2DATA": data, "WEIGHT": weight.astype(float),
                  "SNR": np.abs(data) / err}
    return flag, values


HOLDS = {"<": np.less, "<=": np.less_equal, ">": np.greater,
         ">=": np.greater_equal, "==": np.equal,
         "!=": lambda x, v: (x == x) & (x != v)}
WIDE_CUTS = [("VIS2DATA", op, 5.0) for op in HOLDS] + [
    ("SNR", ">", 5.0), ("SNR", "<=", 3.0), ("WEIGHT", ">=", 0.5),
    ("WEIGHT", "!=", 0.25)]


@pytest.mark.parametrize("name,op,bound", WIDE_CUTS,
                         ids=["%s %s" % c[:2] for c in WIDE_CUTS])
def test_where_on_many_channels_flags_each_that_fails(tolvane, tmp_path,
                                                      name, op, bound):
    source = tmp_path / "wide.fits"
    flag, values = wide_vis2(source, tmp_path)
    with np.errstate(invalid="ignore"):
        fails = ~HOLDS[op](values[name], bound)
    expected = flag | fails
    out, report, _ = merged(tolvane, tmp_path, source, "--where",
                            "%s %s %r" % (name, op, bound), "--drop-flagged")
    kept = ~expected.all(axis=1)
    with fits.open(out) as b:
        np.testing.assert_array_equal(b["OI_VIS2"].data["FLAG"],
                                      expected[kept])
    t = tables(report)["OI_VIS2"]
    assert t["rows_out"] == kept.sum()
    assert t["flagged"] == (fails & ~flag)[kept].sum()
