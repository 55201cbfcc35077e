"""tolvane dump: the long table of the inputs' measurements in its three
formats, read back to the very doubles the files hold, its selection, and
what it says when it cannot."""
import csv
import io
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
fits = pytest.importorskip("astropy.io.fits")

CORPUS = Path(os.environ.get("TOLVANE_CORPUS", "/work/shared/corpus"))
GRAVITY = CORPUS / "oitools" / \
    "GRAVI.2016-06-23T03:10:17.458_singlesciviscalibrated.fits"

VIS2_COLUMNS = [
    "target", "insname", "arrname", "extver", "mjd", "int_time", "stations",
    "ucoord", "vcoord", "eff_wave", "eff_band", "baseline",
    "spatial_frequency", "vis2data", "vis2err", "flag"]


@pytest.fixture
def dump_available(tolvane, observations):
    """Skips when this tolvane was built without the Python modules."""
    run = tolvane("dump", "--kind", "OI_VIS2", observations[0])
    if run.returncode != 0 and "without its Python modules" in run.stderr:
        pytest.skip("built without the Python modules")
    assert run.returncode == 0, run.stderr


def parsed(text, form):
    """{kind: {column: [cells as text or JSON values]}} of a dump."""
    if form == "json":
        return json.loads(text)
    tables, kind, names = {}, None, None
    for row in csv.reader(io.StringIO(text),
                          delimiter="\t" if form == "tsv" else ","):
        if len(row) == 1 and row[0].startswith("# "):
            kind, names = row[0][2:], None
        elif names is None:
            names = row
            tables[kind] = {n: [] for n in names}
        else:
            for name, cell in zip(names, row):
                tables[kind][name].append(cell)
    return tables


def astropy_cells(paths, extname, column):
    """Every cell of a column of every table of a kind, in the dump's
    order: the files in turn, each one's tables, records and channels."""
    cells = []
    for path in paths:
        with fits.open(str(path)) as hdus:
            for hdu in hdus[1:]:
                if hdu.header.get("EXTNAME") == extname:
                    cells.extend(np.asarray(hdu.data[column]).reshape(-1))
    return cells


@pytest.mark.parametrize("form", ["tsv", "csv", "json"])
def test_formats_read_back_the_files_doubles(form, tolvane, observations,
                                             dump_available):
    run = tolvane("dump", "--kind", "OI_VIS2", "--format", form,
                  *observations)
    assert (run.returncode, run.stderr) == (0, ""), run.stderr
    if form != "json":
        assert not run.stdout.startswith("#")
    (kind, table), = parsed(run.stdout, form).items()
    assert list(table) == VIS2_COLUMNS
    assert kind in ("OI_VIS2", None)
    expected = astropy_cells(observations, "OI_VIS2", "VIS2DATA")
    got = [float(v) for v in table["vis2data"]]
    # Full precision: every value reads back as the same double.
    assert got == [float(v) for v in expected] and len(got) > 500
    waves = [float(v) for v in table["eff_wave"]]
    frequency = [float(v) for v in table["spatial_frequency"]]
    baseline = [float(v) for v in table["baseline"]]
    assert np.allclose(frequency, np.array(baseline) / np.array(waves),
                       rtol=1e-12)
    assert set(table["target"]) == {"HD 100546", "HD 101531"}
    assert all(re.fullmatch(r"[A-Z]+\d*-[A-Z]+\d*", s)
               for s in table["stations"])


def test_every_kind_in_turn(tolvane, observations, dump_available):
    run = tolvane("dump", *observations)
    assert run.returncode == 0, run.stderr
    kinds = [line[2:] for line in run.stdout.splitlines()
             if line.startswith("# ")]
    assert kinds == [k for k in ("OI_VIS", "OI_VIS2", "OI_T3", "OI_FLUX")
                     if astropy_cells(observations, k, "MJD")]
    tables = parsed(run.stdout, "tsv")
    assert "u1coord" in tables["OI_T3"] and "ucoord" not in tables["OI_T3"]
    document = json.loads(tolvane("dump", "--format", "json",
                                  *observations).stdout)
    assert list(document) == kinds
    assert document["OI_VIS2"]["vis2data"] == [
        float(v) for v in tables["OI_VIS2"]["vis2data"]]


