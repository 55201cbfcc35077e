"""Fixtures for the Python modules' tests.

The modules come from PYTHONPATH (the build's python/ folder); the example
programs from TOLVANE_EXAMPLES, by default the build's examples/ folder.
"""
import ctypes
import os
import subprocess
import sys
from pathlib import Path

import pytest

import oifile

CORPUS = Path(os.environ.get("TOLVANE_CORPUS", "/work/shared/corpus"))


def examples_dir():
    # The package is build/python/oifile/.
    default = Path(oifile.__file__).resolve().parents[2] / "examples"
    return Path(os.environ.get("TOLVANE_EXAMPLES", default))


def example(name):
    path = examples_dir() / name
    if not path.is_file():
        pytest.fail("example program %s is missing: build the project first" % path)
    return path


@pytest.fixture(scope="session")
def nights(tmp_path_factory):
    """The three example nights that the observe program writes, as paths:
    two arrays, two instruments, the same two targets under other IDs."""
    out = tmp_path_factory.mktemp("nights")
    listed = subprocess.run([str(example("observe")), str(out)], check=True,
                            capture_output=True, text=True).stdout.split()
    assert len(listed) == 3
    return [Path(p) for p in listed]


def catalogue(*names):
    """A dataset that holds only a target table, one row per name."""
    dataset = oifile.OiFits()
    for name in names:
        dataset.add_target(name)
    return dataset


def target_names(dataset):
    return [t.target for t in dataset.targets]


def run_python(code):
    """Runs code in a fresh interpreter with the same module path; returns
    its standard output."""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True,
                          text=True, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    return done.stdout


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
        "fsmblks", "uordblks", "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _Mallinfo2


def heap_in_use():
    """Bytes the C heap has handed out and not taken back."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def heap_growth(action, repeat=200):
    """How much the C heap grows over repeat calls of action, after a few
    calls that let caches settle."""
    for _ in range(5):
        action()
    before = heap_in_use()
    for _ in range(repeat):
        action()
    return heap_in_use() - before
