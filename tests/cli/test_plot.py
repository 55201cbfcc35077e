"""tolvane plot: figures of real files for each way of colouring them, the
output file's handling, and what runs."""
import os
import re
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
image = pytest.importorskip("matplotlib.image")

CORPUS = Path(os.environ.get("TOLVANE_CORPUS", "/work/shared/corpus"))

# Several instruments and arrays: VLTI/PIONIER with two wavelength setups,
# VLTI/GRAVITY with ~1700 channels, CHARA/MIRC, and NPOI with no
# unflagged value at all.
CORPUS_SETS = [
    ["oitools/2012-03-24_ALL_oiDataCalib.fits", "oitools/T_PYX_oiDataCalib.fits"],
    ["oitools/GRAVITY.2016-01-09T05-37-06_singlesci_calibrated.fits"],
    ["regislachaume-oifits/chara-mirc-oifits.fits", "oitools/2004-FKV1137.fits"],
]


@pytest.fixture
def plot_available(tolvane, tmp_path, observations):
    """Skips when this tolvane was built without the Python modules."""
    run = tolvane("plot", "-o", tmp_path / "probe.png", observations[0])
    if run.returncode != 0 and "without its Python modules" in run.stderr:
        pytest.skip("built without the Python modules")
    assert run.returncode == 0, run.stderr


# The files of CORPUS_SETS that hold OI_FLUX tables: their figure has a
# fourth panel.
WITH_FLUX = {"oitools/GRAVITY.2016-01-09T05-37-06_singlesci_calibrated.fits"}


def coloured_share(pixels, panels=3):
    """The share of pixels of each part of the picture (a panel each) in a
    saturated colour: data points, not axes, text or grid."""
    rgb = pixels[..., :3]
    saturated = rgb.max(axis=-1) - rgb.min(axis=-1) > 0.25
    width = pixels.shape[1]
    return [saturated[:, i * width // panels:(i + 1) * width // panels].mean()
            for i in range(panels)]


def check_png(path, panels_with_data=3, panels=3):
    pixels = image.imread(str(path))
    height, width = pixels.shape[:2]
    # 15 inches at 110 dots (19.5 with the flux's panel), 5.4 to 7 inches
    # high with the legend.
    assert width == {3: 1650, 4: 2145}[panels] and 590 <= height <= 800, \
        pixels.shape
    shares = coloured_share(pixels, panels)
    assert sum(s > 0.0003 for s in shares) >= panels_with_data, shares
    # The white background is most of it: this is a plot, not a blot.
    assert (pixels[..., :3].min(axis=-1) > 0.95).mean() > 0.6
    return shares


@pytest.mark.skipif(not CORPUS.is_dir(), reason="no corpus folder")
@pytest.mark.parametrize("by", ["instrument", "night", "target", "file"])
@pytest.mark.parametrize("names", CORPUS_SETS, ids=lambda n: n[0].split("/")[-1])
def test_corpus_files_for_each_grouping(names, by, tolvane, tmp_path,
                                        plot_available):
    out = tmp_path / ("plot-%s.png" % by)
    run = tolvane("plot", "--by", by, "-o", out, *[CORPUS / n for n in names])
    assert (run.returncode, run.stderr) == (0, ""), run.stderr
    panels = 4 if WITH_FLUX & set(names) else 3
    check_png(out, panels_with_data=panels, panels=panels)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["probe.png", out.name, "obs"])


@pytest.mark.parametrize("suffix, magic", [(".pdf", b"%PDF-"),
                                           (".SVG", b"<?xml"),
                                           (".png", b"\x89PNG")])
def test_formats_by_suffix(suffix, magic, tolvane, tmp_path, observations,
                           plot_available):
    out = tmp_path / ("nights" + suffix)
    run = tolvane("plot", "-o", out, *observations)
    assert run.returncode == 0, run.stderr
    data = out.read_bytes()
    assert data.startswith(magic) and len(data) > 20000
    if suffix == ".SVG":
        assert b"<svg" in data[:2000]
        # Axis labels with their units, and the legend, as text.
        for text in (b"Closure phase (deg)", b"NIR_LR", b"VIS_HR"):
            assert text in data, text


def test_target_keeps_one_star(tolvane, tmp_path, observations, plot_available):
    both = tmp_path / "both.svg"
    one = tmp_path / "one.svg"
    assert tolvane("plot", "--by", "target", "-o", both, *observations).returncode == 0
    run = tolvane("plot", "--by", "target", "--target", "HD 101531", "-o", one,
                  *observations)
    assert run.returncode == 0, run.stderr
    assert b"HD 100546" in both.read_bytes()
    assert b"HD 101531" in one.read_bytes() and b"HD 100546" not in one.read_bytes()

    run = tolvane("plot", "--target", "nobody", "-o", tmp_path / "none.png",
                  *observations)
    assert run.returncode == 1
    assert "no unflagged data of target 'nobody'" in run.stderr
    assert "'HD 100546', 'HD 101531'" in run.stderr
    assert not (tmp_path / "none.png").exists()


