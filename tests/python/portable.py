"""The Python modules' checks that any interpreter they are built for can
run, Python 2.7 included: no pytest, no numpy, source that both read.

    portable.py            (PYTHONPATH: the build's python/ folder)

The pytest suites beside this file are written for Python 3 and test much
more; these are the behaviours whose Python, or whose C glue, differs
between versions: paths as text or bytes, the errors raised, the type
registry shared with _tolvane, the conversions of the findings, and the
tables without numpy. Each case runs in a fresh folder; the closing line
is "N passed, N failed, N skipped", and the exit status is 1 on a failure.
The example nights come from the observe program in TOLVANE_EXAMPLES (by
default the build's examples/ folder), real files from TOLVANE_CORPUS.
"""
from __future__ import print_function

import errno
import os
import shutil
import subprocess
import sys
import tempfile
import traceback

import oifile

CORPUS = os.environ.get("TOLVANE_CORPUS", "/work/shared/corpus")
# The package is build/python/oifile/.
EXAMPLES = os.environ.get("TOLVANE_EXAMPLES", os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(oifile.__file__)))), "examples"))
NAMES = ["HD 100546", "HD 101531"]
CASES = []


class Skip(Exception):
    """The case cannot run here, for the reason given."""


def case(function):
    CASES.append(function)
    return function


def raises(kind, call, *args, **kwargs):
    """The exception of type kind that call raises."""
    try:
        call(*args, **kwargs)
    except kind as error:
        return error
    raise AssertionError("%s did not raise %s" % (call, kind.__name__))


def fails_with(code, call, *args):
    """The OSError (IOError on Python 2) of errno code that call raises."""
    error = raises(EnvironmentError, call, *args)
    assert error.errno == code, (error, code)
    return error


_nights = []


def nights():
    """The three example nights of the observe program, written once."""
    if not _nights:
        program = os.path.join(EXAMPLES, "observe")
        if not os.path.isfile(program):
            raise AssertionError("example program %s is missing: build the "
                                 "project first" % program)
        folder = tempfile.mkdtemp(prefix="oifile-nights-")
        listed = subprocess.check_output([program, folder],
                                         universal_newlines=True).split()
        assert len(listed) == 3, listed
        _nights.extend(listed)
    return list(_nights)


def counts(dataset):
    return (dataset.numArray, dataset.numWavelength, dataset.numVis,
            dataset.numVis2, dataset.numT3)


def catalogue(*names):
    dataset = oifile.OiFits()
    for name in names:
        dataset.add_target(name)
    return dataset


def target_names(dataset):
    return [t.target for t in dataset.targets]


def text_and_bytes(path):
    """path as the interpreter's str and as the other kind of name."""
    if bytes is str:
        return [path, path.decode(sys.getfilesystemencoding())]
    return [path, path.encode(sys.getfilesystemencoding())]


def copy_edited(source, path, old, new, after=b""):
    """A copy of the file source at path with the first bytes old after the
    bytes after as new, of the same length, so that the blocks stay whole."""
    with open(source, "rb") as f:
        data = f.read()
    assert len(old) == len(new)
    at = data.index(old, data.index(after))
    with open(path, "wb") as f:
        f.write(data[:at] + new + data[at + len(old):])
    return path


def run_python(code):
    """(stdout, stderr) of code run by a fresh interpreter like this one."""
    child = subprocess.Popen([sys.executable, "-c", code],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True)
    out, err = child.communicate()
    assert child.returncode == 0, err
    return out, err


@case
def reading_a_file(folder):
    path = nights()[1]
    night = oifile.OiFits(path)
    assert counts(night) == (1, 1, 1, 1, 1)
    assert [(t.target_id, t.target) for t in night.targets] == [
        (3, NAMES[0]), (7, NAMES[1])]
    star = night.targets[0]
    assert (star.raep0, star.decep0, star.veltyp, star.spectyp) == (
        165.0, -70.2, "LSR", "K0III")
    assert type(star.target) is str
    assert repr(star) == "Target(3, 'HD 100546')"
    assert night.thisown and star.thisown
    assert str(night) == night.summary() and "1 OI_VIS2 tables" in str(night)
    for name in text_and_bytes(path):
        assert oifile.OiFits(name).summary() == night.summary()
    raises(AttributeError, setattr, night, "numVis2", 5)
    raises(AttributeError, setattr, star, "target", "other")


