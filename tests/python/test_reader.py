"""oifile.open: every table and column of a file of either revision, read
through the library's description of the file, judged against astropy on
the corpus and on small crafted files."""
import io
import warnings

import numpy as np
import pytest

import oifile
from conftest import CORPUS

fits = pytest.importorskip("astropy.io.fits")


def corpus_files():
    if not CORPUS.is_dir():
        return []
    return sorted(p for p in CORPUS.rglob("*") if p.is_file() and
                  p.suffix != ".md")


def astropy_hdus(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fits.open(str(path))


def theirs(column):
    """astropy's column as plain numpy, strings without trailing blanks."""
    array = np.asarray(column)
    if array.dtype.kind == "S":
        array = np.char.decode(array, "latin-1")
    if array.dtype.kind == "U":
        array = np.char.rstrip(array)
    return array


def expected_shape(table, name):
    """The shape the reader promises: (rows,) for one value a row, (rows,
    n) for n, TDIM's axes (slowest first) for more than one axis."""
    column = table._column(name)
    dims = list(column["dims"])
    count = column["repeat"]
    if column["element"] == "A":
        count = count // column["width"] if column["repeat"] else 0
        dims = dims[1:]
    if count == 1:
        return (len(table),)
    if len(dims) > 1:
        return (len(table),) + tuple(reversed(dims))
    return (len(table), count)


KIND_OF_CODE = {"L": "b", "X": "b", "A": "U", "C": "c", "M": "c"}


def assert_column_matches(table, name, other):
    ours = table[name]
    assert not ours.flags.writeable
    column = table._column(name)
    if column["code"] in "PQ":
        assert ours.dtype == object and ours.shape == (len(table),)
        for mine, given in zip(ours, other):
            given = np.asarray(given)
            if column["element"] == "A":
                given = bytes(given).rstrip(b"\0 ").decode("latin-1") \
                    if given.dtype.kind in "Su" else str(given).rstrip()
                assert mine == given
            else:
                assert np.array_equal(mine, given)
        return
    assert ours.shape == expected_shape(table, name), name
    want = KIND_OF_CODE.get(column["element"])
    if want is not None:
        assert ours.dtype.kind == want, (name, ours.dtype)
    other = theirs(other)
    assert other.size == ours.size, name
    other = other.reshape(ours.shape)
    assert ours.dtype.kind == other.dtype.kind or (
        column["element"] == "X"), (name, ours.dtype, other.dtype)
    assert np.array_equal(ours, other, equal_nan=ours.dtype.kind in "fc"), \
        name


def assert_header_matches(header, other):
    """Every valued card astropy reads is there with its value; HISTORY and
    COMMENT alike."""
    for card in other.cards:
        keyword = card.keyword
        if keyword in ("", "COMMENT", "HISTORY", "CONTINUE"):
            continue
        assert keyword in header, keyword
        value, mine = other[keyword], header[keyword]
        if isinstance(value, fits.card.Undefined):
            assert mine is None
        elif isinstance(value, float) and value != value:
            assert mine != mine
        else:
            assert mine == value, (keyword, mine, value)
            assert type(mine) is type(value), keyword
    for kind, texts in (("HISTORY", header.history),
                        ("COMMENT", header.comments)):
        assert len(texts) == len(other.get(kind, []))


# Ids as a list: with no corpus the list is empty, and pytest hands an ids
# function a placeholder rather than a path.
CORPUS_FILES = corpus_files()


@pytest.mark.parametrize("path", CORPUS_FILES,
                         ids=[str(p.relative_to(CORPUS)) for p in CORPUS_FILES])
def test_the_corpus(path, capfd):
    hdus = astropy_hdus(path)
    oi = [i for i, h in enumerate(hdus) if isinstance(h, fits.BinTableHDU)
          and h.header.get("EXTNAME") in oifile.kinds()]
    if not oi:
        with pytest.raises(oifile.FitsError) as failure:
            oifile.open(path)
        assert str(path) in failure.value.strerror
        assert "\n" not in failure.value.strerror
        return
    with oifile.open(path) as f:
        assert [t._d["number"] - 1 for t in f.tables] == oi
        assert_header_matches(f.header, hdus[0].header)
        for table in f.tables:
            other = hdus[table._d["number"] - 1]
            assert table.kind == other.header["EXTNAME"]
            assert table.extver == other.header.get("EXTVER")
            assert table.revision == other.header.get("OI_REVN")
            assert table.columns == list(other.columns.names)
            assert len(table) == len(other.data)
            assert_header_matches(table.header, other.header)
            for name in table.columns:
                assert_column_matches(table, name, other.data[name])
            assert_references(f, table)
        # The primary HDU is one of the others when it holds an image.
        assert len(f.others) == len(hdus) - len(oi) - (
            0 if hdus[0].data is not None and hdus[0].data.size else 1)
    # Every file reads in silence, revision 2 included.
    assert capfd.readouterr() == ("", "")


def assert_references(f, table):
    """The references resolve to what the file holds."""
    insname = table.header.get("INSNAME")
    if table.wavelength is not None:
        assert table.wavelength.header["INSNAME"].rstrip() == \
            insname.rstrip()
    elif insname is not None and table.kind != "OI_WAVELENGTH":
        assert all(w.header.get("INSNAME", "").rstrip() != insname.rstrip()
                   for w in f.wavelengths)
    if table.array is not None:
        assert table.array.header["ARRNAME"].rstrip() == \
            table.header["ARRNAME"].rstrip()
    names = table.target_names
    if names is not None and f.target is not None:
        known = {}
        for i, name in zip(f.target["TARGET_ID"], f.target["TARGET"]):
            known.setdefault(int(i), name)
        assert list(names) == [known.get(int(i)) for i in table["TARGET_ID"]]
    stations = table.station_names
    if stations is not None and table.kind != "OI_ARRAY":
        assert len(stations) == len(table)
        if table.array is not None:
            known = dict(zip(table.array["STA_INDEX"].tolist(),
                             table.array["STA_NAME"].tolist()))
            indices = table["STA_INDEX"].reshape(len(table), -1)
            for row, got in zip(indices, stations):
                assert got == tuple(known.get(int(i)) for i in row)
    frequency = table.spatial_frequency
    if frequency is not None:
        assert frequency.shape == (len(table), len(table.wavelength))


# ---------------------------------------------------------------------------
# Crafted files: what the corpus does not hold.

def crafted_bytes():
    """A revision-2 file of three-channel OI_VIS2 tables with a column of
    every kind of cell, and a second table whose references name nothing."""
    C = fits.Column
    primary = fits.PrimaryHDU()
    primary.header["OBJECT"] = "alpha"
    primary.header["LONGTEXT"] = "x" * 100
    primary.header["HISTORY"] = "written by the test"
    primary.header["COMMENT"] = "one comment"
    target = fits.BinTableHDU.from_columns(
        [C("TARGET_ID", "I", array=[1, 2]),
         C("TARGET", "16A", array=["alpha", "beta"])], name="OI_TARGET")
    array = fits.BinTableHDU.from_columns(
        [C("STA_NAME", "16A", array=["S1", "S2", "S3"]),
         C("STA_INDEX", "I", array=[1, 2, 3])], name="OI_ARRAY")
    array.header["ARRNAME"] = "A"
    wave = fits.BinTableHDU.from_columns(
        [C("EFF_WAVE", "E", array=[1e-6, 2e-6, 4e-6]),
         C("EFF_BAND", "E", array=[1e-7, 1e-7, 1e-7])], name="OI_WAVELENGTH")
    wave.header["INSNAME"] = "W"
    rows = 3
    bits = np.zeros((rows, 11), dtype=bool)
    bits[0, 0] = bits[1, 10] = bits[2, 5] = True
    columns = [
        C("TARGET_ID", "I", array=[1, 2, 7]),
        C("MJD", "D", array=[60000.0, 60000.5, 60001.0]),
        C("INT_TIME", "D", array=[1.0, 2.0, 3.0]),
        C("VIS2DATA", "3D", array=np.arange(9.0).reshape(3, 3) / 10),
        C("VIS2ERR", "3D", array=np.full((3, 3), 0.01)),
        C("UCOORD", "D", array=[3.0, 0.0, -6.0]),
        C("VCOORD", "D", array=[4.0, 10.0, 8.0]),
        C("STA_INDEX", "2I", array=[[1, 2], [2, 9], [3, 1]]),
        C("FLAG", "3L", array=[[False, True, False]] * 3),
        # Stored as given; TSCAL and TZERO are set on the header below.
        C("SCALED", "J", array=[0, 3, -24]),
        C("UNSIGNED", "I", bzero=32768,
          array=np.array([0, 40000, 65535], dtype=np.uint16)),
        C("NULLED", "J", null=-1, array=[5, -1, 7]),
        C("CUBE", "6D", dim="(3,2)", array=np.arange(18.0).reshape(3, 2, 3)),
        C("ONE", "1D", dim="(1)", array=[1.5, 2.5, 3.5]),
        C("CPLX", "3C", array=np.array([[1 + 2j, 3 - 1j, 0j]] * 3)),
        C("DCPLX", "M", array=np.array([1 + 1e-12j, -2j, 5 + 0j])),
        C("BITS", "11X", array=bits),
        C("BYTES", "2B", array=np.array([[0, 255], [7, 8], [9, 10]],
                                        dtype=np.uint8)),
        C("VAR", "PD()", array=np.array([np.array([1.0, 2.0]),
                                         np.array([3.0]), np.array([])],
                                        dtype=object)),
        C("VARJ", "QJ()", array=np.array([np.array([1, 2, 3]),
                                          np.array([], dtype=np.int32),
                                          np.array([-4])], dtype=object)),
        C("NAMES", "12A", dim="(4,3)",
          array=np.array([["ab", "c", ""], ["d", "e", "f"],
                          ["g", "h", "ijkl"]])),
    ]
    vis2 = fits.BinTableHDU.from_columns(columns, name="OI_VIS2")
    vis2.header["TSCAL10"] = 0.5
    vis2.header["TZERO10"] = 10.0
    vis2.header["INSNAME"] = "W"
    vis2.header["ARRNAME"] = "A"
    vis2.header["OI_REVN"] = 2
    vis2.header["EXTVER"] = 1
    lost = fits.BinTableHDU.from_columns(columns[:9], name="OI_VIS2")
    lost.header["INSNAME"] = "NOWHERE"
    lost.header["ARRNAME"] = "NONE"
    lost.header["OI_REVN"] = 2
    lost.header["EXTVER"] = 2
    image = fits.ImageHDU(np.arange(6, dtype=np.int16).reshape(2, 3),
                          name="PICTURE")
    for hdu in (target, array, wave):
        hdu.header["OI_REVN"] = 2
    out = io.BytesIO()
    fits.HDUList([primary, target, array, image, wave, vis2, lost]).writeto(
        out)
    return out.getvalue()


@pytest.fixture(scope="module")
def crafted():
    return oifile.File.from_bytes(crafted_bytes())


def test_crafted_columns_equal_astropy(crafted):
    hdus = fits.open(io.BytesIO(crafted_bytes()))
    for table in crafted.tables:
        other = hdus[table._d["number"] - 1]
        for name in table.columns:
            assert_column_matches(table, name, other.data[name])


def test_crafted_cells(crafted):
    t = crafted.vis2[0]
    assert t.scaled.dtype == np.float64 and t.scaled.tolist() == [
        10.0, 11.5, -2.0]
    assert t.unsigned.dtype == np.uint16 and t.unsigned.tolist() == [
        0, 40000, 65535]
    # A cell equal to TNULL is kept as stored.
    assert t.nulled.tolist() == [5, -1, 7] and t.null("NULLED") == -1
    assert t.null("SCALED") is None
    assert t.cube.shape == (3, 2, 3) and t.cube[1, 1, 2] == 11.0
    assert t.one.shape == (3,)
    assert t.cplx.dtype.kind == "c" and t.cplx.dtype.itemsize == 8
    assert t.cplx[0, 1] == 3 - 1j
    assert t.dcplx.dtype.itemsize == 16 and t.dcplx[0] == 1 + 1e-12j
    assert t.bits.shape == (3, 11) and t.bits.dtype == bool
    assert [np.flatnonzero(r).tolist() for r in t.bits] == [[0], [10], [5]]
    assert t.bytes.dtype == np.uint8 and t.bytes[0].tolist() == [0, 255]
    assert [v.tolist() for v in t.var] == [[1.0, 2.0], [3.0], []]
    assert [v.tolist() for v in t.varj] == [[1, 2, 3], [], [-4]]
    assert t.names.shape == (3, 3) and t.names[0].tolist() == ["ab", "c", ""]
    assert t.flag.dtype == bool and t.flag[0].tolist() == [False, True, False]
    assert t.unit("UCOORD") == ""
    # Read once: the same array each time, read-only.
    assert t["VIS2DATA"] is t.vis2data
    with pytest.raises(ValueError):
        t.vis2data[0, 0] = 1
    with pytest.raises(KeyError):
        t["NOPE"]
    with pytest.raises(AttributeError):
        t.nope


def test_crafted_references(crafted):
    f = crafted
    assert [t.kind for t in f.tables] == [
        "OI_TARGET", "OI_ARRAY", "OI_WAVELENGTH", "OI_VIS2", "OI_VIS2"]
    assert [(h.type, h.name) for h in f.others] == [("IMAGE", "PICTURE")]
    assert f.others[0].data.tolist() == [[0, 1, 2], [3, 4, 5]]
    good, lost = f.vis2
    assert (good.extver, good.revision, lost.extver) == (1, 2, 2)
    assert good.wavelength is f.wavelengths[0] and good.array is f.arrays[0]
    assert good.corr is None
    # TARGET_ID 7 and STA_INDEX 9 name nothing.
    assert good.target_names.tolist() == ["alpha", "beta", None]
    assert good.station_names == (("S1", "S2"), ("S2", None), ("S3", "S1"))
    wave = np.array([1e-6, 2e-6, 4e-6], dtype=np.float32).astype(float)
    assert np.allclose(good.spatial_frequency,
                       np.array([5.0, 10.0, 10.0])[:, None] / wave)
    # Nothing found: None, and the indices themselves for the stations.
    assert lost.wavelength is None and lost.array is None
    assert lost.station_names == ((1, 2), (2, 9), (3, 1))
    assert lost.spatial_frequency is None


def test_headers(crafted):
    h = crafted.header
    assert h["OBJECT"] == "alpha" and h["object"] == "alpha"
    assert h.get("MISSING") is None and "OBJECT" in h and "NOPE" not in h
    # A long string's CONTINUE cards are part of its card.
    assert h["LONGTEXT"] == "x" * 100
    assert h.history == ["written by the test"]
    assert h.comments[-1] == "one comment"
    keywords = [k for k, _, _ in h.cards]
    assert keywords[:3] == ["SIMPLE", "BITPIX", "NAXIS"]
    assert "CONTINUE" not in keywords
    assert h["SIMPLE"] is True and h["NAXIS"] == 0
    with pytest.raises(TypeError):
        h["OBJECT"] = "beta"


def test_files_that_cannot_be_read(tmp_path):
    good = crafted_bytes()
    cases = {
        "text.fits": b"this is not a FITS file\n" * 200,
        "cut.fits": good[:len(good) - 4000],
        "empty-header.fits": good[:2880],
    }
    for name, data in cases.items():
        path = tmp_path / name
        path.write_bytes(data)
        with pytest.raises(oifile.FitsError) as failure:
            oifile.open(path)
        message = str(failure.value)
        assert message.startswith(str(path) + ": ") and "\n" not in message
        assert "/proc/self" not in message, message
        print(message)
        with pytest.raises(oifile.FitsError) as failure:
            oifile.File.from_bytes(data)
        assert str(failure.value).startswith("<memory>: ")
    with pytest.raises(FileNotFoundError):
        oifile.open(tmp_path / "missing.fits")
    with pytest.raises(IsADirectoryError):
        oifile.open(tmp_path)
    # Brackets and a leading '!' are part of the name.
    odd = tmp_path / "!odd[1].fits"
    odd.write_bytes(good)
    assert len(oifile.open(odd).tables) == 5


def test_a_file_without_targets_still_reads():
    hdus = fits.open(io.BytesIO(crafted_bytes()))
    del hdus["OI_TARGET"]
    out = io.BytesIO()
    hdus.writeto(out)
    f = oifile.File.from_bytes(out.getvalue())
    assert f.target is None
    assert f.vis2[0].target_names.tolist() == [None, None, None]


def test_gzip_and_the_hdulist(tmp_path):
    import gzip
    data = crafted_bytes()
    path = tmp_path / "packed.fits.gz"
    path.write_bytes(gzip.compress(data))
    with oifile.open(path) as f:
        assert f.vis2[0].varj[0].tolist() == [1, 2, 3]
        hdus = f.to_hdulist()
        assert [h.name for h in hdus][-2:] == ["OI_VIS2", "OI_VIS2"]


def test_arrays_outlive_the_file(tmp_path):
    path = tmp_path / "f.fits"
    path.write_bytes(crafted_bytes())
    with oifile.open(path) as f:
        vis2 = f.vis2[0].vis2data
        table = f.vis2[0]
    assert f.closed
    path.unlink()
    assert vis2[2].tolist() == [0.6, 0.7, 0.8]
    with pytest.raises(ValueError, match="closed"):
        table.vis2err


# ---------------------------------------------------------------------------
# Long tables.

def test_long_table(crafted):
    rows = crafted.to_rows("OI_VIS2")
    assert list(rows) == [
        "target", "insname", "arrname", "extver", "mjd", "int_time",
        "stations", "ucoord", "vcoord", "eff_wave", "eff_band", "baseline",
        "spatial_frequency", "vis2data", "vis2err", "flag"]
    assert set(len(v) for v in rows.values()) == {18}
    good = crafted.vis2[0]
    # Tables in order, records in order, channels in order.
    assert rows["vis2data"][:9].tolist() == good.vis2data.reshape(-1).tolist()
    assert rows["spatial_frequency"][:9].tolist() == \
        good.spatial_frequency.reshape(-1).tolist()
    assert rows["target"].tolist()[::3] == ["alpha", "beta", ""] * 2
    assert rows["stations"].tolist()[::3] == ["S1-S2", "S2-", "S3-S1",
                                              "1-2", "2-9", "3-1"]
    assert rows["insname"][9] == "NOWHERE" and rows["extver"][9] == 2
    assert np.isnan(rows["eff_wave"][9:]).all()
    assert rows["baseline"][:9:3].tolist() == [5.0, 10.0, 10.0]
    assert rows["flag"][:3].tolist() == [False, True, False]
    with pytest.raises(ValueError, match="OI_VIS2"):
        crafted.to_rows("OI_ARRAY")
    empty = crafted.to_rows("OI_T3")
    assert set(len(v) for v in empty.values()) == {0}
    assert "u1coord" in empty


def test_long_table_of_flux_and_pandas():
    pandas = pytest.importorskip("pandas")
    path = CORPUS / "oitools" / \
        "GRAVI.2016-06-23T03:10:17.458_singlesciviscalibrated.fits"
    if not path.is_file():
        pytest.skip("the corpus is absent")
    f = oifile.open(path)
    rows = f.to_rows("OI_FLUX")
    # This file names its flux column FLUX.
    assert "FLUX" in f.flux[0].columns
    assert rows["fluxdata"][:5].tolist() == f.flux[0]["FLUX"][0].tolist()
    assert "ucoord" not in rows and len(rows["stations"][0]) == 2
    frame = f.to_pandas("OI_T3")
    assert list(frame.columns)[7:11] == ["u1coord", "v1coord", "u2coord",
                                         "v2coord"]
    assert len(frame) == sum(t.t3phi.size for t in f.t3)
    assert frame["stations"][0].count("-") == 2


def test_tables_without_rows():
    # The first OI_VIS2 told it has no rows; its bytes stay where they were.
    data = bytearray(crafted_bytes())
    hdus = fits.open(io.BytesIO(bytes(data)))
    start = hdus.fileinfo(hdus.index_of(("OI_VIS2", 1)))["hdrLoc"]
    card = data.index(b"NAXIS2  =", start)
    data[card:card + 80] = b"%-80s" % b"NAXIS2  =                    0"
    f = oifile.File.from_bytes(bytes(data))
    t = f.vis2[0]
    assert len(t) == 0
    shapes = dict((name, t[name].shape) for name in t.columns)
    assert shapes["VIS2DATA"] == (0, 3) and shapes["MJD"] == (0,)
    assert shapes["NAMES"] == (0, 3) and t.names.dtype.kind == "U"
    assert t.var.shape == (0,) and t.station_names == ()
    assert t.target_names.shape == (0,)
    assert len(f.to_rows("OI_VIS2")["mjd"]) == 9


def test_a_file_read_from_its_path(tmp_path):
    """Read from a path, with pread into memory of its own, every column
    and the image are astropy's."""
    path = tmp_path / "crafted.fits"
    path.write_bytes(crafted_bytes())
    hdus = fits.open(io.BytesIO(crafted_bytes()))
    with oifile.open(path) as f:
        for table in f.tables:
            other = hdus[table._d["number"] - 1]
            for name in table.columns:
                assert_column_matches(table, name, other.data[name])
        assert f.others[0].data.tolist() == hdus["PICTURE"].data.tolist()


# Run in a child: were any array a view of a map of the file, touching it
# once the file is cut short would kill the interpreter with SIGBUS.
CHANGED_AFTER_OPEN = r"""
import sys
import oifile

path, change = sys.argv[1:]
f = oifile.open(path)
first = f.vis2[0]
kept = [(a, a.tolist()) for a in (first.vis2data, first.flag, first.var,
                                  first.names, f.target["TARGET"])]
data = open(path, "rb").read()
with open(path, "r+b") as stream:
    if change == "truncated":
        stream.truncate(f.vis2[1]._d["data_start"])
    elif change == "emptied":
        stream.truncate(0)
    else:  # the same bytes written again: the same size, a new time
        stream.write(data)
for array, values in kept:
    assert array.tolist() == values
# Read before the change: the table's bytes are in memory.
assert first.vis2err.shape == first.vis2data.shape
for read in (lambda: f.vis2[1].flag, lambda: f.vis2[1]["VIS2DATA"],
             lambda: f.others[0].data, f.to_hdulist):
    try:
        read()
    except oifile.FitsError as error:
        print(error.strerror)
    else:
        print("read")
"""


SHORT = "the file is shorter than its header says"
CHANGED = "the file has changed since it was opened"


# What each read of CHANGED_AFTER_OPEN says: the image lies before the cut,
# whole but in a file that changed.
@pytest.mark.parametrize("change,reasons", [
    ("truncated", [SHORT, SHORT, CHANGED, SHORT]),
    ("emptied", [SHORT] * 4),
    ("rewritten", [CHANGED] * 4),
])
def test_a_file_that_changes_after_open(tmp_path, change, reasons):
    """Arrays read before the file changed keep their values; what is
    read after says what happened to the file, naming the HDU and the
    column, and never crashes."""
    import os
    import subprocess
    import sys
    path = tmp_path / "crafted.fits"
    path.write_bytes(crafted_bytes())
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CHANGED_AFTER_OPEN,
                           str(path), change], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, (done.returncode, done.stderr)
    said = done.stdout.splitlines()
    where = ["HDU 7 (OI_VIS2): column FLAG: ",
             "HDU 7 (OI_VIS2): column VIS2DATA: ", "HDU 4 (PICTURE): ", ""]
    assert said == ["%s: %s%s" % (path, w, reason)
                    for w, reason in zip(where, reasons)]
