"""tolvane summary, tolvane check, and the command line itself."""
import os
import re
from pathlib import Path

import pytest


def test_summary_of_one_file(tolvane, observations):
    run = tolvane("summary", observations[1])
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.startswith("OIFITS data:\n  1 OI_ARRAY tables:\n"
                                 "    ARRNAME='SOUTH'  3 elements\n")
    assert "INSNAME='VIS_HR'  16 channels    600.0-  900.0nm\n" in run.stdout


def test_summary_of_several_files_names_each(tolvane, observations, tmp_path):
    broken = tmp_path / "broken.fits"
    broken.write_text("not FITS")
    run = tolvane("summary", observations[0], broken, observations[2])
    assert run.returncode == 1
    assert run.stderr.startswith(f"tolvane: {broken}: ")
    parts = run.stdout.split("\n\n")
    assert len(parts) == 2
    for part, path in zip(parts, [observations[0], observations[2]]):
        assert part.startswith(f"{path}:\nOIFITS data:\n")
    single = tolvane("summary", observations[2]).stdout
    assert parts[1] == f"{observations[2]}:\n" + single


def test_summary_keeps_warnings_off_standard_output(tolvane, make_file):
    bad = make_file("dangling", "dangling.fits")
    run = tolvane("summary", bad)
    assert run.returncode == 0
    assert run.stdout.startswith("OIFITS data:\n")
    assert "WARNING" not in run.stdout
    assert run.stderr.splitlines() == [
        f"tolvane: {bad}: WARNING! Expecting value 1 for OI_REVN keyword in "
        "OI_VIS2 table. Got 2",
        f"tolvane: {bad}: warning: Missing OI_WAVELENGTH with INSNAME=GHOST "
        "(2 times)",
        f"tolvane: {bad}: warning: Missing OI_ARRAY with ARRNAME=NOARR",
    ]


def test_check_clean_files(tolvane, observations, tmp_path):
    merged = tmp_path / "merged.fits"
    assert tolvane("merge", "-o", merged, *observations).returncode == 0
    run = tolvane("check", *observations, merged)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")


def test_check_reports_each_inconsistency(tolvane, make_file):
    bad = make_file("dangling", "dangling.fits")
    run = tolvane("check", bad)
    assert run.returncode == 1
    assert run.stderr == ""
    assert run.stdout.splitlines() == [f"{bad}: {line}" for line in [
        "OI_TARGET: target name 'A' is in rows 1 and 3",
        "OI_TARGET: TARGET_ID 2 is in rows 2 and 3",
        "OI_VIS table 1: TARGET_ID 7 (1 record) names no OI_TARGET row",
        "OI_VIS table 1: STA_INDEX 3 (1 record) is not in OI_ARRAY 'ARR'",
        "OI_VIS table 1: STA_INDEX 4 (1 record) is not in OI_ARRAY 'ARR'",
        "OI_VIS2 table 1: OI_REVN is 2, not 1",
        "OI_VIS2 table 1: INSNAME 'GHOST' names no OI_WAVELENGTH table",
        "OI_VIS2 table 1: STA_INDEX 3 (1 record) is not in OI_ARRAY 'ARR'",
        "OI_VIS2 table 2: INSNAME 'GHOST' names no OI_WAVELENGTH table",
        "OI_T3 table 1: 3 channels, but OI_WAVELENGTH 'X' has 4",
        "OI_T3 table 1: ARRNAME 'NOARR' names no OI_ARRAY table",
    ]]


def test_check_unreadable_file_wins(tolvane, observations, make_file,
                                    tmp_path):
    bad = make_file("dangling", "dangling.fits")
    missing = tmp_path / "missing.fits"
    run = tolvane("check", observations[0], missing, bad)
    assert run.returncode == 2
    assert run.stderr == f"tolvane: {missing}: No such file or directory\n"
    assert run.stdout.startswith(f"{bad}: OI_TARGET: ")


