"""The lossless merge, judged by astropy and fitsverify on real files.

Each corpus file alone, and groups of them (one instrument over several
nights, different instruments, both revisions, a file with itself), are
merged by `tolvane merge --report`; then every HDU of every input must be in
the output at the place the report gives, with every keyword and cell as it
was but the references the merge maps, every reference of the output must
resolve where the input's did, and fitsverify must find no error in the
output that it did not find in an input.
"""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

from corpus import corpus_dir, corpus_manifest

fits = pytest.importorskip("astropy.io.fits")

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning",
                                        "ignore::RuntimeWarning")

SOURCE = Path(os.environ.get("TOLVANE_SOURCE_DIR", Path(__file__).parents[2]))
TOLVANE = os.environ.get("TOLVANE")

# Keywords the merge may rewrite, and those that follow from rewriting.
MAPPED_KEYS = {"INSNAME", "ARRNAME", "CORRNAME", "EXTVER", "OI_REVN",
               "CHECKSUM", "DATASUM", "NAXIS2", "THEAP"}
REFERRING = ("OI_VIS", "OI_VIS2", "OI_T3", "OI_FLUX", "OI_INSPOL")


# Corpus files that hold an OI_TARGET table, any revision.
FILES = [row["file"] for row in corpus_manifest() if "TGT" in row["hdus"]]
GROUPS = {
    "one-instrument-nights": ["regislachaume-oifits/gravity-1.fits",
                              "regislachaume-oifits/gravity-2.fits"],
    "gravity-pipelines": [
        "oitools/GRAVI.2016-06-23T03:10:17.458_singlesciviscalibrated.fits",
        "oitools/GRAVITY.2016-01-09T05-37-06_singlesci_calibrated.fits"],
    "instruments": ["regislachaume-oifits/vlti-amber-oifits.fits",
                    "regislachaume-oifits/vlti-pionier-oifits.fits",
                    "regislachaume-oifits/chara-mirc-oifits.fits",
                    "regislachaume-oifits/npoi-classic-oifits.fits"],
    "revisions": ["regislachaume-oifits/convert-v1.fits",
                  "regislachaume-oifits/convert-v2.fits",
                  "OITOOLS.jl/AlphaCenA.oifits", "OITOOLS.jl/AlphaCenB.oifits"],
    "corr-inspol-images": [
        "oitools/TEST_CreateOIFileV2.fits",
        "oitools/2004-FKV1137-L1L2-example.image-oi-BSMEM.fits",
        "oitools/TEST_CreateOIFileV1.fits"],
    "itself": ["oitools/TEST_CreateOIFileV2.fits",
               "oitools/TEST_CreateOIFileV2.fits"],
}


