"""The tables' arrays used after their dataset is gone, for valgrind's
memcheck (tests/python.cmake): an array that pointed into the dataset's
records would read freed memory here. The datasets come from the example
nights, from bytes in memory and from a merge; exits non-zero on a wrong
value.

    valgrind_tables.py OBSERVE   (the example program that writes the nights)
"""
import gc
import subprocess
import sys
import tempfile

import oifile


def snapshot(dataset):
    """Every array of every table, with a copy of its values."""
    kept = []
    for tables in (dataset.arrays, dataset.wavelengths, dataset.vis,
                   dataset.vis2, dataset.t3):
        for table in tables:
            for name, _ in type(table)._columns:
                array = getattr(table, name)
                kept.append((array, array.tolist()))
            if hasattr(table, "target_names"):
                for array in (table.target_names, table.spatial_frequency):
                    kept.append((array, array.tolist()))
    return kept


def main(observe):
    with tempfile.TemporaryDirectory() as folder:
        nights = subprocess.run([observe, folder], check=True,
                                capture_output=True, text=True).stdout.split()
        datasets = [oifile.OiFits(path) for path in nights]
        with open(nights[1], "rb") as f:
            datasets.append(oifile.OiFits.from_bytes(f.read()))
        datasets.append(oifile.merge(datasets[:3]))
        kept = [snapshot(d) for d in datasets]
        # A table kept alone, its dataset narrowed, then dropped.
        table = datasets[0].vis2[0]
        datasets[0].select(targets="HD 100546")
        del datasets
        gc.collect()
        # New datasets take the memory the others gave back.
        again = [oifile.OiFits.from_bytes(oifile.OiFits(p).to_bytes())
                 for p in nights]
        assert sum(len(s) for s in kept) > 100
        for arrays in kept:
            for array, values in arrays:
                assert array.tolist() == values
        assert len(table) == 24 and table.vis2data.shape == (24, 8)
        assert again[2].summary()


if __name__ == "__main__":
    main(sys.argv[1])
