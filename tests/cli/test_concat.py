"""tolvane merge --concat, --dedup and --sort mjd on real files: every input
record found once in OUT with its references valid, a doubled merge equal
to a single one, and OUT as clean to fitsverify and `tolvane check` as the
plain merge's."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

fits = pytest.importorskip("astropy.io.fits")
np = pytest.importorskip("numpy")
from conftest import read_back  # noqa: E402

CORPUS = Path(os.environ.get("TOLVANE_CORPUS", "/work/shared/corpus"))
needs_corpus = pytest.mark.skipif(not (CORPUS / "MANIFEST.md").exists(),
                                  reason="no corpus folder")

DATA = ("OI_VIS", "OI_VIS2", "OI_T3", "OI_FLUX", "OI_INSPOL")
# The cells the merge rewrites; every other cell goes across as it was.
REFERENCES = {"TARGET_ID", "STA_INDEX", "INSNAME"}


def groups():
    """The OIFITS files of each corpus folder, as groups to merge."""
    if not (CORPUS / "MANIFEST.md").exists():
        return []
    found = []
    for folder in sorted(p for p in CORPUS.iterdir() if p.is_dir()):
        files = sorted(p for p in folder.iterdir()
                       if p.suffix in (".fits", ".oifits"))
        found.append(pytest.param(files, id=folder.name))
    return found


def mergeable(tolvane, files, tmp_path):
    """The files the plain merge takes one by one."""
    kept = []
    for f in files:
        if tolvane("merge", "-q", "-f", "-o", tmp_path / "one.fits",
                   f).returncode == 0:
            kept.append(f)
    return kept


def extensions(path):
    """Each extension's header and data, but for when the checksums were
    written: the comments of CHECKSUM and DATASUM give it to the second,
    and CHECKSUM's value covers those comments."""
    def card(c):
        if c.keyword == "CHECKSUM":
            return c.keyword
        return (c.keyword, c.value) if c.keyword == "DATASUM" else c.image
    with fits.open(path) as f:
        return [([card(c) for c in h.header.cards],
                 bytes(h.data) if h.data is not None else b"")
                for h in f[1:]]


def rule_ids(tolvane, path):
    run = tolvane("check", path)
    return {line.split("[", 1)[1].split("]", 1)[0]
            for line in run.stdout.splitlines() if " error [" in line}


def fitsverify_errors(path):
    if shutil.which("fitsverify") is None:
        return 0
    run = subprocess.run(["fitsverify", "-q", str(path)], capture_output=True,
                         text=True)
    if "verification OK" in run.stdout:
        return 0
    return int(run.stdout.rsplit(" and ", 1)[1].split()[0])


def same_cells(a, b):
    if a.dtype.kind in "fc":
        return np.array_equal(a, b, equal_nan=True)
    if a.dtype == object:  # variable-length arrays
        return len(a) == len(b) and all(
            np.array_equal(x, y, equal_nan=x.dtype.kind in "fc")
            for x, y in zip(a, b))
    return np.array_equal(a, b)


def check_records(report, out):
    """Every input data record is in OUT where the report says, every cell
    as it was but the references, which name the target they named."""
    with fits.open(out) as merged:
        out_targets = {row["TARGET_ID"]: row["TARGET"].strip()
                       for row in merged["OI_TARGET"].data}
        for entry in report["inputs"]:
            ids = {t["target_id"]: t["output_id"] for t in entry["targets"]}
            instruments = {i["name"]: i["output_name"]
                           for i in entry["instruments"]}
            with fits.open(entry["path"]) as source:
                for table in entry["tables"]:
                    if table["extname"] not in DATA:
                        continue
                    first, last = table["output_rows"]
                    assert last - first + 1 == table["rows"]
                    there = merged[table["output_hdu"] - 1].data
                    here = source[table["hdu"] - 1].data
                    insname = source[table["hdu"] - 1].header.get("INSNAME")
                    if insname is not None:
                        assert merged[table["output_hdu"] - 1].header[
                            "INSNAME"] == instruments.get(insname.strip(),
                                                          insname)
                    for name in here.columns.names:
                        if name in REFERENCES:
                            continue
                        assert same_cells(here[name],
                                          there[name][first - 1:last]), (
                            entry["path"], table["hdu"], name)
                    if "TARGET_ID" in here.columns.names:
                        mapped = [ids.get(int(i), int(i))
                                  for i in here["TARGET_ID"]]
                        assert list(there["TARGET_ID"][first - 1:last]) == \
                            mapped
                        assert all(int(i) in out_targets for i in mapped
                                   if int(i) in ids.values())


