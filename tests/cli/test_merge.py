"""tolvane merge: the merged file, what it refuses, and what it tells."""
import gzip
import os
import pty
import re
import resource
import signal
import subprocess

import pytest

fits = pytest.importorskip("astropy.io.fits")

DATA_KINDS = ("OI_VIS", "OI_VIS2", "OI_T3")


def leftovers(folder):
    return [p.name for p in folder.iterdir() if p.name.startswith(".tolvane-")]


def content(path):
    """What a reader independent of the library finds in an OIFITS file."""
    with fits.open(path) as f:
        targets = f["OI_TARGET"].data
        tables = [h for h in f[1:] if h.name in DATA_KINDS]
        return {
            "hdus": [h.name for h in f[1:]],
            "targets": [(t["TARGET"], int(t["TARGET_ID"])) for t in targets],
            "insnames": [h.header["INSNAME"] for h in f[1:]
                         if h.name == "OI_WAVELENGTH"],
            "dates": {k: [h.header["DATE-OBS"] for h in tables if h.name == k]
                      for k in DATA_KINDS},
            "target_ids": sorted({int(i) for h in tables
                                  for i in h.data["TARGET_ID"]}),
            "records": sum(h.header["NAXIS2"] for h in tables),
        }


NIGHTS = ["2024-03-14", "2024-03-15", "2024-03-16"]


def test_merges_the_inputs_in_order(tolvane, observations, tmp_path):
    out = tmp_path / "merged.fits"
    run = tolvane("merge", "--core", "-o", out, *observations)
    assert run.returncode == 0, run.stderr
    assert (run.stdout, run.stderr) == ("", "")
    got = content(out)
    assert got["hdus"] == (["OI_TARGET", "OI_WAVELENGTH", "OI_WAVELENGTH"]
                           + ["OI_VIS"] * 3 + ["OI_VIS2"] * 3 + ["OI_T3"] * 3)
    assert got["targets"] == [("HD 100546", 1), ("HD 101531", 2)]
    assert got["insnames"] == ["NIR_LR", "VIS_HR"]
    assert got["dates"] == {k: NIGHTS for k in DATA_KINDS}
    assert got["target_ids"] == [1, 2]
    assert got["records"] == 3 * (24 + 24 + 8)
    assert leftovers(tmp_path) == []


def test_existing_output_is_replaced_only_with_force(tolvane, observations,
                                                     tmp_path):
    out = tmp_path / "merged.fits"
    out.write_text("keep me")
    run = tolvane("merge", "-o", out, *observations)
    assert run.returncode == 1
    assert run.stderr == f"tolvane: {out} exists; use --force to replace it\n"
    assert out.read_text() == "keep me"

    run = tolvane("merge", "--force", "-o", out, observations[0])
    assert run.returncode == 0, run.stderr
    assert content(out)["dates"]["OI_VIS"] == NIGHTS[:1]
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("kind, message", [
    ("missing", "No such file or directory"),
    ("text", "CFITSIO status 108"),
    ("no-target", "OI_TARGET"),
    ("folder", "Is a directory"),
])
@pytest.mark.parametrize("existing", [False, True])
def test_an_unreadable_input_writes_nothing(tolvane, observations, make_file,
                                            tmp_path, kind, message, existing):
    bad = tmp_path / "bad.fits"
    if kind == "text":
        bad.write_text("SIMPLE  = but not really a FITS file\n")
    elif kind == "no-target":
        make_file("no-target", bad.name)
    elif kind == "folder":
        bad.mkdir()
    out = tmp_path / "merged.fits"
    if existing:
        out.write_text("old")
    args = ["--force"] if existing else []
    run = tolvane("merge", *args, "-o", out, observations[0], bad,
                  observations[1])
    assert run.returncode == 1
    first = run.stderr.splitlines()[0]
    assert first.startswith(f"tolvane: {bad}: ")
    assert message in run.stderr
    assert (out.read_text() == "old") if existing else not out.exists()
    assert leftovers(tmp_path) == []


def test_output_folder_must_exist(tolvane, observations, tmp_path):
    out = tmp_path / "no" / "merged.fits"
    run = tolvane("merge", "-o", out, observations[0])
    assert run.returncode == 1
    assert run.stderr.startswith(f"tolvane: {out}: ")
    assert not out.parent.exists()


@pytest.mark.parametrize("count, status", [(99, 0), (100, 1)])
def test_target_limit(tolvane, make_file, tmp_path, count, status):
    many = make_file("targets", "many.fits", count)
    out = tmp_path / "merged.fits"
    run = tolvane("merge", "--core", "-o", out, many)
    assert run.returncode == status, run.stderr
    if status:
        assert run.stderr == (
            "tolvane: the inputs hold 100 distinct target names, more than "
            "the 99 that one merge accepts; keep fewer with --target\n")
        assert not out.exists()
    else:
        assert len(content(out)["targets"]) == 99