def test_selection(tolvane, observations, dump_available):
    def rows(*options):
        run = tolvane("dump", "--kind", "OI_VIS2", "--format", "json",
                      *options, *observations)
        assert run.returncode == 0, run.stderr
        return json.loads(run.stdout)["OI_VIS2"]

    every = rows()
    one = rows("--target", "HD 101531")
    assert set(one["target"]) == {"HD 101531"}
    assert len(one["mjd"]) == every["target"].count("HD 101531")
    middle = sorted(set(every["mjd"]))[len(set(every["mjd"])) // 2]
    late = rows("--mjd-min", repr(middle))
    assert late["mjd"] and min(late["mjd"]) >= middle
    assert len(late["mjd"]) == sum(m >= middle for m in every["mjd"])
    early = rows("--mjd-max", repr(middle))
    assert len(early["mjd"]) + len(late["mjd"]) == len(every["mjd"]) + \
        every["mjd"].count(middle)
    insname = every["insname"][0]
    assert set(rows("--insname", insname)["insname"]) == {insname}
    assert rows("--target", "nobody")["mjd"] == []


@pytest.mark.skipif(not GRAVITY.is_file(), reason="no corpus file")
def test_a_revision_2_file_with_its_flux(tolvane, dump_available):
    run = tolvane("dump", "--kind", "OI_FLUX", "--format", "csv", GRAVITY)
    assert (run.returncode, run.stderr) == (0, ""), run.stderr
    (_, table), = parsed(run.stdout, "csv").items()
    # This file names its flux column FLUX.
    assert [float(v) for v in table["fluxdata"]] == [
        float(v) for v in astropy_cells([GRAVITY], "OI_FLUX", "FLUX")]
    assert "ucoord" not in table and set(table["stations"]) <= {
        "A0", "B2", "C1", "D0"}


def test_inputs_that_cannot_be_read(tolvane, tmp_path, observations,
                                    dump_available):
    bad = tmp_path / "bad.fits"
    bad.write_text("not FITS\n" * 400)
    for path, why in ((bad, "does not look like a FITS file"),
                      (tmp_path / "missing.fits", "No such file")):
        run = tolvane("dump", observations[0], path)
        assert run.returncode == 1
        assert run.stdout == ""
        assert run.stderr.startswith("tolvane: %s: " % path)
        assert why in run.stderr and 1 <= run.stderr.count("\n") <= 2


@pytest.mark.parametrize("args, message", [
    ([], "no input files given"),
    (["--kind", "OI_ARRAY", "x.fits"], "--kind: 'OI_ARRAY' is none of"),
    (["--format", "xml", "x.fits"], "--format: 'xml' is none of"),
    (["--mjd-min", "soon", "x.fits"], "--mjd-min: 'soon' is not a number"),
    (["--mjd-min", "5", "--mjd-max", "4", "x.fits"], "--mjd-min is after"),
    (["--colour", "x.fits"], "unknown option '--colour'"),
])
def test_usage_mistakes(args, message, tolvane, tmp_path):
    run = tolvane("dump", *args, cwd=tmp_path)
    assert run.returncode == 2
    assert message in run.stderr and "usage: tolvane dump" in run.stderr
    assert run.stdout == ""
    # The module refuses them alone too, where the build has it.
    folder = os.environ.get("TOLVANE_PYTHON_MODULES")
    if folder:
        alone = subprocess.run(
            [sys.executable, "-m", "oifile.dump"] + args, cwd=tmp_path,
            env=dict(os.environ, PYTHONPATH=folder), capture_output=True,
            text=True)
        assert alone.returncode == 2, alone.stderr
        assert message in alone.stderr or "--colour" in args, alone.stderr
        assert alone.stdout == ""


def test_help_and_man_page(tolvane, man_page):
    run = tolvane("dump", "--help")
    assert run.returncode == 0 and run.stderr == ""
    assert run.stdout.splitlines()[0] == \
        "usage: tolvane dump [options] IN1 [IN2 ...]"
    assert "dump IN..." in tolvane("--help").stdout
    for option in set(re.findall(r"--[a-z][a-z-]+", run.stdout)):
        assert option.replace("-", r"\-") in man_page, option
    assert ".SS dump" in man_page and ".B tolvane dump" in man_page