def merge(paths, out, tmp_path, *args):
    if not TOLVANE:
        pytest.skip("TOLVANE is not set; run these tests through ctest")
    report = tmp_path / "report.json"
    run = subprocess.run([TOLVANE, "merge", "-q", "--report", report, *args,
                          "-o", out, *paths], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(report.read_text())


def text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


def same_cells(a, b):
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype.kind in "SU" or b.dtype.kind in "SU":
        return [text(x).rstrip() for x in a.ravel()] == \
               [text(x).rstrip() for x in b.ravel()]
    if a.dtype == object or b.dtype == object:
        return all(np.array_equal(np.asarray(x), np.asarray(y))
                   for x, y in zip(a, b))
    if a.shape != b.shape:
        return False
    if a.dtype.kind in "fc":
        return np.array_equal(a, b, equal_nan=True)
    return np.array_equal(a, b)


def header_values(hdu):
    out = {}
    for card in hdu.header.cards:
        key = card.keyword
        if key in ("", "COMMENT", "HISTORY") or key in MAPPED_KEYS:
            continue
        out.setdefault(key, card.value)
    return out


def name_key(extname):
    return {"OI_WAVELENGTH": "INSNAME", "OI_ARRAY": "ARRNAME",
            "OI_CORR": "CORRNAME"}.get(extname)


def station_map(src, dst):
    """Each station of array src, by STA_INDEX, to its STA_INDEX in dst,
    found by STA_NAME with the same telescope and position."""
    by_name = {text(r["STA_NAME"]).rstrip(): r for r in dst.data}
    mapping = {}
    for row in src.data:
        got = by_name[text(row["STA_NAME"]).rstrip()]
        assert text(got["TEL_NAME"]).rstrip() == text(row["TEL_NAME"]).rstrip()
        assert np.allclose(got["STAXYZ"], row["STAXYZ"], atol=0.1)
        mapping[int(row["STA_INDEX"])] = int(got["STA_INDEX"])
    return mapping


def check_copy(src, dst, target_map, insname_map, stations=None):
    """dst is src with only its references rewritten."""
    assert dst.header.get("XTENSION") == src.header.get("XTENSION")
    assert dst.name == src.name
    want, got = header_values(src), header_values(dst)
    assert want == got, (src.name, set(want.items()) ^ set(got.items()))
    if not isinstance(src, (fits.BinTableHDU, fits.TableHDU)):
        assert same_cells(src.data, dst.data) if src.data is not None \
            else dst.data is None
        return
    assert src.columns.names == dst.columns.names
    rows = len(src.data)
    # A united array holds the table's stations first, then the others'.
    if src.name == "OI_ARRAY":
        assert len(dst.data) >= rows
    else:
        assert len(dst.data) == rows
    for name in src.columns.names:
        a, b = src.data[name], dst.data[name][:rows]
        if name == "TARGET_ID" and src.name in REFERRING:
            a = np.reshape([target_map.get(int(v), int(v))
                            for v in np.ravel(a)], np.shape(b))
        elif name == "INSNAME" and src.name == "OI_INSPOL":
            a = [insname_map.get(text(v).rstrip(), text(v).rstrip()) for v in a]
        elif name == "STA_INDEX" and stations:
            a = np.reshape([stations.get(int(v), int(v)) for v in np.ravel(a)],
                           np.shape(b))
        assert same_cells(a, b), (src.name, name)


def check_merge(paths, out, report):
    ins = [fits.open(p) for p in paths]
    with fits.open(out) as merged:
        ids = [int(i) for i in merged["OI_TARGET"].data["TARGET_ID"]]
        assert ids == list(range(1, len(ids) + 1))
        names = {}
        for kind in ("OI_WAVELENGTH", "OI_ARRAY", "OI_CORR"):
            names[kind] = [h.header[name_key(kind)] for h in merged
                           if h.name == kind]
            assert len(names[kind]) == len(set(names[kind])), kind
        seen_targets = set()
        for hdul, entry in zip(ins, report["inputs"]):
            target_map = {t["target_id"]: t["output_id"]
                          for t in reversed(entry["targets"])}
            insname_map = {i["name"]: i["output_name"]
                           for i in entry["instruments"]}
            # The first row of each target name is the output's row.
            rows = hdul["OI_TARGET"].data
            for r, t in enumerate(entry["targets"]):
                if t["output_name"] in seen_targets:
                    continue
                seen_targets.add(t["output_name"])
                got = merged["OI_TARGET"].data[t["output_id"] - 1]
                for col in rows.columns.names:
                    if col != "TARGET_ID":
                        assert same_cells([rows[col][r]], [got[col]]), col
            # Where each array's stations are in OUT.
            stations = {}
            for table in entry["tables"]:
                if table["extname"] == "OI_ARRAY":
                    src = hdul[table["hdu"] - 1]
                    dst = merged[table["output_hdu"] - 1]
                    stations[src.header["ARRNAME"]] = station_map(src, dst)
            for table in entry["tables"]:
                src = hdul[table["hdu"] - 1]
                assert table["action"] in ("copied", "merged", "converted",
                                           "united"), table
                dst = merged[table["output_hdu"] - 1]
                if table["extname"] == "OI_TARGET":
                    continue
                if table["action"] == "united":
                    assert len(dst.data) >= len(src.data)
                    continue
                if table["action"] == "merged":
                    key = name_key(src.name)
                    assert dst.header[key].startswith(src.header[key])
                    # An array it joined may have become a union since.
                    if src.name == "OI_ARRAY":
                        assert len(dst.data) >= len(src.data)
                    else:
                        assert len(dst.data) == len(src.data)
                    continue
                if table["action"] == "converted":
                    assert same_cells(src.data, dst.data)
                    continue
                check_copy(src, dst, target_map, insname_map,
                           stations.get(src.header.get("ARRNAME")))
            # Every reference that resolved in the input resolves in OUT.
            in_names = {k: {h.header[name_key(k)] for h in hdul if h.name == k}
                        for k in names}
            for table in entry["tables"]:
                src = hdul[table["hdu"] - 1]
                if src.name not in REFERRING:
                    continue
                dst = merged[table["output_hdu"] - 1]
                for key, kind in (("INSNAME", "OI_WAVELENGTH"),
                                  ("ARRNAME", "OI_ARRAY"),
                                  ("CORRNAME", "OI_CORR")):
                    if src.header.get(key) in in_names[kind]:
                        assert dst.header[key] in names[kind], (key, dst.name)
                in_ids = {int(i) for i in hdul["OI_TARGET"].data["TARGET_ID"]}
                if "TARGET_ID" in src.columns.names:
                    for a, b in zip(np.ravel(src.data["TARGET_ID"]),
                                    np.ravel(dst.data["TARGET_ID"])):
                        if int(a) in in_ids:
                            assert int(b) in ids
    for h in ins:
        h.close()


def fitsverify_errors(path):
    out = subprocess.run(["fitsverify", "-e", str(path)], capture_output=True,
                         text=True).stdout
    errors = set()
    for line in out.splitlines():
        if "*** Error:" in line:
            # What the error says, without the HDU numbers and values that
            # differ between a file and the merge.
            errors.add(re.sub(r"\d+", "#", line.split("*** Error:")[1]).strip())
    return errors


def check_fitsverify(paths, out):
    if shutil.which("fitsverify") is None:
        return
    before = set()
    for p in paths:
        before |= fitsverify_errors(p)
    new = fitsverify_errors(out) - before
    assert not new, new


@pytest.mark.skipif(not FILES, reason="no corpus folder")
@pytest.mark.parametrize("name", FILES)
def test_each_corpus_file_alone(tmp_path, name):
    paths = [corpus_dir() / name]
    out = tmp_path / "merged.fits"
    report = merge(paths, out, tmp_path)
    check_merge(paths, out, report)
    check_fitsverify(paths, out)


@pytest.mark.skipif(not FILES, reason="no corpus folder")
@pytest.mark.parametrize("group", sorted(GROUPS))
def test_corpus_groups(tmp_path, group):
    paths = [corpus_dir() / name for name in GROUPS[group]]
    out = tmp_path / "merged.fits"
    report = merge(paths, out, tmp_path)
    check_merge(paths, out, report)
    check_fitsverify(paths, out)
    with fits.open(out) as merged:
        hdus = sum(len(fits.open(p)) for p in paths)
        accounted = sum(len(e["tables"]) for e in report["inputs"])
        # Every HDU but the inputs' primary headers is accounted for.
        images = 0
        for p in paths:
            with fits.open(p) as f:
                images += f[0].data is not None and f[0].data.size > 0
        assert accounted == hdus - len(paths) + images
        # The primary header names each input, in order.
        history = [str(h) for h in merged[0].header["HISTORY"]]
        named = [h for h in history if h.startswith("input ")]
        assert named == ["input %d: %s" % (i + 1, p.name)
                         for i, p in enumerate(paths)]


@pytest.mark.skipif(not FILES, reason="no corpus folder")
def test_one_star_of_several_instruments_is_one_target(tmp_path):
    corpus = corpus_dir()
    tau = [corpus / n for n in GROUPS["instruments"]]
    report = merge(tau, tmp_path / "tau.fits", tmp_path)
    assert report["targets"] == 1
    # GRAVITY names the star CO_Ori_A, PIONIER CO_ORI: by name two targets
    # and a warning that they are 0.26 arcsec apart; by position one.
    co = [corpus / "regislachaume-oifits" / "gravity-1.fits",
          corpus / "regislachaume-oifits" / "pionier-1.fits"]
    by_name = merge(co, tmp_path / "name.fits", tmp_path)
    assert by_name["targets"] == 2
    assert [w["kind"] for w in by_name["warnings"]].count("targets-close") == 1
    by_position = merge(co, tmp_path / "position.fits", tmp_path,
                        "--match-targets", "position")
    assert by_position["targets"] == 1
    joined = by_position["inputs"][1]["targets"][0]
    assert joined["rule"] == "position" and joined["output_id"] == 1
    assert 0.2 < joined["separation_arcsec"] < 0.3
    with fits.open(tmp_path / "position.fits") as f:
        assert list(f["OI_TARGET"].data["TARGET"]) == ["CO_Ori_A"]
        for h in f:
            if h.name in REFERRING:
                assert set(np.ravel(h.data["TARGET_ID"])) == {1}


@pytest.mark.parametrize("theap", [False, True], ids=["implied", "THEAP"])
def test_variable_length_columns_keep_their_heap(tmp_path, theap):
    # A data table with a column of variable length: its cells live in the
    # heap after the rows, which must travel with the rows a selection keeps
    # (and a THEAP that says where the heap starts must move with them).
    nwave, rows = 3, 6
    targets = fits.BinTableHDU.from_columns([
        fits.Column(name="TARGET_ID", format="I", array=[1, 2]),
        fits.Column(name="TARGET", format="16A", array=["Vega", "Deneb"]),
    ], name="OI_TARGET")
    targets.header["OI_REVN"] = 1
    wave = fits.BinTableHDU.from_columns([
        fits.Column(name="EFF_WAVE", format="E", array=[1.5e-6, 1.6e-6, 1.7e-6]),
        fits.Column(name="EFF_BAND", format="E", array=[1e-7] * 3),
    ], name="OI_WAVELENGTH")
    wave.header["OI_REVN"] = 1
    wave.header["INSNAME"] = "INS"
    trace = np.array([np.arange(r + 1) * 1.5 for r in range(rows)],
                     dtype=object)
    vis2 = fits.BinTableHDU.from_columns([
        fits.Column(name="TARGET_ID", format="I", array=[1, 2] * (rows // 2)),
        fits.Column(name="MJD", format="D", array=np.arange(rows) + 60000.0),
        fits.Column(name="VIS2DATA", format="%dD" % nwave,
                    array=np.full((rows, nwave), 0.5)),
        fits.Column(name="NS_TRACE", format="PD()", array=trace),
    ], name="OI_VIS2")
    vis2.header["OI_REVN"] = 1
    vis2.header["INSNAME"] = "INS"
    vis2.header["DATE-OBS"] = "2024-03-14"
    source = tmp_path / "vla.fits"
    fits.HDUList([fits.PrimaryHDU(), targets, wave, vis2]).writeto(source)
    if theap:
        with fits.open(source, mode="update") as f:
            header = f["OI_VIS2"].header
            header["THEAP"] = header["NAXIS1"] * header["NAXIS2"]
    out = tmp_path / "out.fits"
    report = merge([source], out, tmp_path, "--target", "Deneb")
    with fits.open(out) as f:
        got = f["OI_VIS2"]
        assert list(got.data["TARGET_ID"]) == [1] * (rows // 2)
        for kept, r in enumerate(range(1, rows, 2)):
            assert np.array_equal(got.data["NS_TRACE"][kept], trace[r])
    assert report["inputs"][0]["tables"][-1]["action"] == "narrowed"
    check_fitsverify([source], out)
