"""tolvane summary, tolvane check, and the command line itself."""
import json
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
    assert run.returncode == 2
    assert run.stderr == ""
    assert run.stdout.splitlines() == [f"{bad}: {line}" for line in [
        "file: warning [file.revision-mixed] 6 tables declare OI_REVN 1, "
        "1 table declares OI_REVN 2",
        "HDU 2 (OI_TARGET), column TARGET_ID: error [target.id-duplicate] "
        "TARGET_ID 2 is also that of row 2 (row 3)",
        "HDU 2 (OI_TARGET), column TARGET: error [target.name-duplicate] "
        "TARGET 'A' is also that of row 1 (row 3)",
        "HDU 5 (OI_VIS, EXTVER 1), column TARGET_ID: error [ref.target] "
        "TARGET_ID 7 names no row of OI_TARGET (row 2)",
        "HDU 5 (OI_VIS, EXTVER 1), column STA_INDEX: error [ref.sta-index] "
        "STA_INDEX 3 is not a station of OI_ARRAY 'ARR' (row 2)",
        "HDU 5 (OI_VIS, EXTVER 1), column STA_INDEX: error [ref.sta-index] "
        "STA_INDEX 4 is not a station of OI_ARRAY 'ARR' (row 3)",
        "HDU 6 (OI_VIS2, EXTVER 1), keyword INSNAME: error [ref.insname] "
        "INSNAME 'GHOST' names no OI_WAVELENGTH table",
        "HDU 6 (OI_VIS2, EXTVER 1), column STA_INDEX: error [ref.sta-index] "
        "STA_INDEX 3 is not a station of OI_ARRAY 'ARR' (row 1)",
        "HDU 7 (OI_VIS2, EXTVER 2), keyword INSNAME: error [ref.insname] "
        "INSNAME 'GHOST' names no OI_WAVELENGTH table",
        "HDU 8 (OI_T3, EXTVER 1), keyword INSNAME: error [column.channels] "
        "OI_WAVELENGTH 'X' (HDU 4) has 4 channels, but these columns hold "
        "other counts a row: T3AMP (3), T3AMPERR (3), T3PHI (3), "
        "T3PHIERR (3), FLAG (3)",
        "HDU 8 (OI_T3, EXTVER 1), keyword ARRNAME: error [ref.arrname] "
        "ARRNAME 'NOARR' names no OI_ARRAY table",
    ]]


def test_check_unreadable_file_wins(tolvane, observations, make_file,
                                    tmp_path):
    bad = make_file("dangling", "dangling.fits")
    missing = tmp_path / "missing.fits"
    run = tolvane("check", observations[0], missing, bad)
    assert run.returncode == 3
    assert run.stderr == f"tolvane: {missing}: No such file or directory\n"
    assert run.stdout.startswith(f"{bad}: file: warning ")


def mixed_revisions(path):
    """The file at path with its OI_VIS2 table declaring revision 2: sound
    data of both revisions, as a merge of files of both writes."""
    from astropy.io import fits
    with fits.open(path, mode="update") as hdus:
        hdus["OI_VIS2"].header["OI_REVN"] = 2
    return path


@pytest.mark.parametrize("kind, status", [
    ("clean", 0), ("mixed", 1), ("dangling", 2), ("missing", 3),
    ("not-fits", 3)])
def test_check_exit_status_is_the_worst_finding(tolvane, observations,
                                                make_file, tmp_path, kind,
                                                status):
    path = {"clean": lambda: observations[0],
            "mixed": lambda: mixed_revisions(observations[1]),
            "dangling": lambda: make_file("dangling", "dangling.fits"),
            "missing": lambda: tmp_path / "missing.fits",
            "not-fits": lambda: tmp_path / "text.fits"}[kind]()
    (tmp_path / "text.fits").write_text("not FITS")
    run = tolvane("check", path)
    assert run.returncode == status, run.stdout + run.stderr
    assert (run.stderr != "") == (status == 3)
    if kind == "mixed":
        assert [line.split()[3] for line in run.stdout.splitlines()
                if " warning " in line or " error " in line] == [
            "[file.revision-mixed]"]


TEXT_LINE = re.compile(
    r"^(?P<path>.*?): (?:file|HDU (?P<hdu>\d+)"
    r"(?: \((?P<extname>[^,)]*)(?:, EXTVER (?P<extver>\d+))?\))?"
    r"(?:, column (?P<column>\S+))?(?:, keyword (?P<keyword>\S+))?): "
    r"(?P<severity>error|warning|info) \[(?P<rule>[a-z0-9.-]+)\] "
    r"(?P<message>.*?)(?: \((?:rows? (?P<rows>[\d, ]+)"
    r"(?: and (?P<more>\d+) more)?|(?P<times>\d+) times)\))?$")


