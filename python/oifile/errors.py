"""The errors of oifile: FitsError for what CFITSIO cannot read or write,
and the operating system's own errors for what cannot be opened."""
from __future__ import absolute_import

import errno
import os
import re


class FitsError(IOError):
    """A file could not be read or written.

    str() of it is one line: the file, why, and CFITSIO's status. reason is
    why, in the library's words where it gave some (naming the HDU and
    column where they apply), else CFITSIO's text for the status; status is
    CFITSIO's status code (also in errno, which here is not an
    operating-system error number) and status_text CFITSIO's text for it;
    stack is every message CFITSIO left, oldest first, each whole, files
    named as the caller named them; strerror is status_text and the stack
    in one line, "; " between them; filename the file.
    """

    def __init__(self, status, message, filename=None):
        lines = message.split("\n")
        IOError.__init__(self, status, "; ".join(lines), filename)
        self.status = status
        self.status_text = lines[0]
        self.stack = lines[1:]
        self.reason = _reason(self.stack, filename) or self.status_text

    @classmethod
    def of_file(cls, status, filename, reason):
        """A failure worded in one line by the caller, who has no stack of
        CFITSIO's to show: strerror is "FILE: reason"."""
        error = cls(status, "%s: %s" % (filename, reason), filename)
        error.reason = error.status_text = reason
        error.stack = []
        return error

    def __str__(self):
        if self.reason == self.status_text:
            return "%s: %s (CFITSIO status %d)" % (self.filename, self.reason,
                                                  self.status)
        return "%s: %s (CFITSIO status %d: %s)" % (
            self.filename, self.reason, self.status, self.status_text)


def lines_of(error, verbose=False):
    """What a command says of a FitsError: one line "FILE: reason", one of
    CFITSIO's status where it says more than the reason, and with verbose
    every message CFITSIO left, as tools/messages.cpp says it too."""
    first = "%s: %s" % (error.filename, error.reason)
    details = []
    if error.reason == error.status_text:
        first += " (CFITSIO status %d)" % error.status
    else:
        details.append("CFITSIO status %d: %s" % (error.status,
                                                  error.status_text))
    return [first] + details + (list(error.stack) if verbose else [])


# CFITSIO's own messages speak of its routines ("ffopen could not ...",
# "(ffmahd)") or announce a name on the next line ("... from file:"): what
# it did, not what is wrong with the file in the caller's terms. The tolvane
# command tells them apart alike (tools/messages.cpp).
_ROUTINE = re.compile(r"(?<![A-Za-z0-9])ff[a-z]{2,6}(?![A-Za-z0-9])")


def _reason(stack, filename):
    """The latest message of stack that says why, or None; followed by the
    file the library names with "in FILE" when that is not filename (an
    input of a merge whose filename is the output)."""
    where = None
    for line in reversed(stack):
        if line.startswith("in "):
            if where is None:
                where = line[3:]
            continue
        if not line or line in (filename, where) or line.endswith(":") or \
                _ROUTINE.search(line):
            continue
        if where is not None and where != filename:
            return "%s, in %s" % (line, where)
        return line
    return None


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
