"""oiplot.plot: the figure it returns, what each grouping puts in the legend,
and the points it leaves out."""
import io

import numpy as np
import pytest

import oifile

oiplot = pytest.importorskip("oiplot")
pytest.importorskip("matplotlib")


def legend_texts(figure):
    return [t.get_text() for t in figure.legends[0].get_texts()]


def plotted(axes):
    """The y values drawn in a panel, from its error-bar lines."""
    values = [line.get_ydata() for line in axes.get_lines()
              if line.get_linestyle() == "None"]
    return np.concatenate(values) if values else np.zeros(0)


def test_the_figure_and_its_panels(nights):
    figure = oiplot.plot([str(p) for p in nights])
    from matplotlib.figure import Figure
    assert isinstance(figure, Figure)
    uv, v2, cp = figure.axes
    assert (uv.get_xlabel(), uv.get_ylabel()) == ("u (Mλ), East to the left",
                                                  "v (Mλ), North up")
    assert v2.get_xlabel() == "Spatial frequency B/λ (Mλ)" and v2.get_ylabel() == "V²"
    assert cp.get_ylabel() == "Closure phase (deg)"
    # East to the left, symmetric, every baseline twice.
    left, right = uv.get_xlim()
    assert left > 0 > right and left == -right
    offsets = np.concatenate([c.get_offsets() for c in uv.collections])
    assert np.allclose(np.sort(offsets[:, 0]), np.sort(-offsets[:, 0]))
    # V² in [0, 1] with room around it; every point inside the limits.
    low, high = v2.get_ylim()
    values = plotted(v2)
    assert low < 0 and high > 1 and values.min() >= low and values.max() <= high
    # The three nights: 24 V² and 8 closure-phase records each, of 8
    # channels (NIR_LR, nights 1 and 3) or 16 (VIS_HR, night 2, 8 closure
    # phases of it flagged).
    assert legend_texts(figure) == ["NIR_LR  (384 V², 128 CP)",
                                    "VIS_HR  (384 V², 120 CP)"]
    assert figure.legends[0].get_title().get_text() == "Instrument"


@pytest.mark.parametrize("by, names, title", [
    ("night", ["2024-03-14", "2024-03-15", "2024-03-16"],
     "Night (UT date it starts on)"),
    ("target", ["HD 100546", "HD 101531"], "Target"),
    ("file", ["night1_north_nir.fits", "night2_south_vis.fits",
              "night3_south_nir.fits"], "File"),
])
def test_groupings(by, names, title, nights):
    figure = oiplot.plot(nights, by=by)
    assert [t.split("  ")[0] for t in legend_texts(figure)] == names
    assert figure.legends[0].get_title().get_text() == title


def test_target_and_datasets(nights):
    datasets = [oifile.OiFits(p) for p in nights]
    merged = oifile.merge(datasets)
    figure = oiplot.plot(merged, by="target", target="HD 101531")
    assert legend_texts(figure) == ["HD 101531  (384 V², 124 CP)"]
    assert figure._suptitle.get_text().startswith("HD 101531  ·  dataset 1")
    figure = oiplot.plot(datasets, by="file")
    assert [t.split("  ")[0] for t in legend_texts(figure)] == [
        "dataset 1", "dataset 2", "dataset 3"]


def test_flagged_and_useless_points_are_left_out(nights):
    hdus = oifile.OiFits(nights[0]).to_hdulist()
    vis2 = hdus["OI_VIS2"].data
    vis2["FLAG"][:4] = True
    vis2["VIS2DATA"][:4] = 7.0        # drawn, they would stand out
    vis2["VIS2DATA"][4, 0] = np.nan
    vis2["VIS2ERR"][5, 0] = 3.0       # an error wider than V²'s range
    hdus["OI_T3"].data["FLAG"][0] = True
    out = io.BytesIO()
    hdus.writeto(out)
    figure = oiplot.plot(oifile.OiFits.from_bytes(out.getvalue()))
    uv, v2, cp = figure.axes
    values = plotted(v2)
    assert len(values) == 24 * 8 - 4 * 8 - 2 and values.max() < 2
    assert len(plotted(cp)) == 8 * 8 - 8
    # The coverage leaves out the flagged baselines too, both signs.
    assert len(np.concatenate([c.get_offsets() for c in uv.collections])) == 2 * (
        24 * 8 - 4 * 8)
    assert any("42 flagged, undefined or unconstrained values left out" ==
               t.get_text() for t in figure.texts)