def test_verbose_report(tolvane, make_file, tmp_path):
    first = make_file("instrument", "first.fits", "SAME", 4, 1.5e-6)
    other = make_file("instrument", "other.fits", "SAME", 4, 2.0e-6)
    alias = make_file("instrument", "alias.fits", "ALIAS", 4, 1.5e-6)
    out = tmp_path / "merged.fits"
    run = tolvane("merge", "--core", "-v", "-o", out, first, other, alias)
    assert run.returncode == 0, run.stderr
    lines = [" ".join(line.split()) for line in run.stdout.splitlines()]
    assert lines == [
        f"{first}:",
        "target 'STAR': TARGET_ID 1 -> 1",
        "instrument 'SAME' -> 'SAME'",
        f"{other}:",
        "target 'STAR': TARGET_ID 1 -> 1",
        "instrument 'SAME' -> 'ins002' (renamed)",
        f"{alias}:",
        "target 'STAR': TARGET_ID 1 -> 1",
        "instrument 'ALIAS' -> 'SAME' (renamed)",
        "totals: inputs merged",
        "OI_TARGET rows 3 1",
        "OI_ARRAY 0 0",
        "OI_WAVELENGTH 3 2",
        "OI_VIS 3 3",
        "OI_VIS2 3 3",
        "OI_T3 0 0",
        "data records 12 12",
    ]
    assert content(out)["insnames"] == ["SAME", "ins002"]


def test_verbose_report_renumbers_targets(tolvane, observations, tmp_path):
    run = tolvane("merge", "-v", "-o", tmp_path / "m.fits", *observations)
    assert "  target 'HD 101531': TARGET_ID 7 -> 2\n" in run.stdout
    assert "  target 'HD 100546': TARGET_ID 5 -> 1\n" in run.stdout


@pytest.mark.parametrize("args, expected", [
    (["--target", "HD 101531"],
     {"targets": [("HD 101531", 1)], "target_ids": [1],
      "records": 3 * 28, "dates": {k: NIGHTS for k in DATA_KINDS}}),
    (["--insname", "VIS_HR"],
     {"insnames": ["VIS_HR"], "records": 56,
      "dates": {k: NIGHTS[1:2] for k in DATA_KINDS}}),
    (["--insname", "NIR_LR", "--insname", "VIS_HR", "--target", "HD 100546"],
     {"insnames": ["NIR_LR", "VIS_HR"], "targets": [("HD 100546", 1)],
      "records": 3 * 28}),
    # Night 2 runs from MJD 60384.9 to 60385.1; the bounds are inclusive.
    (["--mjd-min", "60384.5", "--mjd-max", "60385.5"],
     {"dates": {k: NIGHTS[1:2] for k in DATA_KINDS}, "records": 56,
      "insnames": ["NIR_LR", "VIS_HR"]}),
    (["--mjd-max", "60384.5"],
     {"dates": {k: NIGHTS[:1] for k in DATA_KINDS}, "records": 56}),
])
def test_selection(tolvane, observations, tmp_path, args, expected):
    out = tmp_path / "merged.fits"
    run = tolvane("merge", "--core", *args, "-o", out, *observations)
    assert run.returncode == 0, run.stderr
    got = content(out)
    assert {key: got[key] for key in expected} == expected


@pytest.mark.parametrize("road", [[], ["--core"]])
def test_selection_that_keeps_nothing(tolvane, observations, tmp_path, road):
    # Every road says it of each input the selection empties.
    out = tmp_path / "merged.fits"
    run = tolvane("merge", *road, "--target", "nobody", "-o", out,
                  *observations)
    assert run.returncode == 0, run.stderr
    assert run.stderr.splitlines() == [
        f"tolvane: {p}: warning: the selection keeps no data of this file"
        for p in observations]
    got = content(out)
    assert (got["targets"], got["records"]) == ([], 0)


def test_library_warnings_are_attributed_once(tolvane, make_file, tmp_path):
    bad = make_file("dangling", "dangling.fits")
    out = tmp_path / "merged.fits"
    run = tolvane("merge", "--core", "-o", out, bad)
    assert run.returncode == 0, run.stderr
    assert run.stdout == ""
    lines = run.stderr.splitlines()
    expected = [
        f"tolvane: {bad}: WARNING! Expecting value 1 for OI_REVN keyword in "
        "OI_VIS2 table. Got 2",
        f"tolvane: {bad}: warning: Missing OI_ARRAY with ARRNAME=NOARR",
        f"tolvane: {bad}: warning: Missing OI_WAVELENGTH with INSNAME=GHOST "
        "(2 times)",
        f"tolvane: {out}: WARNING! vis2.revision != 1 on entry to "
        "write_oi_vis2. Writing revision 1 table",
    ]
    for line in expected:
        assert lines.count(line) == 1, run.stderr
    dangling = [line for line in lines
                if "records name a TARGET_ID missing" in line]
    assert len(dangling) == 1
    assert dangling[0].startswith(f"tolvane: {bad}: warning: OI_VIS table "
                                  "(INSNAME=X, ")
    assert len(lines) == len(expected) + 1, run.stderr

    quiet = tolvane("merge", "--core", "-q", "--force", "-o", out, bad)
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, "", "")


