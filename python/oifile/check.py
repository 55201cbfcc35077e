"""check(): a file checked against the OIFITS standard, its findings as the
tolvane check command reports them."""
from __future__ import absolute_import

import os

from . import _oifile
from . import paths
from .errors import FitsError


def check(path):
    """Checks the file at path against the OIFITS standard, revision 1 or 2.

    Returns the findings, as the tolvane check command reports them: a list
    of dicts with the keys rule, severity ("error", "warning" or "info"),
    hdu (1 is the primary; None for the file as a whole), extname, extver,
    rows (the first few, 1-based), count, column, keyword and message. A
    clean file gives an empty list. A file that cannot be opened raises the
    OSError of the system; one that cannot be read at all raises FitsError.
    """
    path = paths.filename(path)
    fd = os.open(path, os.O_RDONLY)
    try:
        paths.refuse_folder(fd, path)
    finally:
        os.close(fd)
    result = _oifile._check(path)
    if isinstance(result, tuple):
        import re
        # The library reads the file through a name of its descriptor.
        message = re.sub(r"/proc/self/fd/\d+", lambda m: path, result[1])
        raise FitsError(result[0], message, path)
    return result
