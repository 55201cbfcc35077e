"""A merge round trip through both Python modules, and the calls of theirs
that fail, for the tests to run under valgrind's leak check
(tests/valgrind.cmake): nothing that the library or the modules allocate
may be left behind. Exits non-zero on a wrong result.

    valgrind_merge.py OBSERVE   (the example program that writes the nights)
"""
import os
import subprocess
import sys
import tempfile

import _tolvane
import oifile


def raises(error, call, *args):
    try:
        call(*args)
    except error:
        return
    raise AssertionError("%r did not raise %s" % (call, error.__name__))


def catalogue(first, count):
    dataset = oifile.OiFits()
    for i in range(first, first + count):
        dataset.add_target("T%d" % i)
    return dataset


def main(observe):
    with tempfile.TemporaryDirectory() as folder:
        nights = subprocess.run([observe, folder], check=True,
                                capture_output=True, text=True).stdout.split()
        datasets = [oifile.OiFits(path) for path in nights]
        merged = oifile.merge(datasets)
        out = os.path.join(folder, "merged.fits")
        merged.write(out)
        back = oifile.OiFits(out)
        assert back.summary() == merged.summary(), back.summary()
        assert [t.target for t in back.targets] == [
            t.target for t in merged.targets]

        # A result of mergelist itself is no one's until taken over.
        taken = _tolvane.mergelist(datasets[:2])
        taken.thisown = True
        assert taken.numVis2 == 2

        # Calls that fail.
        raises(TypeError, _tolvane.mergelist, 5)
        raises(TypeError, _tolvane.mergelist, datasets + [None])
        raises(TypeError, _tolvane.mergelist, "text")
        raises(ValueError, _tolvane.mergelist,
               [catalogue(0, 60), catalogue(60, 60)])
        raises(ValueError, oifile.merge, [catalogue(0, 60), catalogue(60, 60)])
        raises(OSError, oifile.OiFits, os.path.join(folder, "missing.fits"))
        text = os.path.join(folder, "text.fits")
        with open(text, "w") as f:
            f.write("not FITS\n" * 400)
        raises(OSError, oifile.OiFits, text)
        cut = os.path.join(folder, "cut.fits")
        with open(nights[0], "rb") as f, open(cut, "wb") as g:
            g.write(f.read()[:-4000])
        raises(OSError, oifile.OiFits, cut)
        raises(OSError, merged.write, out)
        raises(OSError, merged.write, os.path.join(folder, "no", "out.fits"))


if __name__ == "__main__":
    main(sys.argv[1])
