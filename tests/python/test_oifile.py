"""oifile: reading, writing and describing datasets, their ownership, and
the merge compared with the C library's."""
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
from astropy.io import fits

import oifile
from conftest import CORPUS, catalogue, example, heap_growth, target_names


def counts(dataset):
    return (dataset.numArray, dataset.numWavelength, dataset.numVis,
            dataset.numVis2, dataset.numT3)


def test_read(nights):
    night = oifile.OiFits(nights[1])
    assert counts(night) == (1, 1, 1, 1, 1)
    assert [(t.target_id, t.target) for t in night.targets] == [
        (3, "HD 100546"), (7, "HD 101531")]
    star = night.targets[0]
    assert (star.raep0, star.decep0, star.veltyp, star.spectyp) == (
        165.0, -70.2, "LSR", "K0III")
    assert repr(star) == "Target(3, 'HD 100546')"
    assert night.thisown


@pytest.mark.parametrize("form", [str, os.fsencode])
def test_paths_as_str_bytes_or_path_objects(form, nights):
    assert (oifile.OiFits(form(nights[0])).summary() ==
            oifile.OiFits(nights[0]).summary())


def test_counts_and_targets_are_read_only(nights):
    night = oifile.OiFits(nights[0])
    for name in ("numArray", "numWavelength", "numVis", "numVis2", "numT3",
                 "targets"):
        with pytest.raises(AttributeError):
            setattr(night, name, 5)
    with pytest.raises(AttributeError):
        night.targets[0].target = "other"
    # The list is a copy: changing it leaves the dataset alone.
    night.targets.clear()
    assert target_names(night) == ["HD 100546", "HD 101531"]


def test_targets_outlive_their_dataset(nights):
    rows = oifile.OiFits(nights[0]).targets
    # Each record owns its copy of the row; the dataset is gone.
    assert all(t.thisown for t in rows)
    # New datasets take the memory that the dataset gave back.
    others = [catalogue("X" * 16, "Y" * 16) for _ in range(50)]
    assert [t.target for t in rows] == ["HD 100546", "HD 101531"]
    assert target_names(others[-1]) == ["X" * 16, "Y" * 16]


def test_summary_is_the_library_text(nights, tmp_path):
    """merge_files prints each input's summary and the merged one."""
    printed = subprocess.run(
        [str(example("merge_files")), str(tmp_path / "merged.fits")] +
        [str(p) for p in nights], check=True, capture_output=True,
        text=True).stdout
    datasets = [oifile.OiFits(p) for p in nights]
    expected = "".join("%s:\n%s" % (p, d.summary())
                       for p, d in zip(nights, datasets))
    expected += "merged:\n" + str(oifile.merge(datasets))
    assert printed == expected


def test_empty_dataset():
    empty = oifile.OiFits()
    assert counts(empty) == (0, 0, 0, 0, 0)
    assert empty.targets == []
    assert str(empty) == (
        "OIFITS data:\n  0 OI_ARRAY tables:\n  0 OI_WAVELENGTH tables:\n"
        "  0 OI_VIS tables:\n  0 OI_VIS2 tables:\n  0 OI_T3 tables:\n")


def test_add_target():
    dataset = oifile.OiFits()
    assert dataset.add_target("A", raep0=10.5, decep0=-3.0) == 1
    assert dataset.add_target("B" * 16) == 2
    with pytest.raises(ValueError, match="longer than 16 bytes"):
        dataset.add_target("C" * 17)
    assert [(t.target_id, t.target, t.raep0, t.decep0, t.equinox)
            for t in dataset.targets] == [(1, "A", 10.5, -3.0, 2000.0),
                                          (2, "B" * 16, 0.0, 0.0, 2000.0)]


