"""Small OIFITS 2 files written with astropy, holding every table kind the
cuts of tolvane merge touch: an array with a position (so nights are local),
an instrument of five channels, an OI_CORR indexed by OI_VIS2 and OI_VIS,
per-channel extra columns with and without TDIM, OI_T3, OI_FLUX and
OI_INSPOL."""
import numpy as np
from astropy.io import fits

WAVES = np.array([1.5e-6, 1.8e-6, 2.0e-6, 2.2e-6, 2.4e-6])
STATIONS = ["A0", "B2", "C1", "D0"]
# Paranal's centre: longitude -70.40 degrees, so local noon is 16:42 UT.
PARANAL = (1942014.1, -5455311.0, -2654530.7)
# MJD 59000.0 is 2020-05-31 00:00 UT: 20:18 local on the evening of
# 2020-05-30; MJD 59000.5 (12:00 UT) is 07:18 local, still that night;
# MJD 59000.8 (19:12 UT) is the evening of 2020-05-31.
MJDS = [59000.0, 59000.5, 59000.8, 59001.1]


def _primary():
    h = fits.PrimaryHDU()
    for key, value in [("ORIGIN", "tests"), ("DATE", "2020-06-01"),
                       ("DATE-OBS", "2020-05-31"),
                       ("CONTENT", "OIFITS2"), ("TELESCOP", "VLTI"),
                       ("INSTRUME", "CRAFT"), ("OBSERVER", "tests"),
                       ("OBJECT", "MULTI"), ("INSMODE", "LOW")]:
        h.header[key] = value
    return h


def _table(name, columns, keys):
    hdu = fits.BinTableHDU.from_columns(columns, name=name)
    for key, value in keys:
        hdu.header[key] = value
    return hdu


def _data_keys(corr=True):
    keys = [("OI_REVN", 2), ("DATE-OBS", "2020-05-31"), ("ARRNAME", "ARR"),
            ("INSNAME", "INS")]
    if corr:
        keys.append(("CORRNAME", "CORR"))
    return keys


