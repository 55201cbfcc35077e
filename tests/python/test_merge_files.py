"""oifile.merge_files: the lossless merge of files from Python."""
import pytest
from astropy.io import fits

import oifile
from conftest import CORPUS


def test_merges_nights_and_reports(nights, tmp_path):
    out = tmp_path / "merged.fits"
    report = oifile.merge_files(nights, out)
    assert report["report_version"] == 1
    assert [i["path"] for i in report["inputs"]] == [str(p) for p in nights]
    with fits.open(out) as merged:
        names = [h.name for h in merged[1:]]
        assert names.count("OI_TARGET") == 1
        assert report["output_tables"] == {n: names.count(n) for n in set(names)}
        # The nights' two arrays are kept, and every data table names one.
        arrays = {h.header["ARRNAME"] for h in merged if h.name == "OI_ARRAY"}
        assert len(arrays) == 2
        for h in merged:
            if h.name in ("OI_VIS", "OI_VIS2", "OI_T3"):
                assert h.header["ARRNAME"] in arrays
        targets = [t.strip() for t in merged["OI_TARGET"].data["TARGET"]]
    assert targets == ["HD 100546", "HD 101531"]
    mapped = {(t["name"], t["output_id"]) for i in report["inputs"]
              for t in i["targets"]}
    assert mapped == {("HD 100546", 1), ("HD 101531", 2)}


def test_selection_keywords(nights, tmp_path):
    out = tmp_path / "star.fits"
    report = oifile.merge_files(nights, out, targets="HD 101531",
                                mjd_min=0.0)
    with fits.open(out) as merged:
        assert list(merged["OI_TARGET"].data["TARGET"]) == ["HD 101531"]
        for h in merged:
            if h.name in ("OI_VIS", "OI_VIS2", "OI_T3"):
                assert set(h.data["TARGET_ID"]) == {1}
    kept = sum(t["rows_out"] for i in report["inputs"] for t in i["tables"]
               if t["extname"] == "OI_VIS2")
    assert 0 < kept < sum(t["rows"] for i in report["inputs"]
                          for t in i["tables"] if t["extname"] == "OI_VIS2")


@pytest.mark.parametrize("case, error", [
    ("missing", FileNotFoundError),
    ("exists", FileExistsError),
    ("not-oifits", oifile.FitsError),
])
def test_failures_leave_nothing(nights, tmp_path, case, error):
    out = tmp_path / "merged.fits"
    inputs = list(nights)
    if case == "missing":
        inputs.append(tmp_path / "missing.fits")
    elif case == "exists":
        out.write_text("old")
    else:
        bad = tmp_path / "bad.fits"
        fits.PrimaryHDU().writeto(bad)
        inputs.append(bad)
    with pytest.raises(error):
        oifile.merge_files(inputs, out)
    assert (out.read_text() == "old") if case == "exists" else not out.exists()
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


@pytest.mark.skipif(not (CORPUS / "MANIFEST.md").exists(),
                    reason="no corpus folder")
def test_oifits2_file_keeps_its_tables(tmp_path):
    source = CORPUS / "oitools" / "TEST_CreateOIFileV2.fits"
    out = tmp_path / "merged.fits"
    report = oifile.merge_files([source, source], out)
    with fits.open(out) as merged:
        kinds = [h.name for h in merged[1:]]
    for kind in ("OI_FLUX", "OI_CORR", "OI_INSPOL"):
        assert kinds.count(kind) == 2, kind
    corr = report["inputs"][1]["correlations"][0]
    assert corr["output_name"] == corr["name"] + "_2"


def test_concat_dedup_and_sort(nights, tmp_path):
    joined, twice = tmp_path / "joined.fits", tmp_path / "twice.fits"
    report = oifile.merge_files(nights, joined, concat=True, sort="mjd")
    again = oifile.merge_files(list(nights) * 2, twice, concat=True,
                               dedup=True, sort="mjd")
    data = ("OI_VIS", "OI_VIS2", "OI_T3")
    with fits.open(joined) as a, fits.open(twice) as b:
        assert [bytes(h.data) for h in a[1:]] == [bytes(h.data) for h in b[1:]]
        rows = sum(len(h.data) for h in a if h.name in data)
    assert rows == sum(t["rows"] for i in report["inputs"]
                       for t in i["tables"] if t["extname"] in data)
    assert len(report["data_tables"]) == sum(h in data for h in names(joined))
    assert sum(t["repeats_dropped"] for t in again["data_tables"]) == rows
    with pytest.raises(ValueError):
        oifile.merge_files(nights, tmp_path / "x.fits", sort="time")
    assert not (tmp_path / "x.fits").exists()


def names(path):
    with fits.open(path) as f:
        return [h.name for h in f[1:]]
