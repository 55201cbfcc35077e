"""Paths as plain paths, and files that appear complete or not at all.

CFITSIO gives brackets, a leading "!" or "-" and names such as "mem://"
meanings of their own. A path here names the file it names: CFITSIO is
handed a name through /proc/self/fd, for the very file or folder opened
here, that holds none of them, and the caller's path is put back into its
messages. A file is written beside its final name and moved there once
complete, so that a failure leaves nothing behind.
"""
from __future__ import absolute_import

import errno
import os
import stat
import sys

from .errors import FitsError, os_error


def filename(path):
    """A str, bytes or path-like name as a str, the type of the
    interpreter's own file names (bytes on Python 2)."""
    if hasattr(os, "fspath"):
        path = os.fspath(path)
    if bytes is str:
        if not isinstance(path, str):
            path = path.encode(sys.getfilesystemencoding())
    elif isinstance(path, bytes):
        path = os.fsdecode(path)
    return path


def refuse_folder(fd, path):
    """Raises the EISDIR OSError when the descriptor fd of path is a
    folder, which CFITSIO would take for an empty file."""
    if stat.S_ISDIR(os.fstat(fd).st_mode):
        raise os_error(errno.EISDIR, path)


def read_through_fd(path, read):
    """Calls read(name), which returns (status, message), with a name of the
    file at path that CFITSIO takes as it is; raises FitsError for a status,
    naming path, and the system's OSError when path cannot be opened."""
    fd = os.open(path, os.O_RDONLY)
    try:
        refuse_folder(fd, path)
        name = "/proc/self/fd/%d" % fd
        status, message = read(name)
    finally:
        os.close(fd)
    if status != 0:
        raise FitsError(status, message.replace(name, path), path)


def write_staged(path, overwrite, write):
    """Calls write(name), which returns (status, message), to write a new
    file beside path, then moves it to path; a failure leaves nothing. An
    existing path is replaced only when overwrite is true, otherwise the
    EEXIST OSError (FileExistsError) is raised."""
    folder, base = os.path.split(path)
    if base in ("", ".", ".."):
        raise os_error(errno.EISDIR, path)
    if not overwrite and os.path.lexists(path):
        raise os_error(errno.EEXIST, path)
    fd = os.open(folder or ".", os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        # Here rather than at the top: uuid costs a tenth of the import of
        # the package, and merge_files, which most scripts call, needs none.
        import uuid
        staged = ".oifile-%s.fits" % uuid.uuid4().hex
        staged_path = os.path.join(folder, staged)
        name = "/proc/self/fd/%d/%s" % (fd, staged)
        status, message = write(name)
        try:
            if status != 0:
                raise FitsError(status, message.replace(name, path), path)
            publish(staged_path, path, overwrite)
        except BaseException:
            discard(staged_path)
            raise
    finally:
        os.close(fd)


def publish(staged_path, path, overwrite):
    """Moves the complete file at staged_path to path; without overwrite,
    the EEXIST OSError if path exists, even if it appeared meanwhile."""
    if overwrite:
        os.rename(staged_path, path)
        return
    # A link, unlike a rename, fails on a file that appeared meanwhile.
    try:
        os.link(staged_path, path)
    except OSError as error:
        if error.errno == errno.EEXIST:
            raise
        # The file system has no links.
        if os.path.lexists(path):
            raise os_error(errno.EEXIST, path)
        os.rename(staged_path, path)
        return
    os.unlink(staged_path)


def discard(path):
    """Removes path if it is there."""
    try:
        os.unlink(path)
    except OSError:
        pass
