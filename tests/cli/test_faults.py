"""tolvane merge under real faults, on both roads: a signal or a kill at a
chosen moment of the merge, a real full disk, a read-only disk, a folder
removed, inputs changed while read, and many merges into one output.

Each leaves the output as it was or the new file whole, nothing else in its
folder, and says what went wrong in one line."""
import errno
import os
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from faults import (ROADS, Held, LoopMount, make_inputs, merge_args, run,
                    staging, without_date)


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    return make_inputs(tmp_path_factory.mktemp("inputs"))


@pytest.fixture(scope="module")
def lone(inputs, tmp_path_factory):
    """Each road's output of the inputs, made alone: the new file whole."""
    folder = tmp_path_factory.mktemp("lone")
    made = {}
    for road in ROADS:
        out = folder / f"{road}.fits"
        done = run(merge_args(road, out, inputs))
        assert done.returncode == 0, done.stderr
        made[road] = out
    return made


OLD = b"the file OUT held before\n"


def as_it_was_or_new(out, old, new):
    """OUT holds what it held (nothing, or OLD) or the new file whole."""
    if not out.exists():
        return old is None
    held = out.read_bytes()
    return held == old or without_date(out) == without_date(new)


# (moment, signal, --force over an old OUT, staged under a name). Every
# signal meets every road and both ways of staging; the moments before the
# commit leave OUT as it was, the link and the rename that commit it leave
# the new file whole. A file staged under a name is committed by a rename.
SIGNAL_CASES = [
    ("plan", signal.SIGINT, False, False),
    ("plan", signal.SIGHUP, True, True),
    ("write", signal.SIGTERM, False, True),
    ("write", signal.SIGPIPE, True, False),
    ("fsync", signal.SIGHUP, False, False),
    ("fsync", signal.SIGINT, True, True),
    ("fsync", signal.SIGPIPE, False, True),
    ("link", signal.SIGPIPE, False, False),
    ("rename", signal.SIGTERM, True, False),
    ("rename", signal.SIGINT, False, True),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("moment,sig,force,named", SIGNAL_CASES,
                         ids=[f"{m}-{s.name}{'-force' if f else ''}"
                              f"{'-named' if n else ''}"
                              for m, s, f, n in SIGNAL_CASES])
def test_a_signal_leaves_the_output_as_it_was(tmp_path, inputs, lone, road,
                                              moment, sig, force, named):
    out = tmp_path / "merged.fits"
    if force:
        out.write_bytes(OLD)
    held = Held(merge_args(road, out, inputs, *(["--force"] if force else [])),
                moment, path=inputs[5] if moment == "plan" else None,
                env={"TOLVANE_STAGING": "named"} if named else None)
    assert held.wait_held(), held.finish()
    held.kill(sig)
    code, err = held.finish()
    assert code == -sig, err
    assert as_it_was_or_new(out, OLD if force else None, lone[road])
    if moment in ("plan", "write", "fsync"):
        assert out.read_bytes() == OLD if force else not out.exists()
    assert staging(tmp_path) == []


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("moment", ["write", "fsync", "link"])
def test_a_kill_leaves_no_file_where_it_may_be_nameless(tmp_path, inputs, lone,
                                                        road, moment):
    out = tmp_path / "merged.fits"
    held = Held(merge_args(road, out, inputs), moment)
    assert held.wait_held(), held.finish()
    held.kill(signal.SIGKILL)
    assert held.finish()[0] == -signal.SIGKILL
    assert as_it_was_or_new(out, None, lone[road])
    assert os.listdir(tmp_path) == (["merged.fits"] if out.exists() else [])


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("named", [False, True], ids=["nameless", "named"])
def test_what_a_kill_leaves_the_next_merge_removes(tmp_path, inputs, lone,
                                                   road, named):
    """Killed while writing under a name, or (nameless) between the link of
    the new file under a name and its rename over the old: the old OUT
    stays whole, and the next merge into the folder removes the name."""
    out = tmp_path / "merged.fits"
    out.write_bytes(OLD)
    env = {"TOLVANE_STAGING": "named"} if named else {}
    held = Held(merge_args(road, out, inputs, "--force"),
                "write" if named else "rename", env=env)
    assert held.wait_held(), held.finish()
    dead = held.pid
    held.kill(signal.SIGKILL)
    assert held.finish()[0] == -signal.SIGKILL
    assert out.read_bytes() == OLD
    left = staging(tmp_path)
    assert len(left) == 1 and left[0].startswith(f".tolvane-staging-{dead}-")
    # A live owner's name stays; a dead one's goes.
    other = tmp_path / "other.fits"
    done = run(merge_args(road, other, inputs[:2]), env=env)
    assert done.returncode == 0, done.stderr
    assert staging(tmp_path) == []
    assert out.read_bytes() == OLD


@pytest.fixture
def loop(tmp_path):
    mount = LoopMount(tmp_path, 48)
    try:
        yield mount
    finally:
        mount.close()


@pytest.mark.parametrize("direct", ["1", "0"], ids=["direct", "cached"])
@pytest.mark.parametrize("road", ROADS)
def test_a_full_disk_fails_in_one_line_and_frees_its_space(loop, inputs, lone,
                                                           road, direct):
    out = loop.point / "merged.fits"
    size = lone[road].stat().st_size
    # Nothing free; a block; a few; within the first buffers (written
    # through the page cache); past them (from memory where allowed); one
    # block short of the file.
    for free in [0, 4096, 65536, 6 << 20, 12 << 20, size // 4096 * 4096 - 4096]:
        loop.fill_leaving(free)
        done = run(merge_args(road, out, inputs),
                   env={"TOLVANE_DIRECT_WRITES": direct})
        assert done.returncode == 1, (free, done.stderr)
        assert done.stderr == (f"tolvane: {out}: cannot write: "
                               f"{os.strerror(errno.ENOSPC)}\n"), free
        assert loop.free() == free
        assert sorted(os.listdir(loop.point)) == ["filler", "lost+found"]


@pytest.mark.parametrize("road", ROADS)
def test_a_read_only_disk(loop, inputs, road):
    loop.remount("ro")
    out = loop.point / "merged.fits"
    done = run(merge_args(road, out, inputs))
    assert done.returncode == 1
    assert done.stderr == (f"tolvane: {out}: cannot write: "
                           f"{os.strerror(errno.EROFS)}\n")
    assert sorted(os.listdir(loop.point)) == ["lost+found"]


@pytest.mark.parametrize("road", ROADS)
def test_a_folder_removed_while_the_merge_writes(tmp_path, inputs, road):
    folder = tmp_path / "gone"
    folder.mkdir()
    out = folder / "merged.fits"
    held = Held(merge_args(road, out, inputs), "write")
    assert held.wait_held(), held.finish()
    shutil.rmtree(folder)
    code, err = held.finish()
    assert code == 1
    assert err == f"tolvane: {out}: cannot write: {os.strerror(errno.ENOENT)}\n"
    assert os.listdir(tmp_path) == []


def truncated(path):
    with open(path, "r+b") as f:
        f.truncate(2880 * 3)


def written_over(path, source):
    """The same size, other bytes, in place."""
    with open(path, "r+b") as f:
        f.write(Path(source).read_bytes())


def replaced(path, source):
    """Another file renamed onto its name."""
    shutil.copy(source, str(path) + ".new")
    os.replace(str(path) + ".new", path)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("change", ["truncated", "written-over", "replaced"])
def test_an_input_changed_while_the_merge_reads_it(tmp_path, inputs, road,
                                                   change):
    victims = []
    for path in inputs:
        copy = tmp_path / f"victim-{path.name}"
        shutil.copy(path, copy)
        victims.append(copy)
    out = tmp_path / "merged.fits"
    held = Held(merge_args(road, out, victims), "write")
    assert held.wait_held(), held.finish()
    victim = victims[6]
    if change == "truncated":
        truncated(victim)
    elif change == "written-over":
        written_over(victim, victims[7])
    else:
        replaced(victim, victims[7])
    code, err = held.finish()
    assert code == 1, err
    assert err.startswith(f"tolvane: {victim}: it changed while the merge "
                          "read it: "), err
    assert err.count("\n") == 1
    assert not out.exists()
    assert staging(tmp_path) == []


@pytest.mark.parametrize("road", ROADS)
def test_sixteen_merges_into_one_output(tmp_path, inputs, lone, road):
    out = tmp_path / "merged.fits"
    out.write_bytes(OLD)
    merges = [subprocess.Popen(merge_args(road, out, inputs, "--force"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, stdin=subprocess.DEVNULL)
              for _ in range(16)]
    for m in merges:
        _, err = m.communicate(timeout=120)
        # Each succeeds, or says in one line why it did not.
        assert m.returncode == 0 or (m.returncode == 1 and
                                     err.startswith(f"tolvane: {out}: ") and
                                     err.count("\n") == 1), err
    assert any(m.returncode == 0 for m in merges)
    assert without_date(out) == without_date(lone[road])
    # The checks find in it what they find in the lone run's file (the
    # inputs' channels lie partly outside the usual range).
    checked = run([os.environ["TOLVANE"], "check", str(out)])
    alone = run([os.environ["TOLVANE"], "check", str(lone[road])])
    assert (checked.returncode, checked.stdout.replace(str(out), "F")) == \
        (alone.returncode, alone.stdout.replace(str(lone[road]), "F"))
    assert os.listdir(tmp_path) == ["merged.fits"]
