# The user's entry point. Each target installs any missing Debian package
# first (apt-get, through sudo when not root), then configures and builds
# with CMake.

PYTHON ?= /usr/bin/python3
BUILD ?= build
SANITIZE_BUILD ?= $(BUILD)/sanitize
TSAN_BUILD ?= $(BUILD)/tsan
BENCH_BUILD ?= $(BUILD)/bench-release
BENCH_DATA ?= $(BUILD)/bench-data
BENCH_FLAGS ?=
FUZZ_BUILD ?= $(BUILD)/fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?= read roundtrip tform check merge describe cuts
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

BASE_PKGS := build-essential cmake pkg-config libcfitsio-dev libglib2.0-dev \
             zlib1g-dev libgtest-dev swig python3-dev python3-numpy \
             python3-matplotlib
TEST_PKGS := python3-pytest python3-astropy python3-pandas fitsverify valgrind \
             python3-venv python3-setuptools-whl python3-wheel-whl \
             strace e2fsprogs mount
BENCH_PKGS := libbenchmark-dev python3-astropy time
FUZZ_PKGS := clang libclang-rt-14-dev

DEPS := scripts/install-deps

.PHONY: all deps build test test-python27 tsan demo install bench fuzz clean

all: build

CONFIGURE_AND_BUILD = cmake -S . -B $(BUILD) -DPYTHON=$(PYTHON) $(CMAKE_FLAGS) && \
                      cmake --build $(BUILD) -j $(JOBS)

deps:
	@$(DEPS) $(BASE_PKGS)

build: deps
	$(CONFIGURE_AND_BUILD)

# The tests, the Python modules' portable checks under Python 2.7, then the
# C and C++ tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer. The test tools are installed before the build
# is configured, which registers the tests that need them (valgrind).
test:
	@$(DEPS) $(BASE_PKGS) $(TEST_PKGS)
	$(CONFIGURE_AND_BUILD)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-python27
	cmake -S . -B $(SANITIZE_BUILD) -DTOLVANE_SANITIZE=ON -DTOLVANE_PYTHON=OFF \
	  -DCMAKE_BUILD_TYPE=Debug -DPYTHON=$(PYTHON) $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) -L sanitize
	$(MAKE) --no-print-directory tsan

# Python 2.7, which no Debian package provides: the shared folder beside
# the repository builds CPython 2.7.18 from its source once, into a cache
# folder, and prints the interpreter's path. The Python modules (and the
# observe program that writes the checks' inputs) are built for it in their
# own folder, and tests/python/portable.py, the checks that need neither
# pytest nor numpy, runs with it; its last line counts what passed.
PYTHON27_SOURCE ?= $(CURDIR)/../shared/python27
PYTHON27_BUILD ?= $(BUILD)/python27
test-python27:
	@if [ ! -d "$(PYTHON27_SOURCE)" ]; then \
	  echo "Python 2.7: no $(PYTHON27_SOURCE), its checks are skipped"; \
	else \
	  python27=$$(bash "$(PYTHON27_SOURCE)/build.sh") && \
	  echo "Python 2.7: $$python27" && \
	  cmake -S . -B $(PYTHON27_BUILD) -DPYTHON=$$python27 \
	    -DTOLVANE_TESTS=OFF $(CMAKE_FLAGS) >/dev/null && \
	  cmake --build $(PYTHON27_BUILD) -j $(JOBS) \
	    --target _tolvane _oifile oifile_py observe >/dev/null && \
	  TOLVANE_CORPUS=$(CURDIR)/../shared/corpus \
	  PYTHONPATH=$(PYTHON27_BUILD)/python PYTHONDONTWRITEBYTECODE=1 \
	    TOLVANE_EXAMPLES=$(PYTHON27_BUILD)/examples \
	    "$$python27" tests/python/portable.py; \
	fi

# The code that runs on several threads (the workers that read a merge's
# inputs ahead, the writer of the buffered output) under ThreadSanitizer.
TSAN_TESTS := test_buffered_output test_read_ahead test_lossless test_stream
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DTOLVANE_TSAN=ON -DTOLVANE_PYTHON=OFF \
	  -DCMAKE_BUILD_TYPE=Debug -DPYTHON=$(PYTHON) $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/tests/test_buffered_output
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/tests/test_read_ahead
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/tests/test_lossless \
	  --gtest_filter='Lossless.Worker*:Lossless.AnInputFailing*:Lossless.RowsDecided*:Lossless.ALargeTable*'
	@# GLib's slice allocator hands memory between threads in ways the
	@# sanitizer cannot see; with plain malloc it sees every handover.
	G_SLICE=always-malloc TSAN_OPTIONS=halt_on_error=1 \
	  $(TSAN_BUILD)/tests/test_stream --gtest_filter='StreamingAhead.*'

demo: build
	@scripts/demo $(BUILD)

# End-to-end timings of the merge against cat and an astropy script on
# generated sets, then the micro-benchmarks; see bench/README.md. The
# sets are generated once into $(BENCH_DATA) and reused. The oifile
# module is built too, in Release: oifile.merge_files is one of the roads
# timed.
bench: deps
	@$(DEPS) $(BENCH_PKGS)
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BENCH=ON \
	  -DTOLVANE_TESTS=OFF -DTOLVANE_PYTHON=ON -DPYTHON=$(PYTHON) $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	/usr/bin/python3 bench/run.py --build $(BENCH_BUILD) --data $(BENCH_DATA) $(BENCH_FLAGS)

# Each fuzz target for FUZZ_SECONDS seconds (FUZZ_JOBS at once), built
# with clang and libFuzzer under both sanitizers in $(FUZZ_BUILD); what a
# target finds is kept in $(FUZZ_BUILD)/findings. See tests/fuzz/run.
fuzz: deps
	@$(DEPS) $(FUZZ_PKGS)
	cmake -S . -B $(FUZZ_BUILD) -DTOLVANE_FUZZ=ON -DTOLVANE_PYTHON=OFF \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPYTHON=$(PYTHON) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_seeds \
	  $(addprefix fuzz_,$(FUZZ_TARGETS))
	tests/fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD)
