"""The tables of a dataset as numpy arrays, checked against astropy's
reading of the same files; their lifetime, the conveniences, and datasets
to and from memory."""
import io
import os
import subprocess
import sys

import numpy as np
import pytest
from astropy.io import fits

import oifile
from conftest import CORPUS, run_python

# Files of every kind of table, several instruments and arrays, with
# several tables of a kind, flags, NaNs, and channel counts of 1 to ~1700.
CORPUS_FILES = [
    "oitools/2012-03-24_ALL_oiDataCalib.fits",
    "oitools/T_PYX_oiDataCalib.fits",
    "oitools/2004-FKV1137.fits",
    "oitools/GRAVITY.2016-01-09T05-37-06_singlesci_calibrated.fits",
    "regislachaume-oifits/chara-mirc-oifits.fits",
    "regislachaume-oifits/vlti-matisse-oifits.fits",
    "regislachaume-oifits/npoi-classic-oifits.fits",
    "regislachaume-oifits/vlti-amber-oifits.fits",
]

# The HDU name of each kind, the dataset's list, and the keywords compared
# (attribute, FITS keyword, default when the header lacks it).
KINDS = [
    ("OI_ARRAY", "arrays", [("arrname", "ARRNAME", None), ("frame", "FRAME", None),
                            ("arrayx", "ARRAYX", None), ("revision", "OI_REVN", None)]),
    ("OI_WAVELENGTH", "wavelengths", [("insname", "INSNAME", None),
                                      ("revision", "OI_REVN", None)]),
    ("OI_VIS", "vis", [("insname", "INSNAME", None), ("arrname", "ARRNAME", ""),
                       ("date_obs", "DATE-OBS", None), ("revision", "OI_REVN", None)]),
    ("OI_VIS2", "vis2", [("insname", "INSNAME", None), ("arrname", "ARRNAME", ""),
                         ("date_obs", "DATE-OBS", None), ("revision", "OI_REVN", None)]),
    ("OI_T3", "t3", [("insname", "INSNAME", None), ("arrname", "ARRNAME", ""),
                     ("date_obs", "DATE-OBS", None), ("revision", "OI_REVN", None)]),
]


def corpus_file(name):
    path = CORPUS / name
    if not path.is_file():
        pytest.skip("no corpus file %s" % name)
    return path


def as_cells(table, name, rows):
    """astropy's column as (rows, ...), the shape oifile gives: a column of
    one value per row stays (rows,), a per-channel one is (rows, nwave)
    even with one channel, strings lose their trailing blanks."""
    values = np.asarray(table.data[name.upper()])
    if values.dtype.kind in "SU":
        return np.char.rstrip(values.astype(str))
    return values


@pytest.mark.skipif(not CORPUS.is_dir(), reason="no corpus folder")
@pytest.mark.parametrize("name", CORPUS_FILES, ids=lambda n: n.split("/")[-1])
def test_tables_match_astropy_cell_for_cell(name):
    path = corpus_file(name)
    dataset = oifile.OiFits(path)
    checked = 0
    with fits.open(path) as hdus:
        for extname, listed, keywords in KINDS:
            expected = [h for h in hdus if h.name == extname]
            tables = getattr(dataset, listed)
            assert len(tables) == len(expected), extname
            for position, (table, hdu) in enumerate(zip(tables, expected)):
                assert table.extver == position + 1
                for attribute, keyword, default in keywords:
                    value = hdu.header.get(keyword, default)
                    assert getattr(table, attribute) == value, (extname, keyword)
                rows = hdu.header["NAXIS2"]
                assert len(table) == rows
                for column, _ in type(table)._columns:
                    mine = getattr(table, column)
                    theirs = as_cells(hdu, column, rows)
                    if extname == "OI_WAVELENGTH":
                        assert mine.shape == (rows,)
                    elif mine.ndim == 2 and theirs.ndim == 1:
                        theirs = theirs.reshape(rows, -1)
                    assert mine.shape == theirs.shape, (extname, column)
                    np.testing.assert_array_equal(mine, theirs,
                                                  err_msg="%s %d %s" % (
                                                      extname, position, column))
                    checked += mine.size
                if extname not in ("OI_ARRAY", "OI_WAVELENGTH"):
                    assert table.flag.dtype == np.bool_
                    assert table.wavelength.insname == table.insname
    assert checked > 1000


