"""_tolvane.mergelist: its arguments, the items it accepts, its results and
its failures."""
import re
import subprocess
import weakref
from pathlib import Path

import pytest

import _tolvane
import oifile
from conftest import catalogue, heap_growth, run_python, target_names

SOURCE_DIR = Path(__file__).resolve().parents[2]


def mergelist(*args, **kwargs):
    """mergelist, with the result handed to Python so that tests leak
    nothing."""
    merged = _tolvane.mergelist(*args, **kwargs)
    assert merged.thisown is False
    merged.thisown = True
    return merged


class Holder:
    """Any object whose `this` leads to a dataset."""

    def __init__(self, dataset):
        self.this = dataset.this


def test_docstring():
    assert (_tolvane.mergelist.__doc__ ==
            "mergelist([OiFits a, OiFits b, ...]) -> OiFits merged")


class Unsized:
    def __getitem__(self, index):
        return catalogue("A")


class BadLength(Unsized):
    def __len__(self):
        raise RuntimeError("no length today")


class BadItem(Unsized):
    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index == 1:
            raise KeyError("item 1 is gone")
        return catalogue("A")


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, r"mergelist\(\) takes exactly 1 argument \(0 given\)"),
    (([], []), {}, TypeError, r"mergelist\(\) takes exactly 1 argument \(2 given\)"),
    ((), {"seq": []}, TypeError, r"mergelist\(\) takes no keyword arguments"),
    ((5,), {}, TypeError, r"^Expected a sequence$"),
    ((None,), {}, TypeError, r"^Expected a sequence$"),
    (({"a": 1},), {}, TypeError, r"^Expected a sequence$"),
    (("ab",), {}, TypeError, r"index 0, got str"),
    (([1],), {}, TypeError, r"index 0, got int"),
    (([None],), {}, TypeError, r"index 0, got None"),
    (((catalogue("A"), None),), {}, TypeError, r"index 1, got None"),
    (([catalogue("A").targets[0].this],), {}, TypeError, r"index 0, got SwigPyObject"),
    (([Holder(catalogue("A").targets[0])],), {}, TypeError, r"index 0, got Holder"),
    ((Unsized(),), {}, TypeError, r"has no len"),
    ((BadLength(),), {}, RuntimeError, r"no length today"),
    ((BadItem(),), {}, KeyError, r"item 1 is gone"),
])
def test_refused_calls(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        _tolvane.mergelist(*args, **kwargs)


def test_accepted_items():
    a, b, c, d = (catalogue(name) for name in "ABCD")
    holder = Holder(d)
    merged = mergelist([a.this, b, weakref.proxy(c), weakref.proxy(holder)])
    assert target_names(merged) == ["A", "B", "C", "D"]
    # Each input keeps its ownership flag.
    assert all(x.thisown for x in (a, b, c, d))


def test_dead_weak_proxy_is_refused():
    dataset = catalogue("A")
    proxy = weakref.proxy(dataset)
    del dataset
    with pytest.raises(TypeError, match="index 0"):
        _tolvane.mergelist([proxy])


@pytest.mark.parametrize("empty", [[], ()])
def test_empty_sequence(empty):
    merged = mergelist(empty)
    assert isinstance(merged, oifile.OiFits)
    assert merged.targets == []
    assert (merged.numArray, merged.numWavelength, merged.numVis,
            merged.numVis2, merged.numT3) == (0, 0, 0, 0, 0)


@pytest.mark.parametrize("kind", [list, tuple])
def test_sequence_order_decides_target_numbers(kind):
    first, second = catalogue("A", "B"), catalogue("C", "A")
    forward = mergelist(kind([first, second]))
    backward = mergelist(kind([second, first]))
    assert [(t.target_id, t.target) for t in forward.targets] == [
        (1, "A"), (2, "B"), (3, "C")]
    assert [(t.target_id, t.target) for t in backward.targets] == [
        (1, "C"), (2, "A"), (3, "B")]


def test_one_dataset_gives_a_separate_copy(nights):
    night = oifile.OiFits(nights[0])
    before = night.summary()
    merged = mergelist([night])
    assert int(merged.this) != int(night.this)
    assert night.summary() == before
    assert (merged.numArray, merged.numVis, merged.numVis2, merged.numT3) == (
        0, 1, 1, 1)
    # The copy outlives its input.
    del night
    assert target_names(merged) == ["HD 100546", "HD 101531"]
    assert merged.numVis2 == 1


def test_the_same_dataset_twice_counts_twice(nights):
    night = oifile.OiFits(nights[0])
    merged = mergelist([night, night])
    assert (merged.numWavelength, merged.numVis, merged.numVis2,
            merged.numT3) == (1, 2, 2, 2)
    assert target_names(merged) == target_names(night)


def test_items_made_on_the_fly_live_through_the_merge():
    class Fresh:
        """Makes a new dataset, owned by its proxy alone, at every index."""

        def __len__(self):
            return 3

        def __getitem__(self, index):
            return catalogue("T%d" % index, "U%d" % index)

    merged = mergelist(Fresh())
    assert target_names(merged) == ["T0", "U0", "T1", "U1", "T2", "U2"]


def names(count, start=0):
    return ["T%03d" % i for i in range(start, start + count)]


def test_target_limit():
    # 99 distinct names over two inputs that share ten of them.
    merged = mergelist([catalogue(*names(60)), catalogue(*names(49, start=50))])
    assert target_names(merged) == names(99)
    with pytest.raises(ValueError, match="more than 99 distinct target"):
        _tolvane.mergelist([catalogue(*names(60)),
                            catalogue(*names(50, start=50))])


def test_failed_calls_leave_nothing_allocated():
    many = [catalogue(*names(60)), catalogue(*names(60, start=60))]
    prefix = [catalogue(*names(5))] * 50

    def too_many_targets():
        with pytest.raises(ValueError):
            _tolvane.mergelist(many)

    def bad_last_item():
        with pytest.raises(TypeError):
            _tolvane.mergelist(prefix + [None])

    assert heap_growth(too_many_targets) < 64 * 1024
    assert heap_growth(bad_last_item) < 64 * 1024


def test_a_bare_result_is_not_released():
    inputs = [catalogue(*names(90))]

    def bare():
        _tolvane.mergelist(inputs)

    def owned():
        oifile.merge(inputs)

    # 200 merged target tables of 90 rows stay behind; owned ones go.
    assert heap_growth(bare) > 200 * 90 * 100
    assert heap_growth(owned) < 64 * 1024


# Each in a fresh interpreter.
IMPORT_ORDERS = pytest.mark.parametrize("imports", [
    "import _tolvane\nimport oifile",
    "import oifile\nimport _tolvane",
], ids=["tolvane-first", "oifile-first"])


@IMPORT_ORDERS
def test_results_are_oifits_whichever_module_comes_first(imports):
    out = run_python(imports + """
import sys
kept = oifile.OiFits()
kept.add_target("A")
merged = _tolvane.mergelist([kept, kept.this])
print(type(merged).__name__, merged.thisown, [t.target for t in merged.targets])
print(sys.modules["swig_runtime_data4"].type_pointer_capsule)
# Results taken over and dropped, again and again, leave the registry and
# the class of OiFits in place.
for _ in range(5):
    oifile.merge([kept])
    taken = _tolvane.mergelist([kept])
    taken.thisown = True
    del taken
print(type(_tolvane.mergelist([])).__name__)
""")
    lines = out.splitlines()
    assert lines[0] == "OiFits False ['A']"
    assert '"swig_runtime_data4.type_pointer_capsule"' in lines[1]
    assert lines[2] == "OiFits"
    assert len(lines) == 3, out


@IMPORT_ORDERS
def test_datasets_alive_at_exit_are_not_reported_as_leaks(imports):
    # A cycle outlives the modules' own teardown.
    assert run_python(imports + """
owned = oifile.merge([])
cycle = [oifile.OiFits(), oifile.merge([])]
cycle.append(cycle)
""") == ""


def test_without_oifile_a_result_is_a_bare_pointer():
    out = run_python("""
import _tolvane
merged = _tolvane.mergelist([])
print(type(merged).__name__, merged.own())
print(repr(merged))
try:
    _tolvane.mergelist([None])
except TypeError as error:
    print(error)
""")
    kind, pointer, refused = out.splitlines()
    assert kind == "SwigPyObject False"
    assert re.match(r"<Swig Object of type 'oi_fits \*' at 0x[0-9a-f]+>$", pointer)
    assert refused == "Expected an OiFits dataset at index 0, got None"


def exported(module):
    listing = subprocess.run(["nm", "-D", "--defined-only", module.__file__],
                             check=True, capture_output=True, text=True).stdout
    return {line.split()[-1] for line in listing.splitlines()}


def test_exported_symbols():
    script = (SOURCE_DIR / "library" / "libtolvane.map").read_text()
    script = re.sub(r"/\*.*?\*/", "", script, flags=re.S)
    listed = script.split("global:")[1].split("local:")[0]
    library = set(re.findall(r"\w+", listed))
    assert exported(_tolvane) == library | {"PyInit__tolvane"}
    assert exported(oifile._oifile) == {"PyInit__oifile"}
