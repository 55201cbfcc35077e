"""OIFITS datasets: read, select, merge and write them, and their tables as
numpy arrays.

    import oifile
    night = oifile.OiFits('night1.fits')
    table = night.vis2[0]            # a Vis2Table
    table.vis2data, table.spatial_frequency, table.target_names

OiFits is a dataset; its arrays, wavelengths, vis, vis2 and t3 are lists of
ArrayTable, WavelengthTable, VisTable, Vis2Table and T3Table, whose
columns are read-only numpy arrays. merge() merges datasets, FitsError is
what a file that cannot be read or written raises. The arrays need numpy;
to_hdulist() needs astropy.

open(path) reads a file of either revision whole, every table and column
it holds, through the library's description of the file:

    with oifile.open('night1.fits') as f:
        f.flux[0].fluxdata, f.vis[0]['VISDATA'], f.header.cards
        rows = f.to_rows('OI_VIS2')     # a row per record and channel
"""
from ._proxies import OiFits, Target
from .check import check
from .errors import FitsError
from .merge import merge, merge_files
from .reader import File, Header, Hdu, Table, kinds, open
from .tables import ArrayTable, T3Table, Vis2Table, VisTable, WavelengthTable

__all__ = ["ArrayTable", "File", "FitsError", "Hdu", "Header", "OiFits",
           "T3Table", "Table", "Target", "Vis2Table", "VisTable",
           "WavelengthTable", "check", "kinds", "merge", "merge_files",
           "open"]

# Each public name is at home here, whichever module defines it, so that
# reprs, pydoc and pickle name it oifile.NAME.
for _name in __all__:
    globals()[_name].__module__ = __name__
del _name