CORPUS = Path(os.environ.get(
    "TOLVANE_CORPUS",
    Path(__file__).resolve().parents[3] / "shared" / "corpus"))


@pytest.mark.skipif(not CORPUS.is_dir(), reason="no corpus of real files")
@pytest.mark.parametrize("name, expected", [
    ("OITOOLS.jl/AlphaCenA.oifits",
     r"OI_VIS2 table 2: STA_INDEX 5 \(3 records\) is not in OI_ARRAY "
     r"'VLTI'"),
    ("OITOOLS.jl/polaris.oifits",
     r"OI_TARGET: target name 'HD 8890' is in rows (\d+, )*\d+ and \d+"),
    ("regislachaume-oifits/convert-v2.fits", r"OI_T3 table 1: OI_REVN is 2, not 1"),
])
def test_check_real_files(tolvane, name, expected):
    run = tolvane("check", CORPUS / name)
    assert run.returncode == 1, run.stderr
    assert re.search(f"^{re.escape(str(CORPUS / name))}: {expected}$",
                     run.stdout, re.MULTILINE), run.stdout


USAGE = [
    ([], "tolvane: no command given"),
    (["frobnicate"], "tolvane: unknown command 'frobnicate'"),
    (["--frobnicate"], "tolvane: unknown option '--frobnicate'"),
    (["merge"], "tolvane merge: no output file given (-o OUT)"),
    (["merge", "-o", "out.fits"], "tolvane merge: no input files given"),
    (["merge", "in.fits", "-o"], "tolvane merge: option '-o' needs an argument"),
    (["merge", "--target"],
     "tolvane merge: option '--target' needs an argument"),
    (["merge", "-x", "-o", "o", "i"], "tolvane merge: unknown option '-x'"),
    (["merge", "--colour", "-o", "o", "i"],
     "tolvane merge: unknown option '--colour'"),
    (["merge", "--mjd-min", "soon", "-o", "o", "i"],
     "tolvane merge: --mjd-min: not a number: 'soon'"),
    (["merge", "--mjd-min", "2", "--mjd-max", "1", "-o", "o", "i"],
     "tolvane merge: --mjd-min is after --mjd-max"),
    (["summary"], "tolvane summary: no input files given"),
    (["check", "--all", "x.fits"], "tolvane check: unknown option '--all'"),
]


@pytest.mark.parametrize("args, message", USAGE)
def test_usage_mistakes(tolvane, tmp_path, args, message):
    run = tolvane(*args, cwd=tmp_path)
    assert run.returncode == 2
    assert run.stdout == ""
    lines = run.stderr.splitlines()
    assert lines[0] == message
    assert lines[1].startswith("usage: tolvane ")
    assert lines[-1].startswith("Try 'tolvane ")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args, usage", [
    (["--help"], "usage: tolvane COMMAND [options] [FILE...]"),
    (["-h"], "usage: tolvane COMMAND [options] [FILE...]"),
    (["merge", "--help"], "usage: tolvane merge [options] -o OUT IN1 [IN2 ...]"),
    (["summary", "-h"], "usage: tolvane summary IN..."),
    (["check", "--help", "ignored.fits"], "usage: tolvane check IN..."),
])
def test_help(tolvane, args, usage):
    run = tolvane(*args)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines()[0] == usage


def test_version(tolvane):
    run = tolvane("--version")
    assert run.returncode == 0
    assert re.fullmatch(r"tolvane \d+\.\d+\.\d+\n", run.stdout)


def test_man_page_documents_every_option(tolvane, man_page):
    for command in ["merge", "summary", "check"]:
        help_text = tolvane(command, "--help").stdout
        for option in set(re.findall(r"--[a-z][a-z-]+", help_text)):
            assert option.replace("-", r"\-") in man_page, (command, option)
    assert r"\fBtolvane\fR" in man_page or ".B tolvane" in man_page
    for status in ["0", "1", "2"]:
        assert f".B {status}" in man_page or f"\\fB{status}\\fR" in man_page
