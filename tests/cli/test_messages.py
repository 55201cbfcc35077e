"""What the command says: a failure in one line naming the file and why,
at most one line more, CFITSIO's stack only with -v; paths whole; many
warnings alike grouped; help that says what the command does."""
import json

import pytest

# A folder whose path is longer than CFITSIO's 80 characters a message.
LONG = ("a-folder-with-a-rather-long-name-for-its-data/"
        "and-another-level-of-folders-below-it")


@pytest.fixture
def deep(tmp_path):
    folder = tmp_path / LONG
    folder.mkdir(parents=True)
    return folder


@pytest.fixture
def unreadable(tmp_path, observations, deep):
    """name -> an input that cannot be read, in the long folder."""
    notes = deep / "notes.txt"
    notes.write_text("this is not a FITS file\n" * 200)
    cut = deep / "cut-after-its-primary-header.fits"
    cut.write_bytes(observations[1].read_bytes()[:8000])
    return {"text": notes, "cut": cut}


COMMANDS = [
    ["check"],
    ["summary"],
    ["merge", "-o", "{out}"],
    ["merge", "--core", "-o", "{out}"],
    ["plot", "-o", "{png}"],
]


@pytest.mark.parametrize("kind", ["text", "cut"])
@pytest.mark.parametrize("command", COMMANDS, ids=" ".join)
def test_a_failure_is_one_line_and_the_stack_comes_with_v(
        tolvane, tmp_path, unreadable, command, kind):
    bad = unreadable[kind]
    args = [a.format(out=tmp_path / "out.fits", png=tmp_path / "out.png")
            for a in command]
    run = tolvane(*args, bad)
    if "without its Python modules" in run.stderr:
        pytest.skip("built without the Python modules, which plot")
    assert run.returncode in (1, 3), run.stderr
    lines = run.stderr.splitlines()
    assert 1 <= len(lines) <= 2, run.stderr
    assert lines[0].startswith(f"tolvane: {bad}: "), run.stderr
    reason = lines[0][len(f"tolvane: {bad}: "):]
    # Why, in words of its own: not a file name again, not CFITSIO's
    # announcement of one.
    assert reason and str(bad) not in reason and not reason.endswith(":")
    assert all(line.startswith("  ") for line in lines[1:])
    assert "CFITSIO status" in run.stderr
    assert "/proc/self" not in run.stderr
    verbose = tolvane(args[0], "-v", *args[1:], bad)
    assert verbose.returncode == run.returncode
    more = verbose.stderr.splitlines()
    assert more[:len(lines)] == lines
    assert len(more) > len(lines)
    # The stack names the file as the user gave it, each time whole.
    assert all(str(bad) in line or "/" not in line for line in more[2:])
    assert "/proc/self" not in verbose.stderr
    assert not (tmp_path / "out.fits").exists()
    assert not (tmp_path / "out.png").exists()


def test_a_long_path_is_never_broken(tolvane, tmp_path, observations, deep):
    missing = deep / "no-such-aliases.txt"
    out = tmp_path / "out.fits"
    run = tolvane("merge", "--alias", missing, "-o", out, *observations)
    assert run.returncode == 2
    assert run.stderr == f"tolvane: {missing}: No such file or directory\n"
    bad = deep / "bad-aliases.txt"
    bad.write_text("HD 1 =\n")
    run = tolvane("merge", "--alias", bad, "-o", out, *observations)
    assert run.returncode == 2
    assert run.stderr.startswith(f"tolvane: {bad}: line 1: "), run.stderr
    assert len(run.stderr.splitlines()) == 1
    # The lossless road's "in FILE", shown with -v, names the input whole.
    cut = deep / "cut.fits"
    cut.write_bytes(observations[1].read_bytes()[:8000])
    run = tolvane("merge", "-v", "-o", out, observations[0], cut)
    assert run.returncode == 1
    assert f"  in {cut}\n" in run.stderr, run.stderr
    assert not out.exists()


def test_help_says_what_the_command_does(tolvane, man_page):
    top = " ".join(tolvane("--help").stdout.split())
    assert "revisions 1 and 2" in top and "revision 1)" not in top
    for command in ("merge", "summary", "check", "plot"):
        assert f" {command} " in top, command
    for command in ("merge", "summary", "check", "plot"):
        assert "-v, --verbose" in tolvane(command, "--help").stdout, command
    name = man_page.split(".SH NAME\n")[1].splitlines()[0]
    assert "revisions 1 and 2" in name and "draw" in name


def test_many_warnings_about_one_target_are_grouped(tolvane, tmp_path,
                                                    observations):
    fits = pytest.importorskip("astropy.io.fits")
    # Eight copies of one night, each with its targets a degree further
    # along: every later copy's rows of a target are far from the first's.
    inputs = []
    for i in range(8):
        path = tmp_path / f"copy{i}.fits"
        with fits.open(observations[0]) as f:
            f["OI_TARGET"].data["RAEP0"] += i
            f.writeto(path)
        inputs.append(path)
    with fits.open(observations[0]) as f:
        targets = list(f["OI_TARGET"].data["TARGET"])
    out, report = tmp_path / "m.fits", tmp_path / "m.json"
    run = tolvane("merge", "--report", report, "-o", out, *inputs)
    assert run.returncode == 0, run.stderr
    lines = run.stderr.splitlines()
    apart = [l for l in lines if "arcsec from it" in l]
    more = [l for l in lines if "more like it" in l]
    # Per target, three shown and one line for the four others.
    assert len(apart) == 3 * len(targets), run.stderr
    assert len(more) == len(targets), run.stderr
    for name in targets:
        about = f"'{name.strip()}' (TARGET_ID "
        said = [l for l in more if about in l]
        assert len(said) == 1 and said[0].startswith(
            f"tolvane: {inputs[0]}: warning: and 4 more like it about "), said
        # The line follows the last one shown of its group.
        before = lines[lines.index(said[0]) - 1]
        assert "arcsec from it" in before and f"with {about}" in before
    # The report keeps every one.
    kept = [w for w in json.loads(report.read_text())["warnings"]
            if w["kind"] == "target-apart"]
    assert len(kept) == 7 * len(targets)