def truncated_copy(source, path):
    data = source.read_bytes()
    path.write_bytes(data[:len(data) * 2 // 3])
    return path


@pytest.mark.parametrize("make, status", [
    (lambda tmp, nights: truncated_copy(nights[0], tmp / "short.fits"), 108),
    (lambda tmp, nights: tmp / "text.fits", 252),
], ids=["truncated", "not-fits"])
def test_read_failure(make, status, nights, tmp_path, capfd):
    (tmp_path / "text.fits").write_text("not FITS\n" * 400)
    path = make(tmp_path, nights)
    with pytest.raises(oifile.FitsError) as caught:
        oifile.OiFits(path)
    error = caught.value
    assert isinstance(error, OSError)
    assert (error.status, error.errno, error.filename) == (status, status,
                                                          str(path))
    # The message names the file as the caller did.
    assert error.strerror and "/proc/" not in error.strerror
    assert str(path) in error.strerror
    assert "CFITSIO status %d" % status in str(error)
    # The reasons are in the exception, not on standard error.
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("name, error", [
    ("missing.fits", FileNotFoundError),
    (".", IsADirectoryError),
])
def test_files_that_cannot_be_opened(name, error, tmp_path):
    with pytest.raises(error):
        oifile.OiFits(tmp_path / name)


def test_failed_reads_leave_nothing_allocated(nights, tmp_path):
    short = truncated_copy(nights[0], tmp_path / "short.fits")

    def read():
        with pytest.raises(OSError):
            oifile.OiFits(short)

    assert heap_growth(read) < 64 * 1024


def test_datasets_are_released_when_dropped(nights):
    assert heap_growth(lambda: oifile.OiFits(nights[0])) < 64 * 1024
    datasets = [oifile.OiFits(p) for p in nights]
    assert heap_growth(lambda: oifile.merge(datasets)) < 64 * 1024


def test_merge_owns_its_result(nights):
    datasets = [oifile.OiFits(p) for p in nights]
    merged = oifile.merge(datasets)
    assert isinstance(merged, oifile.OiFits) and merged.thisown
    assert counts(merged) == (0, 2, 3, 3, 3)
    assert target_names(merged) == ["HD 100546", "HD 101531"]


def test_write_refuses_an_existing_file(nights, tmp_path):
    path = tmp_path / "taken.fits"
    path.write_bytes(b"keep me")
    night = oifile.OiFits(nights[0])
    with pytest.raises(FileExistsError):
        night.write(path)
    assert path.read_bytes() == b"keep me"
    night.write(path, overwrite=True)
    assert oifile.OiFits(path).summary() == night.summary()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["taken.fits"]


def test_names_are_plain_paths(tmp_path):
    """Brackets, a leading '!' and a URL-like prefix name files like any
    other characters."""
    (tmp_path / "kept.fits").write_bytes(b"keep me")
    names = ["!kept.fits", "odd [1] (2).fits", "-", "mem:x.fits"]
    for index, name in enumerate(names):
        catalogue("T%d" % index).write(tmp_path / name)
    assert (tmp_path / "kept.fits").read_bytes() == b"keep me"
    for index, name in enumerate(names):
        assert target_names(oifile.OiFits(tmp_path / name)) == ["T%d" % index]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        names + ["kept.fits"])


@pytest.mark.parametrize("path, error", [
    ("/proc/oifile-test.fits", oifile.FitsError),
    ("no such folder/out.fits", FileNotFoundError),
    ("a file/out.fits", NotADirectoryError),
    ("", IsADirectoryError),
])
def test_write_failure(path, error, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a file").write_bytes(b"")
    with pytest.raises(error) as caught:
        catalogue("A").write(path)
    if error is oifile.FitsError:
        assert caught.value.status == 105
        assert caught.value.filename == path
    # Nothing is left behind, staged files included.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a file"]
    assert not list(Path("/proc").glob(".oifile-*"))


def columns(hdu):
    return {name: hdu.data[name] for name in hdu.columns.names}


def test_round_trip(nights, tmp_path):
    """Read, merge and write; the file holds the merged tables as FITS."""
    datasets = [oifile.OiFits(p) for p in nights]
    out = tmp_path / "merged.fits"
    oifile.merge(datasets).write(out)

    with fits.open(out) as merged, fits.open(nights[1]) as second:
        assert [h.name for h in merged[1:]] == [
            "OI_TARGET", "OI_WAVELENGTH", "OI_WAVELENGTH", "OI_VIS", "OI_VIS",
            "OI_VIS", "OI_VIS2", "OI_VIS2", "OI_VIS2", "OI_T3", "OI_T3",
            "OI_T3"]
        targets = merged["OI_TARGET"].data
        assert list(targets["TARGET_ID"]) == [1, 2]
        assert [t.strip() for t in targets["TARGET"]] == ["HD 100546",
                                                          "HD 101531"]
        assert [h.header["INSNAME"] for h in merged if h.name == "OI_WAVELENGTH"] == [
            "NIR_LR", "VIS_HR"]

        # The second night's squared visibilities, renumbered 3 -> 1, 7 -> 2.
        copied = [h for h in merged if h.name == "OI_VIS2"][1]
        original = second["OI_VIS2"]
        assert copied.header["INSNAME"] == "VIS_HR"
        assert copied.header.get("ARRNAME", "") == ""
        assert copied.header["DATE-OBS"] == original.header["DATE-OBS"]
        renumber = {3: 1, 7: 2}
        assert list(copied.data["TARGET_ID"]) == [
            renumber[i] for i in original.data["TARGET_ID"]]
        for name in ("VIS2DATA", "VIS2ERR", "UCOORD", "VCOORD", "MJD", "FLAG"):
            np.testing.assert_array_equal(copied.data[name],
                                          original.data[name])

    # And it reads back as the same dataset.
    again = oifile.OiFits(out)
    assert again.summary() == oifile.merge(datasets).summary()


CORPUS_PAIRS = [
    ("regislachaume-oifits/vlti-pionier-oifits.fits",
     "regislachaume-oifits/chara-mirc-oifits.fits"),
    ("oitools/2012-03-24_ALL_oiDataCalib.fits",
     "oitools/T_PYX_oiDataCalib.fits"),
]


@pytest.mark.skipif(not CORPUS.is_dir(), reason="no corpus folder")
@pytest.mark.parametrize("pair", CORPUS_PAIRS, ids=lambda p: p[0].split("/")[-1])
def test_merge_matches_the_c_library(pair, tmp_path):
    inputs = [str(CORPUS / name) for name in pair]
    from_c = tmp_path / "c.fits"
    from_python = tmp_path / "python.fits"
    subprocess.run([str(example("merge_files")), str(from_c)] + inputs,
                   check=True, capture_output=True)
    oifile.merge([oifile.OiFits(p) for p in inputs]).write(from_python)

    with fits.open(from_c) as c, fits.open(from_python) as python:
        assert len(c) == len(python) > 2
        for expected, written in zip(c, python):
            assert written.name == expected.name
            assert written.header == expected.header
            if expected.data is not None:
                for name, values in columns(expected).items():
                    np.testing.assert_array_equal(written.data[name], values,
                                                  err_msg=name)


@pytest.mark.parametrize("kwargs, tables, records, names", [
    # The first night: one instrument, 12 snapshots of star and calibrator,
    # 24 OI_VIS records, 22h to 1h UT on MJD 60383.
    (dict(targets="HD 100546"), 3, 12, ["HD 100546"]),
    (dict(targets=["HD 101531", "nobody"], mjd_max=60384.0), 3, 6,
     ["HD 101531"]),
    (dict(mjd_min=60384.0), 3, 12, ["HD 100546", "HD 101531"]),
    (dict(insnames=["VIS_HR"]), 0, 0, ["HD 100546", "HD 101531"]),
])
def test_select(nights, kwargs, tables, records, names):
    dataset = oifile.OiFits(nights[0])
    dataset.select(**kwargs)
    assert dataset.numVis + dataset.numVis2 + dataset.numT3 == tables
    assert [t.target for t in dataset.targets] == names
    text = dataset.summary()
    assert (" %5d records" % records in text) == (tables > 0)


@pytest.mark.parametrize("kwargs, error", [
    (dict(targets=[]), ValueError),
    (dict(insnames=[b"NIR_LR", 7]), TypeError),
])
def test_select_refuses(nights, kwargs, error):
    dataset = oifile.OiFits(nights[0])
    with pytest.raises(error):
        dataset.select(**kwargs)
    assert dataset.numVis == 1