def test_names_are_plain_paths(tolvane, observations, tmp_path):
    # Each of these means something else to CFITSIO: an extension, "replace
    # the file", standard input, an in-memory file, a template.
    (tmp_path / "mem:").mkdir()
    inputs = ["a[1].fits", "!b.fits", "-", "mem://c.fits"]
    for src, name in zip(observations + observations[:1], inputs):
        os.link(src, tmp_path / name)
    out = "!out[2].fits(template)"
    run = tolvane("merge", "-o", out, *inputs, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert content(tmp_path / out)["dates"]["OI_VIS"] == NIGHTS + NIGHTS[:1]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        inputs[:3] + ["mem:", out, "obs"])
    again = tolvane("merge", "-o", out, "a[1].fits", cwd=tmp_path)
    assert again.returncode == 1, "a leading ! must not replace the file"
    # A compressed input is parsed from memory, where its name must not
    # become CFITSIO's either.
    with open(observations[0], "rb") as f, \
            gzip.open(tmp_path / "d[1].fits.gz", "wb") as z:
        z.write(f.read())
    packed = tolvane("merge", "-o", "packed.fits", "d[1].fits.gz", "a[1].fits",
                     cwd=tmp_path)
    assert packed.returncode == 0, packed.stderr
    assert content(tmp_path / "packed.fits")["dates"]["OI_VIS"] == (
        NIGHTS[:1] + NIGHTS[:1])


def run_on_terminal(args):
    """Runs args with standard error on a pseudo-terminal; returns (status,
    what the terminal showed)."""
    leader, follower = pty.openpty()
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # EIO once the program has closed the terminal
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    return proc.wait(timeout=60), shown.decode()


def test_progress_on_a_terminal(tolvane, observations, tmp_path):
    program = os.environ["TOLVANE"]
    out = tmp_path / "merged.fits"
    status, shown = run_on_terminal([program, "merge", "--core", "-o", out,
                                     *observations])
    assert status == 0
    for i, path in enumerate(observations, 1):
        assert f"reading {i}/3: {path}" in shown
    assert re.search(r"writing \S*merged\.fits: [0-9.]+ MB", shown)
    assert shown.rstrip().endswith(
        f"tolvane: wrote {out}: 12 tables, 2 targets, 168 data records "
        "from 3 files")

    status, shown = run_on_terminal([program, "merge", "--core", "-q", "-f", "-o", out,
                                     *observations])
    assert (status, shown) == (0, "")


@pytest.mark.parametrize("existing", [False, True])
def test_a_failed_write_leaves_no_partial_output(tolvane, observations,
                                                 tmp_path, existing):
    out = tmp_path / "merged.fits"
    if existing:
        out.write_text("old")

    def small_files():
        # Writes past 20000 bytes fail (EFBIG) instead of raising SIGXFSZ.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))
    run = subprocess.run([os.environ["TOLVANE"], "merge", "--force", "-o", out,
                          *observations], preexec_fn=small_files,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert run.stderr.startswith(f"tolvane: {out}: cannot write: ")
    assert (out.read_text() == "old") if existing else not out.exists()
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("args", [
    [],
    ["--target", "HD 101531"],
    ["--insname", "VIS_HR", "--mjd-max", "60385.5"],
])
def test_core_writes_what_the_merge_held_in_memory_writes(
        tolvane, observations, make_file, tmp_path, args):
    # --core reads a data table at a time; the library's merge of the whole
    # datasets is the reference for its bytes.
    held = make_file("merged", "held.fits", *args, *observations)
    out = tmp_path / "core.fits"
    run = tolvane("merge", "--core", *args, "-o", out, *observations)
    assert run.returncode == 0, run.stderr
    assert held.read_bytes() == out.read_bytes()
    # --stream, which once asked for this road, still runs and changes
    # nothing.
    again = tmp_path / "again.fits"
    run = tolvane("merge", "--core", "--stream", *args, "-o", again,
                  *observations)
    assert run.returncode == 0, run.stderr
    assert again.read_bytes() == out.read_bytes()


def test_core_stops_at_an_unreadable_input(tolvane, observations, make_file,
                                            tmp_path):
    broken = make_file("no-target", "broken.fits")
    out = tmp_path / "merged.fits"
    run = tolvane("merge", "--core", "-o", out, observations[0], broken)
    assert run.returncode == 1
    assert run.stderr.startswith(f"tolvane: {broken}: ")
    assert not out.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "broken.fits", "obs"]


def test_core_many_inputs_past_the_soft_file_limit(observations, tmp_path):
    # Each input stays open while it is merged a table at a time; the
    # command raises its own soft limit on descriptors to the hard one.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 400:
        pytest.skip("the hard limit on open files is too low to raise")
    out = tmp_path / "merged.fits"
    run = subprocess.run(
        [os.environ["TOLVANE"], "merge", "--core", "-o", out,
         *([observations[0]] * 150)],
        capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                              (64, hard)))
    assert run.returncode == 0, run.stderr
    assert len(content(out)["dates"]["OI_VIS"]) == 150
