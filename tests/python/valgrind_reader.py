"""The arrays of oifile.open's tables used after their file is closed and
dropped, for valgrind's memcheck (tests/python.cmake): an array that pointed
into a buffer already given back would read freed or unmapped memory here. The files are the example nights, read from their paths, from
bytes that are then dropped, and from a gzip copy; exits non-zero on a
wrong value.

    valgrind_reader.py OBSERVE   (the example program that writes the nights)
"""
import gc
import gzip
import os
import subprocess
import sys
import tempfile

import oifile


def snapshot(f):
    """Every column of every table and every reference resolved, with a
    copy of its values."""
    kept = []
    for table in f.tables:
        for name in table.columns:
            array = table[name]
            kept.append((array, array.tolist()))
        for derived in (table.target_names, table.spatial_frequency):
            if derived is not None:
                kept.append((derived, derived.tolist()))
    for kind in ("OI_VIS", "OI_VIS2", "OI_T3"):
        for column in f.to_rows(kind).values():
            kept.append((column, column.tolist()))
    return kept


def main(observe):
    with tempfile.TemporaryDirectory() as folder:
        nights = subprocess.run([observe, folder], check=True,
                                capture_output=True, text=True).stdout.split()
        kept = []
        for path in nights:
            with oifile.open(path) as f:
                kept.append(snapshot(f))
        with open(nights[1], "rb") as stream:
            data = stream.read()
        packed = os.path.join(folder, "night.fits.gz")
        with open(packed, "wb") as stream:
            stream.write(gzip.compress(data))
        f = oifile.File.from_bytes(bytearray(data))
        kept.append(snapshot(f))
        # A column read after the others are gone, then the file dropped.
        late = f.vis2[0]
        del data, f
        kept.append([(late.vis2err, late.vis2err.tolist())])
        with oifile.open(packed) as f:
            kept.append(snapshot(f))
        del f, late
        for path in nights + [packed]:
            os.remove(path)
        gc.collect()
        # New arrays take the memory the others gave back.
        filler = [bytearray(1 << 16) for _ in range(64)]
        assert filler
        assert sum(len(s) for s in kept) > 100
        for arrays in kept:
            for array, values in arrays:
                assert array.tolist() == values


if __name__ == "__main__":
    main(sys.argv[1])
