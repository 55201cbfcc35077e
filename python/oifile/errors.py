"""The errors of oifile: FitsError for what CFITSIO cannot read or write,
and the operating system's own errors for what cannot be opened."""
from __future__ import absolute_import

import errno
import os


class FitsError(IOError):
    """A file could not be read or written.

    status is CFITSIO's status code (also in errno, which here is not an
    operating-system error number), strerror its message and the messages
    CFITSIO stacked, filename the file.
    """

    def __init__(self, status, message, filename=None):
        IOError.__init__(self, status, message, filename)
        self.status = status

    def __str__(self):
        return "CFITSIO status %d: %s: %r" % (self.status, self.strerror,
                                               self.filename)


def os_error(code, path):
    """The OSError of the system for errno code and path: on Python 3 the
    subclass that code selects (FileExistsError for EEXIST, ...)."""
    return OSError(code, os.strerror(code), path)


# CFITSIO's status for a file it could not create.
FILE_NOT_CREATED = 105


def write_error(status, message, failure, path):
    """The error of a write that failed with status: the system's OSError
    (errno failure) when the system refused to take the file's bytes or
    put it in place (a full disk: ENOSPC; a file that appeared meanwhile:
    FileExistsError), FitsError otherwise, a file that could not be made
    included (whose message gives the system's reason)."""
    if failure != 0 and (status != FILE_NOT_CREATED or
                         failure == errno.EEXIST):
        return os_error(failure, path)
    return FitsError(status, message, path)
