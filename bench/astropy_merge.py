#!/usr/bin/python3
"""Merges OIFITS files with astropy alone: the script a user would write
without tolvane, and the yardstick `make bench` holds `tolvane merge` to.

    astropy_merge.py -o OUT IN1 [IN2 ...]

It produces what `tolvane merge` produces: one OI_TARGET row per distinct
target name (first row seen wins) numbered 1, 2, ... in order of first
appearance; one OI_WAVELENGTH table per distinct channel set (EFF_WAVE and
EFF_BAND equal within 1e-10 m), renamed "insNNN" when an earlier table has
its name; every OI_VIS, OI_VIS2 and OI_T3 table of every input, grouped by
kind, with TARGET_ID renumbered, INSNAME mapped and ARRNAME removed; no
OI_ARRAY. It is written the way astropy is meant to be used (files opened
with the default memory mapping, columns rewritten as numpy arrays), so that
the comparison is with a good script, not a naive one.
"""
import argparse
import sys

import numpy as np
from astropy.io import fits

TOLERANCE = 1e-10  # metres
DATA_KINDS = ("OI_VIS", "OI_VIS2", "OI_T3")


def same_channels(a, b):
    if len(a) != len(b):
        return False
    for column in ("EFF_WAVE", "EFF_BAND"):
        # Differences in single precision, as the columns are; NaN never
        # counts as differing.
        if np.any(np.abs(b[column] - a[column]) >= TOLERANCE):
            return False
    return True


def merge_targets(inputs):
    """The merged OI_TARGET and, per input, its map from old to new ID."""
    new_ids = {}
    rows = []
    revision = 1
    for hdul in inputs:
        hdu = hdul["OI_TARGET"]
        revision = max(revision, hdu.header.get("OI_REVN", 1))
        for i, name in enumerate(hdu.data["TARGET"]):
            if name not in new_ids:
                new_ids[name] = len(new_ids) + 1
                rows.append((hdu.data, i))
    template = inputs[0]["OI_TARGET"] if inputs else None
    out = fits.BinTableHDU.from_columns(template.columns, nrows=len(rows),
                                        name="OI_TARGET")
    for j, (data, i) in enumerate(rows):
        out.data[j] = data[i]
    out.data["TARGET_ID"] = np.arange(1, len(rows) + 1)
    out.header["OI_REVN"] = revision
    id_maps = []
    for hdul in inputs:
        data = hdul["OI_TARGET"].data
        id_map = {}
        for old, name in zip(data["TARGET_ID"], data["TARGET"]):
            id_map.setdefault(int(old), new_ids[name])
        id_maps.append(id_map)
    return out, id_maps


def merge_wavelengths(inputs):
    """The merged OI_WAVELENGTH tables and, per input, its INSNAME map."""
    out = []
    name_maps = []
    for hdul in inputs:
        name_map = {}
        for hdu in hdul:
            if hdu.name != "OI_WAVELENGTH":
                continue
            match = next((o for o in out if same_channels(hdu.data, o.data)),
                         None)
            if match is None:
                match = fits.BinTableHDU(data=hdu.data,
                                         header=hdu.header.copy())
                if any(o.header["INSNAME"] == hdu.header["INSNAME"]
                       for o in out):
                    match.header["INSNAME"] = "ins%03d" % (len(out) + 1)
                match.header["EXTVER"] = len(out) + 1
                out.append(match)
            name_map[hdu.header["INSNAME"]] = match.header["INSNAME"]
        name_maps.append(name_map)
    return out, name_maps


def remap(ids, id_map):
    """ids through id_map; IDs it lacks become 0, which names no target."""
    unique, inverse = np.unique(ids, return_inverse=True)
    return np.array([id_map.get(int(u), 0) for u in unique],
                    dtype=ids.dtype)[inverse]


def merge(paths, out_path):
    inputs = [fits.open(path) for path in paths]
    try:
        targets, id_maps = merge_targets(inputs)
        waves, name_maps = merge_wavelengths(inputs)
        tables = []
        for kind in DATA_KINDS:
            extver = 0
            for hdul, id_map, name_map in zip(inputs, id_maps, name_maps):
                for hdu in hdul:
                    if hdu.name != kind:
                        continue
                    table = fits.BinTableHDU(data=hdu.data,
                                             header=hdu.header.copy())
                    table.data["TARGET_ID"] = remap(hdu.data["TARGET_ID"],
                                                    id_map)
                    insname = hdu.header["INSNAME"]
                    table.header["INSNAME"] = name_map.get(insname, insname)
                    table.header.remove("ARRNAME", ignore_missing=True)
                    extver += 1
                    table.header["EXTVER"] = extver
                    tables.append(table)
        fits.HDUList([fits.PrimaryHDU(), targets] + waves + tables).writeto(
            out_path, overwrite=True)
    finally:
        for hdul in inputs:
            hdul.close()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("-o", "--output", required=True)
    parser.add_argument("inputs", nargs="+")
    args = parser.parse_args(argv)
    merge(args.inputs, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
