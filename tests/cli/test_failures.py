"""tolvane merge when the system lets it down: a disk that fills up at the
last byte, an input it may not read, a folder it may not write. It fails
with the reason, and the output path holds no file.

Permission bits do not stop root, so as root the program runs as the user
"nobody" (on files that user may reach)."""
import os
import resource
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

NOBODY = 65534


@pytest.fixture
def folder():
    """A folder open to every user, with the three observation files."""
    path = Path(tempfile.mkdtemp(prefix="tolvane-cli-"))
    path.chmod(0o755)
    out = subprocess.run([os.environ["TOLVANE_OBSERVE"], path], check=True,
                         capture_output=True, text=True)
    for night in out.stdout.split():
        os.chmod(night, 0o644)
    yield path
    for p in path.rglob("*"):
        if p.is_dir():
            p.chmod(0o755)
    shutil.rmtree(path)


def nights(folder):
    return sorted(str(p) for p in folder.glob("night*.fits"))


def as_unprivileged():
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)


def merge(*args, preexec_fn=None, program=None):
    return subprocess.run([program or os.environ["TOLVANE"], "merge",
                           *map(str, args)],
                          preexec_fn=preexec_fn, capture_output=True,
                          text=True, timeout=120, stdin=subprocess.DEVNULL)


def merge_unprivileged(folder, *args):
    """merge as "nobody" when run as root. The build may lie in a folder
    that user cannot enter (a clone under mktemp -d), so a copy of the
    program in the open test folder is run."""
    program = folder / "tolvane"
    shutil.copy2(os.environ["TOLVANE"], program)
    program.chmod(0o755)
    try:
        return merge(*args, preexec_fn=as_unprivileged, program=program)
    finally:
        program.unlink()


def leftovers(path):
    return [p.name for p in path.iterdir() if p.name.startswith(".tolvane-")]


@pytest.mark.parametrize("mode", [[], ["--core"]], ids=["lossless", "core"])
def test_disk_full_at_the_last_byte(folder, mode):
    whole = folder / "whole.fits"
    assert merge(*mode, "-q", "-o", whole, *nights(folder)).returncode == 0
    size = whole.stat().st_size

    def one_byte_short():
        # Writes past the limit fail (EFBIG) instead of raising SIGXFSZ.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size - 1, size - 1))
    out = folder / "merged.fits"
    run = merge(*mode, "-o", out, *nights(folder), preexec_fn=one_byte_short)
    assert run.returncode == 1, run.stderr
    assert run.stderr.startswith(f"tolvane: {out}: "), run.stderr
    assert not out.exists()
    assert leftovers(folder) == []


def test_unreadable_input(folder):
    secret = Path(nights(folder)[1])
    secret.chmod(0)
    out = folder / "merged.fits"
    run = merge_unprivileged(folder, "-o", out, *nights(folder))
    assert run.returncode == 1, run.stderr
    assert run.stderr.startswith(f"tolvane: {secret}: "), run.stderr
    assert not out.exists()


def test_read_only_output_folder(folder):
    closed = folder / "closed"
    closed.mkdir(mode=0o555)
    closed.chmod(0o555)
    out = closed / "merged.fits"
    run = merge_unprivileged(folder, "-o", out, *nights(folder))
    assert run.returncode == 1, run.stderr
    assert run.stderr.startswith(f"tolvane: {out}: "), run.stderr
    assert "Permission denied" in run.stderr
    assert list(closed.iterdir()) == []
