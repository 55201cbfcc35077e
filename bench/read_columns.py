"""Reads every column of every OI table of the files given, with oifile's
reader of whole files or with astropy.io.fits, and prints the seconds it
took (the interpreter's start and the imports left out) and the number of
cells read, which the two must agree on.

    read_columns.py oifile|astropy FILE...
"""
import sys
import time

OI_KINDS = ("OI_TARGET", "OI_ARRAY", "OI_WAVELENGTH", "OI_VIS", "OI_VIS2",
            "OI_T3", "OI_FLUX", "OI_CORR", "OI_INSPOL")


def with_oifile(paths):
    import oifile
    cells = 0
    for path in paths:
        with oifile.open(path) as f:
            for table in f.tables:
                for name in table.columns:
                    cells += table[name].size
    return cells


def with_astropy(paths):
    from astropy.io import fits
    import numpy as np
    cells = 0
    for path in paths:
        with fits.open(path) as hdus:
            for hdu in hdus[1:]:
                if hdu.header.get("EXTNAME") not in OI_KINDS or \
                        not isinstance(hdu, fits.BinTableHDU):
                    continue
                data = hdu.data
                for name in data.columns.names:
                    cells += np.asarray(data[name]).size
    return cells


def main(argv):
    reader = {"oifile": with_oifile, "astropy": with_astropy}[argv[0]]
    # The imports are not timed: numpy, which oifile imports only when a
    # column is first read, and the reader itself.
    import numpy  # noqa: F401
    if argv[0] == "oifile":
        import oifile  # noqa: F401
    else:
        import astropy.io.fits  # noqa: F401
    start = time.perf_counter()
    cells = reader(argv[1:])
    sys.stdout.write("%.6f %d\n" % (time.perf_counter() - start, cells))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
