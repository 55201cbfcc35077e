"""Fixtures for running the built tolvane program.

CTest passes the paths of the programs in the environment: TOLVANE (the
command under test), TOLVANE_OBSERVE (the example observation generator),
TOLVANE_CLI_FIXTURE (tests/cli/fixture.cpp) and TOLVANE_MAN_PAGE.
"""
import os
import subprocess
import sys
from pathlib import Path

import pytest


def _program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} is not set; run these tests through ctest")
    return path


@pytest.fixture
def tolvane():
    """Runs tolvane with the given arguments; returns the CompletedProcess."""
    program = _program("TOLVANE")

    def run(*args, cwd=None):
        return subprocess.run([program, *map(str, args)], cwd=cwd,
                              capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL)
    return run


@pytest.fixture
def observations(tmp_path):
    """The three example observation files, in night order."""
    folder = tmp_path / "obs"
    folder.mkdir()
    out = subprocess.run([_program("TOLVANE_OBSERVE"), folder], check=True,
                         capture_output=True, text=True)
    return [Path(line) for line in out.stdout.split()]


@pytest.fixture
def make_file(tmp_path):
    """make_file(kind, name, *args): writes a fixture file, returns its path."""
    program = _program("TOLVANE_CLI_FIXTURE")

    def make(kind, name, *args):
        path = tmp_path / name
        subprocess.run([program, kind, path, *map(str, args)], check=True)
        return path
    return make


@pytest.fixture
def man_page():
    return Path(_program("TOLVANE_MAN_PAGE")).read_text()


def read_back(path):
    """Reads every column of every OI table of path with the build's
    oifile.open, where the build has its Python modules (ctest says where),
    and checks that it finds the tables and rows astropy finds; a no-op
    without the modules."""
    folder = os.environ.get("TOLVANE_PYTHON_MODULES")
    if not folder:
        return
    if folder not in sys.path:
        sys.path.insert(0, folder)
    import oifile
    from astropy.io import fits
    with oifile.open(path) as f, fits.open(path) as hdus:
        kinds = oifile.kinds()
        expected = [(h.name, h.header["NAXIS2"]) for h in hdus[1:]
                    if h.name in kinds and h.header.get("XTENSION") == "BINTABLE"]
        assert [(t.kind, len(t)) for t in f.tables] == expected, path
        for table in f.tables:
            for name in table.columns:
                table[name]