@pytest.mark.skipif(not CORPUS.is_dir(), reason="no corpus folder")
def test_target_names_and_links():
    path = corpus_file("oitools/T_PYX_oiDataCalib.fits")
    dataset = oifile.OiFits(path)
    with fits.open(path) as hdus:
        targets = dict(zip(hdus["OI_TARGET"].data["TARGET_ID"],
                           [t.strip() for t in hdus["OI_TARGET"].data["TARGET"]]))
        for table, hdu in zip(dataset.t3, [h for h in hdus if h.name == "OI_T3"]):
            assert list(table.target_names) == [
                targets[i] for i in hdu.data["TARGET_ID"]]
            assert table.wavelength is dataset.wavelengths[
                [w.insname for w in dataset.wavelengths].index(table.insname)]
            assert table.array is dataset.arrays[0]
            assert table.array.arrname == hdu.header["ARRNAME"]


def test_arrays_are_read_only(nights):
    table = oifile.OiFits(nights[0]).vis2[0]
    for name in ("vis2data", "flag", "sta_index", "mjd", "target_names",
                 "spatial_frequency"):
        array = getattr(table, name)
        assert not array.flags.writeable, name
        with pytest.raises(ValueError):
            array[0] = array[0]
        with pytest.raises(ValueError):
            array.flags.writeable = True
    for name in ("insname", "vis2data", "wavelength"):
        with pytest.raises(AttributeError):
            setattr(table, name, None)


def test_arrays_outlive_their_dataset(nights):
    dataset = oifile.OiFits(nights[0])
    table = dataset.vis2[0]
    data, names = table.vis2data, table.target_names
    kept = data.copy(), names.copy()
    frequency = dataset.t3[0].spatial_frequency
    del dataset, table
    # New datasets take the memory that the first gave back.
    others = [oifile.OiFits(nights[1]) for _ in range(20)]
    assert [t.vis2[0].vis2data.sum() for t in others[:1]]
    np.testing.assert_array_equal(data, kept[0])
    np.testing.assert_array_equal(names, kept[1])
    assert frequency.shape == (8, 8) and np.isfinite(frequency).all()


def test_tables_stay_as_copied_when_the_dataset_changes(nights):
    dataset = oifile.OiFits(nights[0])
    before = dataset.vis[0]
    assert dataset.vis[0] is before and dataset.vis is not dataset.vis
    rows = len(before)
    dataset.select(targets="HD 100546")
    after = dataset.vis[0]
    assert after is not before
    assert len(before) == rows == 2 * len(after)
    assert set(after.target_names) == {"HD 100546"}
    assert set(before.target_names) == {"HD 100546", "HD 101531"}


def frequency_case(nights):
    """The first night with hand-made baselines: OI_VIS2 rows (3, 4) m and
    (-6, 0) m, OI_T3 rows of sides 3, 4, 5 m and 6, 5, 1 m, and channels of
    2 and 2.5 microns, read back through astropy and from_bytes."""
    hdus = oifile.OiFits(nights[0]).to_hdulist()
    vis2, t3 = hdus["OI_VIS2"].data, hdus["OI_T3"].data
    vis2["UCOORD"][:2] = [3.0, -6.0]
    vis2["VCOORD"][:2] = [4.0, 0.0]
    t3["U1COORD"][:2], t3["V1COORD"][:2] = [3.0, 6.0], [0.0, 0.0]
    t3["U2COORD"][:2], t3["V2COORD"][:2] = [0.0, -5.0], [4.0, 0.0]
    wave = hdus["OI_WAVELENGTH"].data["EFF_WAVE"]
    wave[:2] = [2.0e-6, 2.5e-6]
    out = io.BytesIO()
    hdus.writeto(out)
    return oifile.OiFits.from_bytes(out.getvalue())


def test_spatial_frequency_by_hand(nights):
    dataset = frequency_case(nights)
    np.testing.assert_allclose(dataset.vis2[0].spatial_frequency[:2, :2],
                               [[5 / 2e-6, 5 / 2.5e-6], [6 / 2e-6, 6 / 2.5e-6]],
                               rtol=1e-7)
    np.testing.assert_allclose(dataset.t3[0].spatial_frequency[:2, :2],
                               [[5 / 2e-6, 5 / 2.5e-6], [6 / 2e-6, 6 / 2.5e-6]],
                               rtol=1e-7)
    assert dataset.vis2[0].spatial_frequency.shape == (24, 8)


def test_spatial_frequency_without_its_wavelength_table(nights):
    hdus = oifile.OiFits(nights[0]).to_hdulist()
    hdus["OI_VIS2"].header["INSNAME"] = "ELSEWHERE"
    out = io.BytesIO()
    hdus.writeto(out)
    orphan = oifile.OiFits.from_bytes(out.getvalue()).vis2[0]
    assert orphan.wavelength is None
    with pytest.raises(ValueError, match="no OI_WAVELENGTH table with INSNAME 'ELSEWHERE'"):
        orphan.spatial_frequency
    assert orphan.vis2data.shape == (24, 8)


