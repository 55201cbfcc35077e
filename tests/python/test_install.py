"""pip install of the project into fresh virtual environments, offline, as
the README shows it: one made with --system-site-packages, which sees
Debian's numpy and matplotlib, and a plain one, which does not.

Each builds from a copy of the source tree (without its build folder), so
that nothing is written into the tree under test.
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import CORPUS

ROOT = Path(__file__).resolve().parents[2]
WHEELS = "/usr/share/python-wheels"


def run(command, **kwargs):
    done = subprocess.run([str(c) for c in command], capture_output=True,
                          text=True, timeout=600, **kwargs)
    assert done.returncode == 0, "%s\n%s\n%s" % (command, done.stdout,
                                                 done.stderr)
    return done.stdout


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    if not any(Path(WHEELS).glob("wheel-*.whl")):
        pytest.fail("no wheel package in %s: install python3-wheel-whl "
                    "(make test does)" % WHEELS)
    copy = tmp_path_factory.mktemp("source") / "tolvane"
    shutil.copytree(ROOT, copy, ignore=shutil.ignore_patterns(
        "build", ".git", "__pycache__", "*.pyc", ".pytest_cache"))
    return copy


def environment(tmp_path):
    """The environment of the commands: none of the build's module path,
    pip's cache in the test's folder."""
    env = dict(os.environ, PIP_CACHE_DIR=str(tmp_path / "pip-cache"),
               PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    return env


def install(venv, source, tmp_path, *options):
    env = environment(tmp_path)
    run([sys.executable, "-m", "venv", *options, venv], env=env)
    python = venv / "bin" / "python"
    # The command the README shows, as it shows it.
    run([venv / "bin" / "pip", "install", "--no-index", "--find-links",
         WHEELS, "."], cwd=source, env=env)
    return python, env


def inputs(tmp_path):
    names = ["oitools/2012-03-24_ALL_oiDataCalib.fits",
             "oitools/T_PYX_oiDataCalib.fits"]
    if CORPUS.is_dir():
        return [str(CORPUS / n) for n in names]
    from conftest import example
    out = tmp_path / "nights"
    out.mkdir()
    return run([example("observe"), out]).split()[:2]


SESSION = r"""
import sys
import numpy as np
from astropy.io import fits
import oifile, oiplot

assert oifile.__file__.startswith(sys.prefix), oifile.__file__
assert oiplot.__file__.startswith(sys.prefix), oiplot.__file__
paths = sys.argv[1:3]
nights = [oifile.OiFits(p) for p in paths]
for path, night in zip(paths, nights):
    with fits.open(path) as hdus:
        first = [h for h in hdus if h.name == "OI_VIS2"][0]
        table = night.vis2[0]
        np.testing.assert_array_equal(table.vis2data,
                                      first.data["VIS2DATA"].reshape(len(table), -1))
        wave = table.wavelength.eff_wave.astype(float)
        by_hand = np.hypot(first.data["UCOORD"], first.data["VCOORD"])[:, None] / wave
        np.testing.assert_allclose(table.spatial_frequency, by_hand, rtol=1e-12)
merged = oifile.merge(nights)
assert merged.numVis2 == sum(n.numVis2 for n in nights)
figure = oiplot.plot(merged, by="night")
oiplot.save(figure, sys.argv[3])
print("ok", len(figure.axes))
"""

PLAIN = r"""
import sys
import oifile, oiplot
night = oifile.OiFits(sys.argv[1])
table = night.vis2[0]
print(table.insname, len(table) > 0)
for action in (lambda: table.vis2data, lambda: oiplot.plot(night)):
    try:
        action()
    except ImportError as error:
        print("ImportError:", error)
"""


def test_install_into_venvs(source, tmp_path):
    # Seeing Debian's numpy and matplotlib: the whole session.
    python, env = install(tmp_path / "full", source, tmp_path,
                          "--system-site-packages")
    paths = inputs(tmp_path)
    png = tmp_path / "merged.png"
    out = run([python, "-c", SESSION] + paths + [png], env=env, cwd=tmp_path)
    assert out.split() == ["ok", "3"]
    assert png.read_bytes().startswith(b"\x89PNG") and png.stat().st_size > 50000

    # A plain one: the modules import and read; arrays and plots say what
    # they lack.
    python, env = install(tmp_path / "plain", source, tmp_path)
    out = run([python, "-c", PLAIN, paths[0]], env=env, cwd=tmp_path).splitlines()
    assert out[0].endswith(" True")
    assert out[1].startswith("ImportError: the arrays of oifile's tables need numpy")
    assert out[2].startswith("ImportError: oiplot needs numpy and matplotlib")
    # Nothing was written into the tree copied.
    assert not (source / "python" / "tolvane.egg-info").exists()
