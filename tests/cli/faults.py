"""What the fault tests share: inputs big enough that the output is written
while the merge runs, a merge held at a chosen moment, and what a folder
holds afterwards.

A moment is a system call of the merge (the open of an input, the first
write of the output, its fsync, the link or rename that commits it), held
by strace for a while: the fault is made while the merge waits there, and
a signal sent meanwhile arrives just after that call."""
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

# The output's first bytes reach the disk once 4 MiB are gathered: the
# inputs make about 18 MB, so that the merge writes while it runs.
INPUTS = 8
CHANNELS = 20000

ROADS = {"lossless": [], "core": ["--core"]}


def make_inputs(folder):
    """INPUTS files of CHANNELS channels, two instruments."""
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for i in range(INPUTS):
        path = folder / f"in{i:02d}.fits"
        subprocess.run([os.environ["TOLVANE_CLI_FIXTURE"], "instrument", path,
                        f"INS{i % 2}", str(CHANNELS), str(1e-6 + i * 1e-9)],
                       check=True)
        paths.append(path)
    return paths


def merge_args(road, out, inputs, *more):
    return [os.environ["TOLVANE"], "merge", "-q", *ROADS[road], *more,
            "-o", str(out), *map(str, inputs)]


def run(args, env=None):
    return subprocess.run(args, capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL,
                          env={**os.environ, **(env or {})})


def staging(folder):
    """The names a merge stages under, and anything else it made there."""
    return sorted(p.name for p in Path(folder).iterdir()
                  if p.name.startswith(".tolvane-"))


def without_date(path):
    """The file's bytes with the primary header's DATE card blanked."""
    data = bytearray(Path(path).read_bytes())
    for at in range(0, 2880 * 4, 80):
        if data[at:at + 8] == b"DATE    ":
            data[at:at + 80] = b" " * 80
    return bytes(data)


# The calls a moment holds, by name: "plan" is the open of an input named
# to Held (the merge reads its inputs before it makes OUT).
MOMENTS = {
    "plan": "openat",
    "write": "pwrite64",
    "fsync": "fsync",
    "link": "linkat",
    "rename": "rename,renameat,renameat2",
}


def strace():
    path = shutil.which("strace")
    if path is None:
        pytest.skip("strace is not installed (make test installs it)")
    return path


class Held:
    """A merge run under strace, held for `seconds` at its first call of
    the moment's kind. wait_held() returns once it waits there (False if
    the merge ended first)."""

    def __init__(self, args, moment, seconds=0.4, env=None, path=None):
        calls = MOMENTS[moment]
        inject = [f"--inject={c}:delay_enter={int(seconds * 1e6)}:when=1"
                  for c in calls.split(",")]
        # Only the calls traced stop the merge (--seccomp-bpf): a thread
        # stopped for long is held.
        command = [strace(), "-f", "--seccomp-bpf", "-qq", "-o", "/dev/null",
                   f"--trace={calls}", *inject]
        if path is not None:
            command += ["-P", str(path)]
        # The merge says its pid (a shell's, which it execs into) on a pipe.
        told, tell = os.pipe()
        say = f'echo $$ >/proc/self/fd/{tell}; exec "$@"'
        self.process = subprocess.Popen(
            command + ["--", "/bin/sh", "-c", say, "sh"] + args,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            stdin=subprocess.DEVNULL, pass_fds=(tell,),
            env={**os.environ, **(env or {})})
        os.close(tell)
        with os.fdopen(told) as f:
            self.pid = int(f.readline())

    def wait_held(self, timeout=30):
        """Waits until a thread of the merge has been stopped by strace for
        a while: the held call."""
        end = time.monotonic() + timeout
        stopped_since = None
        while time.monotonic() < end and self.process.poll() is None:
            stopped = False
            for stat in Path(f"/proc/{self.pid}/task").glob("*/stat"):
                try:
                    state = stat.read_text().rsplit(")", 1)[1].split()[0]
                except (OSError, IndexError):
                    continue
                stopped = stopped or state == "t"
            if stopped:
                stopped_since = stopped_since or time.monotonic()
                if time.monotonic() - stopped_since > 0.05:
                    return True
            else:
                stopped_since = None
            time.sleep(0.005)
        return False

    def kill(self, sig):
        os.kill(self.pid, sig)

    def finish(self):
        out, err = self.process.communicate(timeout=120)
        return self.process.returncode, err


def mount_refused(reason):
    pytest.skip(f"cannot mount a loop file system here: {reason}")


class LoopMount:
    """A small ext4 image mounted on a loop device, with no blocks
    reserved for root (who runs these tests, and would write into them)."""

    def __init__(self, folder, megabytes):
        if os.geteuid() != 0:
            mount_refused("not root")
        for tool in ("mkfs.ext4", "mount", "umount"):
            if shutil.which(tool) is None:
                mount_refused(f"{tool} is not installed")
        self.image = folder / "fs.img"
        self.point = folder / "mnt"
        self.point.mkdir()
        with open(self.image, "wb") as f:
            f.truncate(megabytes << 20)
        made = subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", "-b", "4096",
                               "-O", "^has_journal", str(self.image)],
                              capture_output=True, text=True)
        if made.returncode != 0:
            mount_refused(made.stderr.strip())
        self.mounted = False
        mounted = subprocess.run(["mount", "-o", "loop", str(self.image),
                                  str(self.point)],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            mount_refused(mounted.stderr.strip())
        self.mounted = True

    def free(self):
        info = os.statvfs(self.point)
        return info.f_bavail * info.f_frsize

    def fill_leaving(self, free):
        """A filler file that leaves exactly `free` bytes (a multiple of the
        block) free; its own extents' blocks are accounted for by growing
        it again until the free space is right."""
        filler = self.point / "filler"
        filler.unlink(missing_ok=True)
        size = 0
        with open(filler, "wb") as f:
            for _ in range(8):
                short = self.free() - free
                if short == 0:
                    break
                size += short
                if short > 0:
                    os.posix_fallocate(f.fileno(), 0, size)
                else:
                    f.truncate(size)
        assert self.free() == free, (self.free(), free)

    def remount(self, mode):
        subprocess.run(["mount", "-o", f"remount,{mode}", str(self.point)],
                       check=True)

    def close(self):
        if self.mounted:
            subprocess.run(["umount", str(self.point)], check=True)
            self.mounted = False