def test_to_bytes_is_the_file_write_writes(nights, tmp_path):
    datasets = [oifile.OiFits(p) for p in nights]
    for dataset in datasets + [oifile.merge(datasets), oifile.OiFits()]:
        path = tmp_path / "written.fits"
        dataset.write(path, overwrite=True)
        assert dataset.to_bytes() == path.read_bytes()


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview])
def test_from_bytes(wrap, nights):
    data = nights[1].read_bytes()
    dataset = oifile.OiFits.from_bytes(wrap(data))
    assert dataset.summary() == oifile.OiFits(nights[1]).summary()
    assert dataset.thisown


@pytest.mark.parametrize("data, status", [
    (lambda nights: nights[0].read_bytes()[:-4000], 108),
    (lambda nights: b"not FITS\n" * 400, 252),
], ids=["truncated", "not-fits"])
def test_from_bytes_failure(data, status, nights, capfd):
    with pytest.raises(oifile.FitsError) as caught:
        oifile.OiFits.from_bytes(data(nights))
    assert caught.value.status == status
    assert caught.value.filename == "<memory>"
    assert "/proc/" not in caught.value.strerror
    assert capfd.readouterr().err == ""
    with pytest.raises(TypeError):
        oifile.OiFits.from_bytes("text is no bytes")


def test_to_hdulist_round_trip(nights, tmp_path):
    merged = oifile.merge([oifile.OiFits(p) for p in nights])
    hdus = merged.to_hdulist()
    path = tmp_path / "merged.fits"
    merged.write(path)
    with fits.open(path) as written:
        assert [h.name for h in hdus] == [h.name for h in written]
        for mine, theirs in zip(hdus, written):
            assert mine.header == theirs.header
            if theirs.data is not None:
                for name in theirs.columns.names:
                    np.testing.assert_array_equal(mine.data[name],
                                                  theirs.data[name])
    # The HDUList is the user's to change, and reads back.
    hdus["OI_VIS2"].data["VIS2DATA"][0, 0] = 0.25
    out = io.BytesIO()
    hdus.writeto(out)
    back = oifile.OiFits.from_bytes(out.getvalue())
    assert back.summary() == merged.summary()
    assert back.vis2[0].vis2data[0, 0] == 0.25
    np.testing.assert_array_equal(back.vis2[1].vis2data,
                                  merged.vis2[1].vis2data)


def test_without_numpy_only_arrays_fail(nights):
    """numpy absent: reading, tables, merging and writing work; the first
    array raises an ImportError that says what is missing."""
    out = run_python("""
import sys
sys.modules["numpy"] = None
import oifile
datasets = [oifile.OiFits(p) for p in %r]
table = datasets[0].vis2[0]
print(table.insname, len(table), table.nwave, table.wavelength.insname)
merged = oifile.merge(datasets)
print(len(merged.to_bytes()) > 0)
try:
    table.vis2data
except ImportError as error:
    print("ImportError:", error)
""" % [str(p) for p in nights])
    lines = out.splitlines()
    assert lines[0] == "NIR_LR 24 8 NIR_LR"
    assert lines[1] == "True"
    assert lines[2].startswith("ImportError: the arrays of oifile's tables need numpy")


def test_every_public_name_is_documented():
    classes = [oifile.OiFits, oifile.Target, oifile.FitsError, oifile.ArrayTable,
               oifile.WavelengthTable, oifile.VisTable, oifile.Vis2Table,
               oifile.T3Table]
    assert "OiFits" in oifile.__doc__ and oifile.merge.__doc__
    import pydoc
    manual = pydoc.render_doc(oifile.OiFits, renderer=pydoc.plaintext)
    for text in ("The OI_VIS2 tables", "from_bytes", "to_hdulist",
                 "The number of OI_T3 tables"):
        assert text in manual, text
    for cls in classes:
        assert cls.__doc__, cls
        for name, member in vars(cls).items():
            if name.startswith("_") or name in ("this", "thisown"):
                continue
            assert getattr(member, "__doc__", None), "%s.%s" % (cls.__name__, name)
    for cls in classes[3:]:
        for name in dir(cls):
            if not name.startswith("_"):
                assert getattr(cls, name).__doc__, "%s.%s" % (cls.__name__, name)