def findings_of_text(text):
    found = []
    for line in text.splitlines():
        m = TEXT_LINE.match(line)
        assert m, line
        rows = [int(r) for r in m["rows"].split(", ")] if m["rows"] else []
        extname = m["extname"]
        if m["hdu"] == "1" and extname == "primary":
            extname = ""
        found.append({
            "path": m["path"], "rule": m["rule"], "severity": m["severity"],
            "hdu": int(m["hdu"]) if m["hdu"] else None,
            "extname": (extname or "") if m["hdu"] else None,
            "extver": int(m["extver"]) if m["extver"] else None,
            "rows": rows,
            "count": len(rows) + int(m["more"] or 0) if rows
            else int(m["times"] or 1),
            "column": m["column"], "keyword": m["keyword"],
            "message": m["message"]})
    return found


def test_check_json_says_what_the_text_says(tolvane, observations,
                                            make_file, tmp_path):
    files = [make_file("dangling", "dangling.fits"),
             mixed_revisions(observations[0]), observations[1]]
    missing = tmp_path / "missing.fits"
    text = tolvane("check", *files, missing)
    run = tolvane("check", "--format", "json", *files, missing)
    assert run.returncode == text.returncode == 3
    assert run.stderr == text.stderr
    document = json.loads(run.stdout)
    assert document["format_version"] == 1
    assert [f["path"] for f in document["files"]] == [
        str(p) for p in files + [missing]]
    assert [f["revision"] for f in document["files"]] == [2, 2, 1, None]
    assert document["files"][3]["findings"] == []
    assert "No such file" in document["files"][3]["error"]
    from_json = [dict(finding, path=f["path"])
                 for f in document["files"] for finding in f["findings"]]
    assert from_json == findings_of_text(text.stdout)
    assert len(from_json) > 10


def test_check_rules_lists_every_rule_once(tolvane, man_page):
    text = tolvane("check", "--rules")
    run = tolvane("check", "--rules", "--format", "json")
    assert (text.returncode, run.returncode) == (0, 0)
    rules = json.loads(run.stdout)["rules"]
    ids = [r["id"] for r in rules]
    assert len(ids) == len(set(ids)) > 40
    assert [line.split()[:2] for line in text.stdout.splitlines()] == [
        [r["id"], r["severity"]] for r in rules]
    for rule in rules:
        assert rule["severity"] in ("error", "warning", "info")
        assert re.fullmatch(r"[a-z0-9]+\.[a-z0-9-]+", rule["id"])
        assert rule["meaning"]


CORPUS = Path(os.environ.get(
    "TOLVANE_CORPUS",
    Path(__file__).resolve().parents[3] / "shared" / "corpus"))


@pytest.mark.skipif(not CORPUS.is_dir(), reason="no corpus of real files")
@pytest.mark.parametrize("name, expected", [
    ("OITOOLS.jl/AlphaCenA.oifits",
     r"HDU 7 \(OI_VIS2, EXTVER 2\), column STA_INDEX: error \[ref.sta-index\] "
     r"STA_INDEX 5 is not a station of OI_ARRAY 'VLTI' \(rows 3, 4, 6\)"),
    ("OITOOLS.jl/polaris.oifits",
     r"HDU 8 \(OI_TARGET\), column TARGET: error \[target.name-duplicate\] "
     r"TARGET 'HD 8890' is also that of row 1 \(rows 2, 3, 4, 5, 6\)"),
    ("regislachaume-oifits/convert-v2.fits",
     r"HDU 4 \(OI_ARRAY\), column FOV: error \[column.missing\] "
     r"FOV is missing"),
])
def test_check_real_files(tolvane, name, expected):
    run = tolvane("check", CORPUS / name)
    assert run.returncode == 2, run.stderr
    assert re.search(f"^{re.escape(str(CORPUS / name))}: {expected}$",
                     run.stdout, re.MULTILINE), run.stdout
    # A revision-2 table is checked as one, not reported for its revision.
    assert "OI_REVN" not in run.stdout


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
    (["check", "--format", "xml", "x.fits"],
     "tolvane check: --format: 'text' or 'json', not 'xml'"),
    (["check", "--format"], "tolvane check: option '--format' needs an argument"),
    (["check"], "tolvane check: no input files given"),
]


@pytest.mark.parametrize("args, message", USAGE)
def test_usage_mistakes(tolvane, tmp_path, args, message):
    run = tolvane(*args, cwd=tmp_path)
    # check's 2 means "errors found": a usage mistake there gives no verdict.
    assert run.returncode == (3 if args[:1] == ["check"] else 2)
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
    (["check", "--help", "ignored.fits"],
     "usage: tolvane check [--format text|json] IN..."),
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
    for status in ["0", "1", "2", "3"]:
        assert f".B {status}" in man_page or f"\\fB{status}\\fR" in man_page