@case
def files_that_cannot_be_read(folder):
    # In a folder whose path is longer than CFITSIO's 80 characters a
    # message.
    deep = os.path.join(folder, "a-folder-with-a-rather-long-name-for-its-"
                        "data", "and-another-level-of-folders-below-it")
    os.makedirs(deep)
    short = os.path.join(deep, "short.fits")
    with open(nights()[0], "rb") as f:
        data = f.read()
    with open(short, "wb") as f:
        f.write(data[:len(data) * 2 // 3])
    text = os.path.join(folder, "text [1].fits")
    with open(text, "w") as f:
        f.write("not FITS\n" * 400)
    for path, status in ((short, 108), (text, 252)):
        error = raises(oifile.FitsError, oifile.OiFits, path)
        assert isinstance(error, EnvironmentError)
        assert (error.status, error.errno, error.filename) == (status, status,
                                                              path)
        assert path in error.strerror and "/proc/" not in error.strerror
        assert "CFITSIO status %d" % status in str(error)
        # One line: the file, why in words of its own, the status.
        assert "\n" not in str(error) and str(error).startswith(path + ": ")
        assert error.reason and path not in error.reason, error.reason
        assert not error.reason.endswith(":") and "(ff" not in error.reason
        # The stack, each message whole, the file named as it was given.
        assert error.stack and all("\n" not in line for line in error.stack)
        assert any(path in line for line in error.stack), error.stack
        assert all(path in line or "/" not in line for line in error.stack)
    fails_with(errno.ENOENT, oifile.OiFits, os.path.join(folder, "missing"))
    fails_with(errno.EISDIR, oifile.OiFits, folder)


@case
def writing_a_file(folder):
    night = oifile.OiFits(nights()[0])
    taken = os.path.join(folder, "taken.fits")
    with open(taken, "wb") as f:
        f.write(b"keep me")
    fails_with(errno.EEXIST, night.write, taken)
    with open(taken, "rb") as f:
        assert f.read() == b"keep me"
    night.write(taken, overwrite=True)
    assert oifile.OiFits(taken).summary() == night.summary()
    # Names that CFITSIO would read as instructions are plain names.
    names = ["!taken.fits", "odd [1] (2).fits", "-", "mem:x.fits"]
    for index, name in enumerate(names):
        catalogue("T%d" % index).write(text_and_bytes(
            os.path.join(folder, name))[index % 2])
    for index, name in enumerate(names):
        assert target_names(oifile.OiFits(os.path.join(folder, name))) == [
            "T%d" % index]
    fails_with(errno.ENOENT, night.write, os.path.join(folder, "no", "x"))
    fails_with(errno.EISDIR, night.write, folder + os.sep)
    # Nothing else is left, staged files included.
    assert sorted(os.listdir(folder)) == sorted(names + ["taken.fits"])


@case
def datasets_in_memory(folder):
    night = oifile.OiFits(nights()[2])
    data = night.to_bytes()
    assert isinstance(data, bytes) and len(data) % 2880 == 0
    for form in (data, bytearray(data), memoryview(data)):
        assert oifile.OiFits.from_bytes(form).summary() == night.summary()
    error = raises(oifile.FitsError, oifile.OiFits.from_bytes, b"x" * 2880)
    assert error.filename == "<memory>" and "/proc/" not in error.strerror


@case
def targets_and_selection(folder):
    dataset = oifile.OiFits()
    assert dataset.add_target("A", raep0=10.5, decep0=-3.0) == 1
    assert dataset.add_target("B" * 16) == 2
    raises(ValueError, dataset.add_target, "C" * 17)
    assert [(t.target_id, t.target, t.raep0, t.equinox)
            for t in dataset.targets] == [(1, "A", 10.5, 2000.0),
                                          (2, "B" * 16, 0.0, 2000.0)]
    # The first night: 12 snapshots of star and calibrator, 22h to 1h UT.
    for kwargs, tables, names in (
            (dict(targets=NAMES[0]), 3, NAMES[:1]),
            (dict(targets=[NAMES[1], "nobody"], mjd_max=60384.0), 3,
             NAMES[1:]),
            (dict(insnames=["VIS_HR"]), 0, NAMES)):
        night = oifile.OiFits(nights()[0])
        night.select(**kwargs)
        assert night.numVis + night.numVis2 + night.numT3 == tables, kwargs
        assert target_names(night) == names, kwargs
    night = oifile.OiFits(nights()[0])
    raises(ValueError, night.select, targets=[])
    raises(TypeError, night.select, insnames=[b"NIR_LR", 7])
    assert night.numVis == 1


@case
def tables_and_their_arrays(folder):
    night = oifile.OiFits(nights()[0])
    table = night.vis2[0]
    assert table is night.vis2[0] and len(night.vis2) == 1
    assert (table.insname, table.extver, table.revision) == ("NIR_LR", 1, 1)
    assert table.wavelength is night.wavelengths[0]
    assert table.array is night.arrays[0] and len(table.array) > 0
    assert repr(table).startswith("<OI_VIS2 1: INSNAME 'NIR_LR', ")
    rows, nwave = len(table), table.nwave
    assert rows > 0 and nwave > 0
    try:
        import numpy
    except ImportError:
        numpy = None
    if numpy is None:
        error = raises(ImportError, getattr, table, "vis2data")
        assert "the arrays of oifile's tables need numpy" in str(error)
    else:
        assert table.vis2data.shape == (rows, nwave)
        assert not table.vis2data.flags.writeable
        assert list(numpy.unique(table.target_names)) == NAMES


@case
def merging_datasets(folder):
    datasets = [oifile.OiFits(p) for p in nights()]
    merged = oifile.merge(datasets)
    assert isinstance(merged, oifile.OiFits) and merged.thisown
    assert counts(merged) == (0, 2, 3, 3, 3)
    assert target_names(merged) == NAMES
    # A result is an OiFits whichever module comes first, and a dataset
    # still alive at exit, in a cycle, is released, not reported.
    for imports in ("import _tolvane\nimport oifile",
                    "import oifile\nimport _tolvane"):
        out, err = run_python("from __future__ import print_function\n" +
                              imports + """
kept = oifile.OiFits()
kept.add_target("A")
merged = _tolvane.mergelist([kept, kept.this])
print(type(merged).__name__, merged.thisown, merged.targets)
merged.thisown = True
cycle = [oifile.merge([kept]), oifile.OiFits()]
cycle.append(cycle)
""")
        assert (out, err) == ("OiFits False [Target(1, 'A')]\n", ""), out


@case
def merging_files(folder):
    out = os.path.join(folder, "merged.fits")
    report = oifile.merge_files(nights(), out, targets=NAMES[1])
    assert report["report_version"] == 1
    assert [i["path"] for i in report["inputs"]] == nights()
    merged = oifile.OiFits(out)
    assert target_names(merged) == NAMES[1:] and merged.numVis2 == 3
    bad = os.path.join(folder, "bad.fits")
    with open(bad, "w") as f:
        f.write("not FITS\n" * 400)
    for inputs, output, code in (
            (nights() + [os.path.join(folder, "missing")], "a.fits",
             errno.ENOENT),
            (nights(), "merged.fits", errno.EEXIST),
            (nights() + [bad], "b.fits", None)):
        output = os.path.join(folder, output)
        if code is None:
            error = raises(oifile.FitsError, oifile.merge_files, inputs,
                           output)
            # The error is the output's; its reason names the input.
            assert str(error).startswith(output + ": ") and \
                "\n" not in str(error)
            assert error.reason.endswith(", in " + bad), error.reason
            assert "/proc/" not in error.strerror, error.strerror
        else:
            fails_with(code, oifile.merge_files, inputs, output)
    assert sorted(os.listdir(folder)) == ["bad.fits", "merged.fits"]
    # The nights twice over, joined: every record of the second time is a
    # repeat of the first's.
    joined = os.path.join(folder, "joined.fits")
    report = oifile.merge_files(nights() * 2, joined, concat=True,
                                dedup=True, sort="mjd")
    tables = report["data_tables"]
    assert sum(t["repeats_dropped"] for t in tables) == sum(
        t["rows"] for t in tables) > 0
    raises(ValueError, oifile.merge_files, nights(),
           os.path.join(folder, "sorted.fits"), sort="time")
    assert not os.path.exists(os.path.join(folder, "sorted.fits"))


@case
def cutting_files(folder):
    # The first night's instrument has 8 channels from 1.5 to 2.4 um; the
    # second night's lies in 0.6 to 0.9 um and goes under the range.
    out = os.path.join(folder, "k.fits")
    report = oifile.merge_files(nights()[:2], out, wave_min=1.9e-6,
                                where=["VIS2ERR < 1e9", "SNR > -1"],
                                drop_flagged=True)
    cut = [t for i in report["inputs"] for t in i["tables"]
           if t["extname"] == "OI_VIS2"]
    assert cut[0]["channels"] == 8 and 0 < cut[0]["channels_out"] < 8
    assert cut[1]["action"] == "dropped"
    assert [t["extname"] for t in report["inputs"][1]["tables"]
            if t["action"] != "dropped"] == ["OI_TARGET"]
    assert report["cuts"]["options"][0] == "--wave-min 1.9e-06 m"
    merged = oifile.OiFits(out)
    assert merged.numWavelength == 1
    for where, said in (("VIS2EER < 1", "VIS2ERR"), ("VIS2ERR <", "--where")):
        try:
            oifile.merge_files(nights(), os.path.join(folder, "x.fits"),
                               where=where)
        except oifile.FitsError as e:
            assert said in str(e), str(e)
        else:
            raise AssertionError("merge_files took --where %r" % where)
    raises(oifile.FitsError, oifile.merge_files, nights(),
           os.path.join(folder, "x.fits"), stations="NOWHERE")
    assert not os.path.exists(os.path.join(folder, "x.fits"))


@case
def checking_files(folder):
    for night in nights():
        assert oifile.check(night) == []
    targets_only = os.path.join(folder, "targets.fits")
    catalogue("A").write(targets_only)
    findings = oifile.check(targets_only)
    assert findings and all(f["hdu"] is None and f["extver"] is None and
                            f["extname"] is None for f in findings)
    broken = copy_edited(nights()[0], os.path.join(folder, "broken.fits"),
                         b"INSNAME = 'NIR_LR  '", b"INSNAME = 'NOWHERE '",
                         after=b"EXTNAME = 'OI_VIS2 '")
    assert oifile.check(text_and_bytes(broken)[1]) == [{
        "rule": "ref.insname", "severity": "error", "hdu": 6,
        "extname": "OI_VIS2", "extver": 1, "rows": [], "count": 1,
        "column": None, "keyword": "INSNAME",
        "message": "INSNAME 'NOWHERE' names no OI_WAVELENGTH table"}]
    fails_with(errno.ENOENT, oifile.check, os.path.join(folder, "missing"))
    fails_with(errno.EISDIR, oifile.check, folder)
    text = os.path.join(folder, "text[1].fits")
    with open(text, "w") as f:
        f.write("not FITS")
    error = raises(oifile.FitsError, oifile.check, text)
    assert error.filename == text and text in error.strerror
    assert "/proc/self/fd" not in error.strerror


@case
def real_files(folder):
    if not os.path.isdir(CORPUS):
        raise Skip("no corpus folder %s" % CORPUS)
    pair = [os.path.join(CORPUS, "oitools", name) for name in
            ("2012-03-24_ALL_oiDataCalib.fits", "T_PYX_oiDataCalib.fits")]
    datasets = [oifile.OiFits(p) for p in pair]
    assert all(d.numT3 > 0 and len(d.t3[0]) > 0 for d in datasets)
    out = os.path.join(folder, "merged.fits")
    report = oifile.merge_files(pair, out)
    assert report["output_tables"]["OI_TARGET"] == 1
    assert (oifile.OiFits(out).numVis2 ==
            sum(d.numVis2 for d in datasets))
    findings = oifile.check(os.path.join(CORPUS, "OITOOLS.jl",
                                         "AlphaCenB.oifits"))
    assert ("ref.sta-index", 7,
            "STA_INDEX 7 is not a station of OI_ARRAY 'VLTI'") in [
        (f["rule"], f["hdu"], f["message"]) for f in findings]


@case
def plotting_needs_numpy_and_matplotlib(folder):
    import oiplot
    try:
        import matplotlib
        import numpy
    except ImportError:
        error = raises(ImportError, oiplot.plot, nights()[0])
        assert "oiplot needs numpy and matplotlib" in str(error)
    else:
        raise Skip("numpy and matplotlib are here: test_oiplot.py plots")


@case
def whole_files(folder):
    """oifile.open lists the tables and reads the headers of both
    revisions, with numpy or without; column access without numpy raises
    the ImportError that says so."""
    night = nights()[0]
    f = oifile.open(night)
    kinds = [t.kind for t in f.tables]
    assert kinds[0] == "OI_TARGET" and "OI_VIS2" in kinds, kinds
    vis2 = f.vis2[0]
    assert vis2.header["INSNAME"] == vis2.insname and vis2.revision == 1
    assert type(vis2.revision) is int and vis2.wavelength is not None
    assert f.header["SIMPLE"] is True and f.header.cards[0][0] == "SIMPLE"
    assert "VIS2DATA" in vis2.columns and len(vis2) > 0
    with open(night, "rb") as stream:
        again = oifile.File.from_bytes(stream.read())
    assert [t.kind for t in again.tables] == kinds
    try:
        import numpy
    except ImportError:
        error = raises(ImportError, lambda: vis2.vis2data)
        assert "need numpy" in str(error), error
    else:
        assert vis2.vis2data.shape == (len(vis2), len(vis2.wavelength))
        assert numpy.all(again.vis2[0].vis2data == vis2.vis2data)
    bad = os.path.join(folder, "bad.fits")
    with open(bad, "w") as stream:
        stream.write("not FITS\n" * 400)
    error = raises(oifile.FitsError, oifile.open, bad)
    assert str(error).startswith(bad + ": ") and "\n" not in str(error), \
        str(error)
    fails_with(errno.ENOENT, oifile.open, os.path.join(folder, "missing"))
    gravity = os.path.join(CORPUS, "regislachaume-oifits", "gravity-1.fits")
    if os.path.isfile(gravity):
        f = oifile.open(gravity)
        assert len(f.flux) == 2 and f.vis[0].revision == 2
        assert "VISDATA" in f.vis[0].columns


@case
def public_names(folder):
    assert sorted(oifile.__all__) == [
        "ArrayTable", "File", "FitsError", "Hdu", "Header", "OiFits",
        "T3Table", "Table", "Target", "Vis2Table", "VisTable",
        "WavelengthTable", "check", "kinds", "merge", "merge_files",
        "open"]
    for name in oifile.__all__:
        value = getattr(oifile, name)
        assert value.__module__ == "oifile" and value.__doc__, name


def main():
    passed = failed = skipped = 0
    for function in CASES:
        folder = tempfile.mkdtemp(prefix="oifile-portable-")
        try:
            function(folder)
        except Skip as reason:
            skipped += 1
            print("SKIP %s: %s" % (function.__name__, reason))
        except Exception:
            failed += 1
            print("FAIL %s" % function.__name__)
            traceback.print_exc(file=sys.stdout)
        else:
            passed += 1
            print("ok   %s" % function.__name__)
        finally:
            shutil.rmtree(folder)
    for night in _nights[:1]:
        shutil.rmtree(os.path.dirname(night))
    print("Python %s, oifile from %s" % (sys.version.split()[0],
                                          os.path.dirname(oifile.__file__)))
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