@needs_corpus
@pytest.mark.parametrize("files", groups())
def test_corpus_groups_join_and_deduplicate(tolvane, files, tmp_path):
    files = mergeable(tolvane, files, tmp_path)
    if not files:
        pytest.skip("no file of this folder merges")
    plain, joined, twice = (tmp_path / n for n in
                            ("plain.fits", "joined.fits", "twice.fits"))
    report = tmp_path / "joined.json"
    assert tolvane("merge", "-q", "-o", plain, *files).returncode == 0
    run = tolvane("merge", "-q", "--concat", "--report", report, "-o",
                  joined, *files)
    assert run.returncode == 0, run.stderr
    data = json.loads(report.read_text())
    check_records(data, joined)
    with fits.open(plain) as p, fits.open(joined) as j:
        records = lambda f: sum(len(h.data) for h in f if h.name in DATA)
        tables = lambda f: sum(h.name in DATA for h in f)
        assert records(j) == records(p)
        assert tables(j) <= tables(p)
        assert len(data["data_tables"]) == tables(j)
    assert fitsverify_errors(joined) == fitsverify_errors(plain)
    assert rule_ids(tolvane, joined) <= rule_ids(tolvane, plain)
    # The group merged with itself, without its repeats, is the group
    # without its own (files of one folder repeat one another's records and
    # correlations).
    once = tmp_path / "once.fits"
    assert tolvane("merge", "-q", "--concat", "--dedup", "-o", once,
                   *files).returncode == 0
    run = tolvane("merge", "-q", "--concat", "--dedup", "-o", twice,
                  *files, *files)
    assert run.returncode == 0, run.stderr
    assert extensions(twice) == extensions(once)
    read_back(once)
    assert fitsverify_errors(once) == fitsverify_errors(plain)
    # In order of date, every table's rows.
    ordered = tmp_path / "ordered.fits"
    assert tolvane("merge", "-q", "--concat", "--sort", "mjd", "-o", ordered,
                   *files).returncode == 0
    with fits.open(ordered) as f:
        for h in f:
            column = "MJD_OBS" if h.name == "OI_INSPOL" else "MJD"
            if h.name in DATA and column in h.columns.names:
                mjd = h.data[column]
                assert np.all(np.diff(mjd[~np.isnan(mjd)]) >= 0), h.name


def test_options_are_the_default_merges_and_said(tolvane, observations,
                                                 tmp_path, man_page):
    out = tmp_path / "m.fits"
    for bad, said in ((["--core", "--concat"], "--core"),
                      (["--core", "--dedup"], "--core"),
                      (["--sort", "time"], "'time'")):
        run = tolvane("merge", *bad, "-o", out, *observations)
        assert run.returncode == 2 and said in run.stderr, bad
        assert not out.exists()
    run = tolvane("merge", "-v", "--concat", "--dedup", "-o", out,
                  *observations, *observations)
    assert run.returncode == 0, run.stderr
    assert "repeated records dropped" in run.stdout
    with fits.open(out) as f:
        assert "--concat --dedup" in str(f[0].header["HISTORY"])
    help_text = tolvane("merge", "--help").stdout
    for option in ("--concat", "--dedup", "--sort"):
        assert option in help_text and option.replace("-", r"\-") in man_page