def test_output_is_refused_replaced_or_never_half_written(tolvane, tmp_path,
                                                          observations,
                                                          plot_available):
    out = tmp_path / "taken.png"
    out.write_bytes(b"keep me")
    run = tolvane("plot", "-o", out, observations[0])
    assert run.returncode == 1 and "exists" in run.stderr
    assert out.read_bytes() == b"keep me"
    assert tolvane("plot", "-f", "-o", out, observations[0]).returncode == 0
    check_png(out)

    run = tolvane("plot", "-o", tmp_path / "no such folder" / "x.png",
                  observations[0])
    assert run.returncode == 1 and "x.png" in run.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["obs", "probe.png", "taken.png"])


def test_names_starting_with_a_dash(tolvane, tmp_path, observations,
                                    plot_available):
    dashed = tmp_path / "-night.fits"
    dashed.write_bytes(observations[1].read_bytes())
    run = tolvane("plot", "-o", "-out.png", "--", "-night.fits", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    check_png(tmp_path / "-out.png", panels_with_data=3)


def test_unreadable_input(tolvane, tmp_path, observations, plot_available):
    bad = tmp_path / "bad.fits"
    bad.write_text("not FITS\n" * 400)
    for path, why in ((bad, "does not look like a FITS file"), (tmp_path / "missing.fits",
                                          "No such file")):
        run = tolvane("plot", "-o", tmp_path / "out.png", observations[0], path)
        assert run.returncode == 1
        assert run.stderr.startswith("tolvane: %s: " % path) and why in run.stderr
    assert not (tmp_path / "out.png").exists()


@pytest.mark.parametrize("args, message", [
    (["x.fits"], "no output file given"),
    (["-o", "out.jpg", "x.fits"], "OUT must end in .png, .pdf or .svg"),
    (["-o", "out.png"], "no input files given"),
    (["--by", "moon", "-o", "out.png", "x.fits"], "--by: 'moon' is none of"),
    (["--colour", "-o", "out.png", "x.fits"], "unknown option '--colour'"),
    (["-o"], "option '-o' needs an argument"),
])
def test_usage_mistakes(args, message, tolvane, tmp_path):
    run = tolvane("plot", *args, cwd=tmp_path)
    assert run.returncode == 2
    assert message in run.stderr
    assert "usage: tolvane plot" in run.stderr
    assert list(tmp_path.iterdir()) == []


def test_the_environment_and_folder_do_not_choose_what_runs(tolvane, tmp_path,
                                                            observations,
                                                            plot_available):
    """Modules named oiplot, oifile or numpy in the current folder or on
    PYTHONPATH, and PYTHONSTARTUP, are never run."""
    trap = tmp_path / "trap"
    trap.mkdir()
    marker = tmp_path / "ran"
    for name in ("oiplot", "oifile", "numpy", "matplotlib", "sitecustomize"):
        (trap / (name + ".py")).write_text(
            "open(%r, 'a').write(%r)\nraise SystemExit(7)\n" % (str(marker), name))
    (trap / "startup.py").write_text("open(%r, 'a').write('startup')\n" % str(marker))
    environment = dict(os.environ, PYTHONPATH=str(trap), PYTHONHOME=str(trap),
                       PYTHONSTARTUP=str(trap / "startup.py"),
                       PYTHONUSERBASE=str(trap))
    import subprocess
    run = subprocess.run([os.environ["TOLVANE"], "plot", "-o", "out.png",
                          str(observations[0])], cwd=trap, env=environment,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert not marker.exists()
    check_png(trap / "out.png")


def test_help_and_man_page(tolvane, man_page):
    run = tolvane("plot", "--help")
    assert run.returncode == 0 and run.stderr == ""
    assert run.stdout.splitlines()[0] == "usage: tolvane plot [options] -o OUT IN1 [IN2 ...]"
    assert "plot -o OUT IN..." in tolvane("--help").stdout
    for option in set(re.findall(r"--[a-z][a-z-]+", run.stdout)):
        assert option.replace("-", r"\-") in man_page, option
    assert ".SS plot" in man_page and ".B tolvane plot" in man_page


def test_a_copy_of_the_program_runs_the_installed_module(tmp_path, observations,
                                                         plot_available):
    """Only the program the build made runs the build folder's module; any
    other copy runs the one installed, or says that it is missing."""
    import shutil
    import subprocess
    copy = tmp_path / "elsewhere" / "tolvane"
    copy.parent.mkdir()
    shutil.copy2(os.environ["TOLVANE"], copy)
    run = subprocess.run([str(copy), "plot", "-o", str(tmp_path / "x.png"),
                          str(observations[0])], capture_output=True, text=True,
                         timeout=120)
    built = str(Path(os.environ["TOLVANE"]).resolve().parent)
    if run.returncode != 0:
        assert "oiplot.py is missing" in run.stderr, run.stderr
        assert built not in run.stderr