def test_refusals(nights):
    with pytest.raises(ValueError, match="by must be one of"):
        oiplot.plot(nights, by="moon")
    with pytest.raises(ValueError, match="no unflagged data of target 'nobody'"):
        oiplot.plot(nights, target="nobody")
    with pytest.raises(ValueError, match="nothing to plot"):
        oiplot.plot([])
    with pytest.raises(FileNotFoundError):
        oiplot.plot("missing.fits")
    figure = oiplot.plot(nights[0])
    with pytest.raises(ValueError, match="must end in .png, .pdf or .svg"):
        oiplot.save(figure, "out.jpg")


def test_drawing_into_a_given_figure(nights, tmp_path):
    from matplotlib.figure import Figure
    mine = Figure(figsize=(12, 5))
    assert oiplot.plot(nights[0], figure=mine, title="Night 1") is mine
    assert mine._suptitle.get_text() == "Night 1"
    path = tmp_path / "night.pdf"
    oiplot.save(mine, path)
    assert path.read_bytes().startswith(b"%PDF-")
    with pytest.raises(FileExistsError):
        oiplot.save(mine, path)
    oiplot.save(mine, path, overwrite=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["night.pdf"]


def test_documented():
    for name in ("plot", "save", "main", "GROUPINGS"):
        assert getattr(oiplot, name) is not None
    for function in (oiplot.plot, oiplot.save, oiplot.main):
        assert function.__doc__
    assert oiplot.__doc__


def test_flux_and_revision_2_files_plot_whole_and_silently(nights, tmp_path,
                                                           capfd):
    from conftest import CORPUS
    merged = tmp_path / "merged.fits"
    oifile.merge_files([str(p) for p in nights], str(merged))
    # The lossless merge writes revision 2; no flux, so three panels.
    assert len(oiplot.plot(merged).axes) == 3
    gravity = CORPUS / "regislachaume-oifits" / "gravity-1.fits"
    if not gravity.is_file():
        pytest.skip("the corpus is absent")
    figure = oiplot.plot([merged, gravity])
    uv, v2, cp, flux = figure.axes
    assert (flux.get_xlabel(), flux.get_title()) == ("Wavelength (µm)", "Flux")
    f = oifile.open(gravity)
    # This file names its flux column FLUX.
    drawn = sum(int(np.count_nonzero(~t.flag & np.isfinite(t["FLUX"]) &
                                     np.isfinite(t.fluxerr))) for t in f.flux)
    assert len(plotted(flux)) == drawn > 0
    assert legend_texts(figure)[-1].endswith(" flux)")
    assert capfd.readouterr() == ("", "")


def test_a_dozen_groups_and_more_stay_apart(nights, tmp_path):
    copies = []
    for i in range(24):
        copy = tmp_path / ("copy%02d.fits" % i)
        copy.write_bytes(nights[i % 3].read_bytes())
        copies.append(copy)
    figure = oiplot.plot(copies, by="file")
    legend = figure.legends[0]
    handles = getattr(legend, "legend_handles", None) or legend.legendHandles
    styles = [(tuple(h.get_color()), h.get_marker()) for h in handles]
    assert len(styles) == 24 and len(set(styles)) == 24
    # Twenty colours of a qualitative palette, then the next marker.
    assert len(set(c for c, _ in styles)) == 20
    assert [m for _, m in styles].count("o") == 20
