"""Paths as plain paths, and files that appear complete or not at all.

CFITSIO gives brackets, a leading "!" or "-" and names such as "mem://"
meanings of their own. A path here names the file it names: CFITSIO is
handed a name through /proc/self/fd, for the very file or folder opened
here, that holds none of them, and the caller's path is put back into its
messages. The datasets and merges the library writes appear complete or
not at all by its own doing; other files (a plot) are written beside their
final name and moved there once complete (publish).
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