def build(path, position=PARANAL, frame="GEOCENTRIC"):
    nw = len(WAVES)
    n = len(MJDS)
    target = _table("OI_TARGET", [
        fits.Column("TARGET_ID", "I", array=[1, 2]),
        fits.Column("TARGET", "16A", array=["Star", "Cal"]),
        fits.Column("RAEP0", "D", array=[10.0, 10.5], unit="deg"),
        fits.Column("DECEP0", "D", array=[-20.0, -21.0], unit="deg"),
        fits.Column("EQUINOX", "E", array=[2000.0, 2000.0], unit="yr"),
        fits.Column("RA_ERR", "D", array=[0, 0], unit="deg"),
        fits.Column("DEC_ERR", "D", array=[0, 0], unit="deg"),
        fits.Column("SYSVEL", "D", array=[0, 0], unit="m/s"),
        fits.Column("VELTYP", "8A", array=["UNKNOWN"] * 2),
        fits.Column("VELDEF", "8A", array=["OPTICAL"] * 2),
        fits.Column("PMRA", "D", array=[0, 0], unit="deg/yr"),
        fits.Column("PMDEC", "D", array=[0, 0], unit="deg/yr"),
        fits.Column("PMRA_ERR", "D", array=[0, 0], unit="deg/yr"),
        fits.Column("PMDEC_ERR", "D", array=[0, 0], unit="deg/yr"),
        fits.Column("PARALLAX", "E", array=[0, 0], unit="deg"),
        fits.Column("PARA_ERR", "E", array=[0, 0], unit="deg"),
        fits.Column("SPECTYP", "16A", array=["G2V", "K0III"]),
        fits.Column("CATEGORY", "3A", array=["SCI", "CAL"]),
    ], [("OI_REVN", 2)])
    array = _table("OI_ARRAY", [
        fits.Column("TEL_NAME", "16A", array=["AT1", "AT2", "AT3", "AT4"]),
        fits.Column("STA_NAME", "16A", array=STATIONS),
        fits.Column("STA_INDEX", "I", array=[1, 2, 3, 4]),
        fits.Column("DIAMETER", "E", array=[1.8] * 4, unit="m"),
        fits.Column("STAXYZ", "3D", array=np.zeros((4, 3)), unit="m"),
        fits.Column("FOV", "D", array=[1.0] * 4, unit="arcsec"),
        fits.Column("FOVTYPE", "6A", array=["RADIUS"] * 4),
    ], [("OI_REVN", 2), ("ARRNAME", "ARR"), ("FRAME", frame),
        ("ARRAYX", position[0]), ("ARRAYY", position[1]),
        ("ARRAYZ", position[2])])
    wave = _table("OI_WAVELENGTH", [
        fits.Column("EFF_WAVE", "E", array=WAVES, unit="m"),
        fits.Column("EFF_BAND", "E", array=[1e-7] * nw, unit="m"),
    ], [("OI_REVN", 2), ("INSNAME", "INS")])
    # OI_VIS2 rows 1..4 index the matrix at 1, 6, 11, 16; OI_VIS row r's
    # VISAMP at 21 + 5 r. Correlations between neighbouring elements.
    ndata = 2 * n * nw
    ii = np.arange(1, ndata)
    corr = _table("OI_CORR", [
        fits.Column("IINDX", "J", array=ii),
        fits.Column("JINDX", "J", array=ii + 1),
        fits.Column("CORR", "D", array=ii / 1000.0),
    ], [("OI_REVN", 1), ("CORRNAME", "CORR"), ("NDATA", ndata)])
    sta2 = np.array([[1, 2], [1, 3], [2, 3], [3, 4]])
    uv = np.array([[30.0, 40.0], [60.0, 80.0], [3.0, 4.0], [np.nan, 1.0]])
    v2 = np.tile(np.linspace(0.1, 0.5, nw), (n, 1))
    v2err = np.tile([0.01, 0.2, 0.02, 0.3, 0.03], (n, 1))
    per_pol = np.arange(n * nw * 2, dtype=float).reshape(n, 2, nw)
    vis2 = _table("OI_VIS2", [
        fits.Column("TARGET_ID", "I", array=[1, 1, 2, 1]),
        fits.Column("TIME", "D", array=[0] * n, unit="s"),
        fits.Column("MJD", "D", array=MJDS, unit="day"),
        fits.Column("INT_TIME", "D", array=[1.0, 2.0, 3.0, 4.0], unit="s"),
        fits.Column("VIS2DATA", f"{nw}D", array=v2),
        fits.Column("VIS2ERR", f"{nw}D", array=v2err),
        fits.Column("CORRINDX_VIS2DATA", "J", array=1 + nw * np.arange(n)),
        fits.Column("UCOORD", "D", array=uv[:, 0], unit="m"),
        fits.Column("VCOORD", "D", array=uv[:, 1], unit="m"),
        fits.Column("STA_INDEX", "2I", array=sta2),
        fits.Column("FLAG", f"{nw}L", array=np.zeros((n, nw), bool)),
        fits.Column("POLAR", f"{2 * nw}D", array=per_pol.reshape(n, -1),
                    dim=f"({nw},2)"),
        fits.Column("WEIGHT", f"{nw}E", array=np.ones((n, nw))),
        fits.Column("SEEING", "E", array=[0.5, 0.9, 1.4, np.nan]),
    ], _data_keys())
    vis = _table("OI_VIS", [
        fits.Column("TARGET_ID", "I", array=[1, 1, 2, 1]),
        fits.Column("TIME", "D", array=[0] * n, unit="s"),
        fits.Column("MJD", "D", array=MJDS, unit="day"),
        fits.Column("INT_TIME", "D", array=[1.0, 2.0, 3.0, 4.0], unit="s"),
        fits.Column("VISAMP", f"{nw}D", array=np.sqrt(v2)),
        fits.Column("VISAMPERR", f"{nw}D", array=v2err),
        fits.Column("VISPHI", f"{nw}D", array=np.zeros((n, nw)), unit="deg"),
        fits.Column("VISPHIERR", f"{nw}D", array=np.ones((n, nw)), unit="deg"),
        fits.Column("VISREFMAP", f"{nw * nw}L",
                    array=np.tile(np.eye(nw, dtype=bool).ravel(), (n, 1)),
                    dim=f"({nw},{nw})"),
        fits.Column("CORRINDX_VISAMP", "J", array=n * nw + 1 + nw * np.arange(n)),
        fits.Column("UCOORD", "D", array=uv[:, 0], unit="m"),
        fits.Column("VCOORD", "D", array=uv[:, 1], unit="m"),
        fits.Column("STA_INDEX", "2I", array=sta2),
        fits.Column("FLAG", f"{nw}L", array=np.zeros((n, nw), bool)),
        fits.Column("SEEING", "E", array=[0.5, 0.9, 1.4, np.nan]),
    ], _data_keys() + [("AMPTYP", "absolute"), ("PHITYP", "absolute")])
    t3 = _table("OI_T3", [
        fits.Column("TARGET_ID", "I", array=[1, 1]),
        fits.Column("TIME", "D", array=[0, 0], unit="s"),
        fits.Column("MJD", "D", array=MJDS[:2], unit="day"),
        fits.Column("INT_TIME", "D", array=[1.0, 1.0], unit="s"),
        fits.Column("T3AMP", f"{nw}D", array=np.ones((2, nw))),
        fits.Column("T3AMPERR", f"{nw}D", array=np.full((2, nw), 0.1)),
        fits.Column("T3PHI", f"{nw}D", array=np.zeros((2, nw)), unit="deg"),
        fits.Column("T3PHIERR", f"{nw}D", array=np.ones((2, nw)), unit="deg"),
        fits.Column("U1COORD", "D", array=[30.0, 3.0], unit="m"),
        fits.Column("V1COORD", "D", array=[40.0, 4.0], unit="m"),
        fits.Column("U2COORD", "D", array=[6.0, 3.0], unit="m"),
        fits.Column("V2COORD", "D", array=[8.0, 4.0], unit="m"),
        fits.Column("STA_INDEX", "3I", array=[[1, 2, 3], [2, 3, 4]]),
        fits.Column("FLAG", f"{nw}L", array=np.zeros((2, nw), bool)),
    ], _data_keys(corr=False))
    flux = _table("OI_FLUX", [
        fits.Column("TARGET_ID", "I", array=[1, 1]),
        fits.Column("MJD", "D", array=MJDS[:2], unit="day"),
        fits.Column("INT_TIME", "D", array=[1.0, 1.0], unit="s"),
        fits.Column("FLUXDATA", f"{nw}D", array=np.full((2, nw), 10.0),
                    unit="Jy"),
        fits.Column("FLUXERR", f"{nw}D", array=[[1, 5, 1, 5, 1]] * 2,
                    unit="Jy"),
        fits.Column("STA_INDEX", "I", array=[1, 4]),
        fits.Column("FLAG", f"{nw}L", array=np.zeros((2, nw), bool)),
    ], [("OI_REVN", 1), ("DATE-OBS", "2020-05-31"), ("INSNAME", "INS"),
        ("ARRNAME", "ARR"), ("CALSTAT", "U")])
    jones = np.ones((2, nw), complex) * (1 + 2j)
    inspol = _table("OI_INSPOL", [
        fits.Column("TARGET_ID", "I", array=[1, 1]),
        fits.Column("INSNAME", "16A", array=["INS", "INS"]),
        fits.Column("MJD_OBS", "D", array=[58999.9, 59000.6], unit="day"),
        fits.Column("MJD_END", "D", array=[59000.6, 59001.2], unit="day"),
        fits.Column("JXX", f"{nw}C", array=jones),
        fits.Column("JYY", f"{nw}C", array=jones),
        fits.Column("JXY", f"{nw}C", array=jones * 0),
        fits.Column("JYX", f"{nw}C", array=jones * 0),
        fits.Column("STA_INDEX", "I", array=[1, 2]),
    ], [("OI_REVN", 1), ("NPOL", 1), ("ARRNAME", "ARR"), ("ORIENT", "NORTH"),
        ("MODEL", "test")])
    fits.HDUList([_primary(), target, array, wave, corr, vis2, vis, t3, flux,
                  inspol]).writeto(path, overwrite=True)
    return path
