# The README's two commands are `make demo` and `make test`; both set up everything they need.
SHELL := /bin/bash
PY := .venv/bin/python
JOBS ?= $(shell nproc)
# Warnings are errors in CI; locally they stay warnings so work in progress builds.
WERROR ?= $(if $(CI),ON,OFF)
FUZZ_SECONDS ?= 10
CMAKE := .venv/bin/cmake
CPP_BUILD := build/cpp-asan

.PHONY: setup install demo test check-rooms cpp-test py-test py-asan py-tsan fuzz fuzz-smoke bench bench-io clean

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
# $(call sanitized_module,FOLDER,OPTION): the module and test extension in FOLDER, CMake OPTION on.
sanitized_module = $(CMAKE) -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=Debug -D$(2)=ON -DTERVOX_BUILD_MODULE=ON \
  -DTERVOX_BUILD_TEST_EXTENSION=ON -DTERVOX_WERROR=$(WERROR) -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null && \
  $(CMAKE) --build $(1) -j $(JOBS)
py-asan: setup
	$(call sanitized_module,$(PY_ASAN_BUILD),TERVOX_SANITIZE)
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so):$$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 PYTHONPATH=$(PY_ASAN_BUILD)/python TERVOX_BINDTEST_DIR=$(PY_ASAN_BUILD)/python \
	  $(PY) -m pytest -q python/tests

# The threaded tests against a module and test extension built with ThreadSanitizer, its runtime
# preloaded. The interpreter, NumPy and PyTorch are not built with it: python/tests/tsan.supp
# silences reports that lie in their code alone, never one in the module's. Not part of
# `make test`: it is one more full build.
PY_TSAN_BUILD := $(abspath build/py-tsan)
PY_TSAN_TESTS ?= python/tests/test_blocking.py python/tests/test_stream.py python/tests/test_stream_stops.py \
  python/tests/test_stream_socket_position.py python/tests/test_native_protocol.py \
  python/tests/test_native_c_consumer.py python/tests/test_export.py python/tests/test_dlpack.py \
  python/tests/test_load_parallel.py python/tests/test_binding.py
# What cannot run beside the sanitizer's runtime: address-space limits (its shadow memory), a
# count of the process's threads (its own), a thread start that throws, an ASan-built consumer.
PY_TSAN_DESELECT := \
  test_blocking.py::test_a_helper_thread_that_cannot_start_leaves_the_others_to_finish \
  test_stream.py::test_an_in_memory_append_that_cannot_grow_leaves_the_stream_as_it_was \
  test_stream_stops.py::test_a_composite_too_large_for_memory_says_so \
  test_native_c_consumer.py::test_c_consumer_under_sanitizers \
  test_load_parallel.py::test_one_core_and_many_give_identical_results
py-tsan: setup
	$(call sanitized_module,$(PY_TSAN_BUILD),TERVOX_SANITIZE_THREADS)
	LD_PRELOAD="$$(g++ -print-file-name=libtsan.so)" \
	  TSAN_OPTIONS="suppressions=$(abspath python/tests/tsan.supp) exitcode=66" \
	  PYTHONPATH=$(PY_TSAN_BUILD)/python TERVOX_BINDTEST_DIR=$(PY_TSAN_BUILD)/python \
	  $(PY) -m pytest -q $(PY_TSAN_TESTS) $(addprefix --deselect python/tests/,$(PY_TSAN_DESELECT))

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
