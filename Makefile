# The README's two commands are `make demo` and `make test`; both set up everything they need.
SHELL := /bin/bash
PY := .venv/bin/python
JOBS ?= $(shell nproc)
# Warnings are errors in CI; locally they stay warnings so work in progress builds.
WERROR ?= $(if $(CI),ON,OFF)
FUZZ_SECONDS ?= 10
CMAKE := .venv/bin/cmake
CPP_BUILD := build/cpp-asan

.PHONY: setup install demo test check-rooms cpp-test py-test py-asan fuzz fuzz-smoke bench bench-io clean

setup:
	@bash scripts/setup.sh

# TEST_EXTENSION=ON also builds the binding-layer test extension in the wheel's build folder
# (never installed), so the tests need no second build of the module's code.
TEST_EXTENSION ?= OFF
install: setup
	$(PY) -m pip install -q --no-build-isolation -C cmake.define.TERVOX_WERROR=$(WERROR) \
	  -C cmake.define.TERVOX_BUILD_TEST_EXTENSION=$(TEST_EXTENSION) .

demo: install
	$(PY) examples/demo.py

test: check-rooms cpp-test py-test fuzz-smoke

# No include goes from a layer or room to one beside or above it (python/README.md).
check-rooms:
	@bash scripts/check_rooms.sh

# C++ tests of core, io and capi under AddressSanitizer and UndefinedBehaviorSanitizer.
cpp-test: setup
	$(CMAKE) -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTERVOX_BUILD_TESTS=ON \
	  -DTERVOX_SANITIZE=ON -DTERVOX_BUILD_MODULE=OFF -DTERVOX_WERROR=$(WERROR) >/dev/null
	$(CMAKE) --build $(CPP_BUILD) -j $(JOBS)
	cd $(CPP_BUILD) && ../../.venv/bin/ctest --output-on-failure -j $(JOBS)

py-test:
	$(MAKE) install TEST_EXTENSION=ON
	TERVOX_BINDTEST_DIR=$$(ls -d $(abspath build)/wheel-*/python | head -n 1) $(PY) -m pytest -q python/tests

# The Python tests against a module and test extension built with ASan and UBSan, the runtimes
# preloaded into the interpreter. Not part of `make test`: it is one more full build.
PY_ASAN_BUILD := $(abspath build/py-asan)
py-asan: setup
	$(CMAKE) -S . -B $(PY_ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTERVOX_SANITIZE=ON \
	  -DTERVOX_BUILD_MODULE=ON -DTERVOX_BUILD_TEST_EXTENSION=ON -DTERVOX_WERROR=$(WERROR) \
	  -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(CMAKE) --build $(PY_ASAN_BUILD) -j $(JOBS)
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so):$$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 PYTHONPATH=$(PY_ASAN_BUILD)/python TERVOX_BINDTEST_DIR=$(PY_ASAN_BUILD)/python \
	  $(PY) -m pytest -q python/tests

# Every fuzz target (libFuzzer driver, ASan and UBSan; see fuzz/CMakeLists.txt), run FUZZ_SECONDS each.
fuzz: setup
	bash fuzz/run.sh $(FUZZ_SECONDS)

# A short pass over every fuzz target as part of the test run.
fuzz-smoke: setup
	bash fuzz/run.sh 5

bench-io: setup
	bash bench/run.sh io

bench: install
	bash bench/run.sh all

clean:
	rm -rf build
