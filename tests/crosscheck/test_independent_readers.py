"""Files written by tolvane, read by software that owes it nothing.

astropy must find in them the tables, keywords, formats and values the
library held in memory (the JSON account written beside each file by
crosscheck_dump), and fitsverify must report no error. On the real files of
the corpus the same account also shows that the library read what astropy
reads there.
"""

import json
import math
import os
import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

from corpus import corpus_dir, corpus_manifest

fits = pytest.importorskip("astropy.io.fits")

# astropy warns of every zero-channel column, which the sample holds on
# purpose.
pytestmark = pytest.mark.filterwarnings(
    "ignore:Field .* has a repeat count of 0:UserWarning")

DUMP = os.environ.get("TOLVANE_CROSSCHECK_DUMP")
SOURCE = Path(os.environ.get("TOLVANE_SOURCE_DIR", Path(__file__).parents[2]))

# The layout of each table as the library writes it: column, TFORM ("?"
# for the table's channel count), TUNIT, and whether the record holds the
# values in single precision.
LAYOUT = {
    "OI_TARGET": [
        ("TARGET_ID", "I", ""), ("TARGET", "16A", ""), ("RAEP0", "D", "deg"),
        ("DECEP0", "D", "deg"), ("EQUINOX", "E", "yr"), ("RA_ERR", "D", "deg"),
        ("DEC_ERR", "D", "deg"), ("SYSVEL", "D", "m/s"), ("VELTYP", "8A", ""),
        ("VELDEF", "8A", ""), ("PMRA", "D", "deg/yr"), ("PMDEC", "D", "deg/yr"),
        ("PMRA_ERR", "D", "deg/yr"), ("PMDEC_ERR", "D", "deg/yr"),
        ("PARALLAX", "E", "deg"), ("PARA_ERR", "E", "deg"),
        ("SPECTYP", "16A", ""),
    ],
    "OI_ARRAY": [
        ("TEL_NAME", "16A", ""), ("STA_NAME", "16A", ""), ("STA_INDEX", "I", ""),
        ("DIAMETER", "E", "m"), ("STAXYZ", "3D", "m"),
    ],
    "OI_WAVELENGTH": [("EFF_WAVE", "E", "m"), ("EFF_BAND", "E", "m")],
    "OI_VIS": [
        ("TARGET_ID", "I", ""), ("TIME", "D", "s"), ("MJD", "D", "day"),
        ("INT_TIME", "D", "s"), ("VISAMP", "?D", ""), ("VISAMPERR", "?D", ""),
        ("VISPHI", "?D", "deg"), ("VISPHIERR", "?D", "deg"),
        ("UCOORD", "1D", "m"), ("VCOORD", "1D", "m"), ("STA_INDEX", "2I", ""),
        ("FLAG", "?L", ""),
    ],
    "OI_VIS2": [
        ("TARGET_ID", "I", ""), ("TIME", "D", "s"), ("MJD", "D", "day"),
        ("INT_TIME", "D", "s"), ("VIS2DATA", "?D", ""), ("VIS2ERR", "?D", ""),
        ("UCOORD", "1D", "m"), ("VCOORD", "1D", "m"), ("STA_INDEX", "2I", ""),
        ("FLAG", "?L", ""),
    ],
    "OI_T3": [
        ("TARGET_ID", "I", ""), ("TIME", "D", "s"), ("MJD", "D", "day"),
        ("INT_TIME", "D", "s"), ("T3AMP", "?D", ""), ("T3AMPERR", "?D", ""),
        ("T3PHI", "?D", "deg"), ("T3PHIERR", "?D", "deg"),
        ("U1COORD", "1D", "m"), ("V1COORD", "1D", "m"), ("U2COORD", "1D", "m"),
        ("V2COORD", "1D", "m"), ("STA_INDEX", "3I", ""), ("FLAG", "?L", ""),
    ],
}
KINDS = list(LAYOUT)
SINGLE = {"EQUINOX", "PARALLAX", "PARA_ERR", "DIAMETER", "EFF_WAVE", "EFF_BAND"}
STRINGS = {"TARGET", "VELTYP", "VELDEF", "SPECTYP", "TEL_NAME", "STA_NAME"}
DATA_KINDS = {"OI_VIS", "OI_VIS2", "OI_T3"}
FIRST_CHANNEL = {"OI_VIS": "VISAMP", "OI_VIS2": "VIS2DATA", "OI_T3": "T3AMP"}


def value(v):
    return float(v) if isinstance(v, str) else v


def run_dump(*args):
    if DUMP is None:
        pytest.skip("TOLVANE_CROSSCHECK_DUMP is not set")
    subprocess.run([DUMP, *map(str, args)], check=True)


def tables_by_kind(hdul):
    """The binary tables of a file, grouped by EXTNAME in file order."""
    found = {kind: [] for kind in KINDS}
    for hdu in hdul[1:]:
        if isinstance(hdu, fits.BinTableHDU) and hdu.name in found:
            found[hdu.name].append(hdu)
    return found


def same_numbers(expected, actual, single):
    expected = np.array([value(v) for v in expected], dtype=np.float64)
    actual = np.asarray(actual)
    if single:
        actual = actual.astype(np.float32)
    actual = actual.astype(np.float64)
    return expected.shape == actual.shape and np.array_equal(
        expected, actual, equal_nan=True)


