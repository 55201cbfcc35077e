"""oifile.check(path): the findings of the library's checks, as dicts, the
same that `tolvane check --format json` prints."""
import json
import subprocess

import pytest

import oifile
from conftest import CORPUS, examples_dir

KEYS = {"rule", "severity", "hdu", "extname", "extver", "rows", "count",
        "column", "keyword", "message"}


def test_clean_files_have_no_findings(nights):
    for night in nights:
        assert oifile.check(night) == []
        assert oifile.check(str(night).encode()) == []


def test_findings_are_what_the_command_prints(nights, tmp_path):
    from astropy.io import fits
    broken = tmp_path / "broken.fits"
    with fits.open(nights[0]) as hdus:
        hdus["OI_TARGET"].data["TARGET_ID"][0] = 0
        hdus["OI_VIS2"].data["STA_INDEX"][1] = [1, 99]
        hdus.writeto(broken)
    findings = oifile.check(broken)
    assert {f["rule"] for f in findings} >= {"target.id-min",
                                             "ref.sta-index"}
    for f in findings:
        assert set(f) == KEYS
        assert f["severity"] in ("error", "warning", "info")
        assert f["count"] >= max(1, len(f["rows"]))
    program = examples_dir().parent / "tolvane"
    if not program.is_file():
        pytest.skip("no tolvane program beside the examples")
    run = subprocess.run([str(program), "check", "--format", "json",
                          str(broken)], capture_output=True, text=True)
    assert run.returncode == 2, run.stderr
    assert json.loads(run.stdout)["files"][0]["findings"] == findings


@pytest.mark.skipif(not CORPUS.is_dir(), reason="no corpus of real files")
def test_a_real_file():
    findings = oifile.check(CORPUS / "OITOOLS.jl" / "AlphaCenB.oifits")
    assert {(f["rule"], f["hdu"], f["message"]) for f in findings} >= {
        ("ref.sta-index", 7,
         "STA_INDEX 7 is not a station of OI_ARRAY 'VLTI'")}


def test_unreadable_files_raise(tmp_path):
    with pytest.raises(FileNotFoundError):
        oifile.check(tmp_path / "missing.fits")
    with pytest.raises(IsADirectoryError):
        oifile.check(tmp_path)
    text = tmp_path / "text[1].fits"
    text.write_text("not FITS")
    with pytest.raises(oifile.FitsError) as raised:
        oifile.check(text)
    assert raised.value.filename == str(text)
    assert str(text) in raised.value.strerror
    assert "/proc/self/fd" not in raised.value.strerror
