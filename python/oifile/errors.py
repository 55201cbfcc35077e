"""The errors of oifile: FitsError for what CFITSIO cannot read or write,
and the operating system's own errors for what cannot be opened."""
from __future__ import absolute_import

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