def check_columns(hdu, table, where):
    data = hdu.data
    for name, rows in table["columns"].items():
        if not rows:
            continue
        cells = data[name]
        for r, cell in enumerate(rows):
            if cell == []:
                # A zero-channel cell: astropy gives the field no cells at
                # all; its format says "0D" or "0L" (checked with the
                # layout).
                continue
            got = cells[r]
            at = f"{where} {name} row {r + 1}"
            if name in STRINGS:
                assert str(got).rstrip() == cell, at
            elif name == "FLAG":
                assert np.atleast_1d(got).astype(bool).tolist() == cell, at
            elif isinstance(cell, list):
                assert same_numbers(cell, np.atleast_1d(got), name in SINGLE), (
                    f"{at}: {got!r} != {cell!r}")
            else:
                assert same_numbers([cell], [got], name in SINGLE), (
                    f"{at}: {got!r} != {cell!r}")


def check_keys(hdu, kind, table, where, written):
    header = hdu.header
    for key, expected in table["keys"].items():
        at = f"{where} {key}"
        if key == "OI_REVN":
            assert header[key] == (1 if written else expected), at
        elif key == "ARRNAME" and kind in DATA_KINDS:
            # Written only when the table names an array.
            if written:
                assert (key in header) == (expected != ""), at
            assert str(header.get(key, "")).rstrip() == expected, at
        elif isinstance(expected, str):
            assert str(header[key]).rstrip() == expected, at
        else:
            assert float(header[key]) == expected, at


def check_layout(hdu, kind, table, extver):
    header = hdu.header
    if kind == "OI_TARGET":
        assert "EXTVER" not in header
    else:
        assert header["EXTVER"] == extver
        assert header.comments["EXTVER"] == f"ID number of this {kind}"
    assert header.comments["OI_REVN"] == "Revision number of the table definition"
    nwave = None
    if kind in DATA_KINDS:
        first = table["columns"][FIRST_CHANNEL[kind]]
        nwave = len(first[0]) if first else None
    cols = hdu.columns
    assert cols.names == [c[0] for c in LAYOUT[kind]]
    for (name, tform, unit), col in zip(LAYOUT[kind], cols):
        if "?" in tform:
            if nwave is None:
                continue
            tform = tform.replace("?", str(nwave))
        assert header[f"TFORM{cols.names.index(name) + 1}"] == tform, name
        assert (col.unit or "") == unit, name
    if kind == "OI_ARRAY":
        for axis in "XYZ":
            assert header.comments[f"ARRAY{axis}"] == (
                f"[m] Array centre {axis.lower()} coordinate")


def check_file(path, account, written):
    """Compares the file at path with the JSON account, kind by kind."""
    with fits.open(path, memmap=False) as hdul:
        found = tables_by_kind(hdul)
        if written:
            order = [hdu.name for hdu in hdul[1:]]
            expected = [kind for kind in KINDS for _ in account[kind]]
            assert order == expected
        for kind in KINDS:
            tables = account[kind]
            hdus = found[kind][: len(tables)]
            assert len(hdus) == len(tables), kind
            for i, (hdu, table) in enumerate(zip(hdus, tables)):
                where = f"{kind} #{i + 1}"
                check_keys(hdu, kind, table, where, written)
                check_columns(hdu, table, where)
                if written:
                    check_layout(hdu, kind, table, i + 1)


def fitsverify_errors(path):
    if shutil.which("fitsverify") is None:
        pytest.skip("fitsverify is not installed")
    out = subprocess.run(["fitsverify", str(path)], capture_output=True,
                         text=True).stdout
    found = re.search(r"Verification found (\d+) warning\(s\) and (\d+) "
                      r"error\(s\)", out)
    assert found, out
    return int(found.group(2)), out


def test_sample_as_astropy_reads_it(tmp_path):
    out, account = tmp_path / "sample.fits", tmp_path / "sample.json"
    run_dump("sample", out, account)
    check_file(out, json.loads(account.read_text()), written=True)


def test_sample_passes_fitsverify(tmp_path):
    out, account = tmp_path / "sample.fits", tmp_path / "sample.json"
    run_dump("sample", out, account)
    errors, report = fitsverify_errors(out)
    assert errors == 0, report


CORPUS_FILES = [row["file"] for row in corpus_manifest()
                if row["revision"] == "1" and "TGT" in row["hdus"]]


@pytest.mark.skipif(not CORPUS_FILES, reason="no corpus folder")
@pytest.mark.parametrize("name", CORPUS_FILES)
def test_corpus_file_read_and_rewritten(tmp_path, name):
    source = corpus_dir() / name
    out, account = tmp_path / "rewritten.fits", tmp_path / "rewritten.json"
    run_dump("rewrite", source, out, account)
    tables = json.loads(account.read_text())
    # What the library read is what astropy reads in the original...
    check_file(source, tables, written=False)
    # ...and what it wrote is what it read.
    check_file(out, tables, written=True)
    errors, report = fitsverify_errors(out)
    assert errors == 0, report
