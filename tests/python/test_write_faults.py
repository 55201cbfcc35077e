"""oifile writing under real faults: a full disk (a small ext4 image on a
loop device, as root; skipped where mounting is refused) raises the
system's ENOSPC and frees what was written, a read-only disk says so, and a
process killed while writing leaves nothing."""
import errno
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import oifile

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "cli"))
from faults import LoopMount  # noqa: E402


@pytest.fixture
def loop(tmp_path):
    mount = LoopMount(tmp_path, 16)
    try:
        yield mount
    finally:
        mount.close()


def merge_into(nights, out):
    oifile.merge_files([str(p) for p in nights], str(out))


def write_into(nights, out):
    oifile.OiFits(nights[0]).write(out)


WRITERS = [merge_into, write_into]


@pytest.mark.parametrize("write", WRITERS, ids=["merge_files", "write"])
def test_a_full_disk_raises_enospc_and_frees_its_space(loop, nights, tmp_path,
                                                       write):
    whole = tmp_path / "whole.fits"
    write(nights, whole)
    out = loop.point / "out.fits"
    for free in [0, 4096, whole.stat().st_size // 4096 * 4096 - 4096]:
        loop.fill_leaving(free)
        with pytest.raises(OSError) as caught:
            write(nights, out)
        assert not isinstance(caught.value, oifile.FitsError)
        assert (caught.value.errno, caught.value.filename) == \
            (errno.ENOSPC, str(out))
        assert loop.free() == free
        assert sorted(os.listdir(loop.point)) == ["filler", "lost+found"]


@pytest.mark.parametrize("write", WRITERS, ids=["merge_files", "write"])
def test_a_read_only_disk(loop, nights, write):
    loop.remount("ro")
    out = loop.point / "out.fits"
    with pytest.raises(oifile.FitsError) as caught:
        write(nights, out)
    assert caught.value.filename == str(out)
    assert os.strerror(errno.EROFS) in caught.value.strerror
    assert "already exists" not in caught.value.strerror
    assert os.listdir(loop.point) == ["lost+found"]


def test_a_kill_while_writing_leaves_nothing(nights, tmp_path):
    out = tmp_path / "out.fits"
    writer = subprocess.Popen([sys.executable, "-c", """
import sys, oifile
dataset = oifile.merge([oifile.OiFits(p) for p in sys.argv[2:]])
print("ready", flush=True)
while True:
    dataset.write(sys.argv[1], overwrite=True)
""", str(out)] + [str(p) for p in nights], stdout=subprocess.PIPE, text=True)
    assert writer.stdout.readline() == "ready\n"
    time.sleep(0.2)
    writer.send_signal(signal.SIGKILL)
    writer.wait()
    writer.stdout.close()
    assert [p.name for p in tmp_path.iterdir()] in ([], ["out.fits"])
