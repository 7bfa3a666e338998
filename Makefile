# Everything a fresh machine needs: `make test` and `make demo` set up the
# virtual environment, build the module and run.
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
NATIVE_FLAGS := -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	-DQUILLMARSH_BUILD_MODULE=OFF -DQUILLMARSH_BUILD_TESTS=ON

.PHONY: test demo bench module native-test sanitize-test python-test stub-test gtest clean \
	fuzz-tools fuzz-build fuzz-replay fuzz

test: native-test sanitize-test stub-test fuzz-replay python-test

# `make demo` installs only what the demo needs; `make test` adds the rest.
$(VENV)/.demo-deps: requirements/demo.txt requirements/build.txt
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	$(VPY) -m pip install --quiet -r requirements/demo.txt
	touch $@

$(VENV)/.test-deps: requirements/test.txt $(VENV)/.demo-deps
	$(VPY) -m pip install --quiet -r requirements/test.txt
	touch $@

$(VENV)/.bench-deps: requirements/bench.txt $(VENV)/.test-deps
	$(VPY) -m pip install --quiet -r requirements/bench.txt
	touch $@

module: $(VENV)/.demo-deps
	$(VPY) -m pip install --quiet --no-build-isolation --no-deps .

gtest:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
		apt-get update -qq && apt-get install -y -qq libgtest-dev; fi

native-test: $(VENV)/.demo-deps gtest
	$(CMAKE) -S . -B build/native $(NATIVE_FLAGS) -DCMAKE_BUILD_TYPE=Release >/dev/null
	$(CMAKE) --build build/native
	build/native/native_tests

sanitize-test: $(VENV)/.demo-deps gtest
	$(CMAKE) -S . -B build/sanitize $(NATIVE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DQUILLMARSH_SANITIZE=ON >/dev/null
	$(CMAKE) --build build/sanitize
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 build/sanitize/native_tests

python-test: module $(VENV)/.test-deps
	$(VPY) -m pytest -q tests/python

# The installed stubs must match the built module's classes, functions and members.
stub-test: module $(VENV)/.test-deps
	$(VPY) -m mypy.stubtest quillmarsh --allowlist stubs/stubtest-allowlist.txt

# Coverage-guided fuzz targets (libFuzzer with ASan and UBSan), one per source
# file in tests/fuzz, each with its corpus in tests/fuzz/corpus/<target>.
# `make fuzz` explores for FUZZ_SECONDS per target (FUZZ_SECONDS=1800 for a
# long run), adding what it finds to a scratch corpus under build/fuzz; new
# inputs worth keeping are merged into the repository's corpus by hand
# (`build/fuzz/<target> -merge=1 tests/fuzz/corpus/<target> build/fuzz/found/<target>`).
# `make test` only replays the kept corpus.
FUZZ_CXX := clang++-19
FUZZ_SECONDS ?= 180
FUZZ_TARGETS := $(patsubst tests/fuzz/%_fuzz.cpp,%,$(wildcard tests/fuzz/*_fuzz.cpp))
FUZZ_FLAGS := -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
	-fno-sanitize-recover=undefined -fno-omit-frame-pointer -ffp-contract=off -fno-fast-math \
	-Wall -Wextra -Wno-deprecated-declarations -Isrc -Itests/native

fuzz-tools:
	@if ! command -v $(FUZZ_CXX) >/dev/null || \
		! ls /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then \
		apt-get update -qq && apt-get install -y -qq clang-19 libclang-rt-19-dev; fi

build/fuzz/%: tests/fuzz/%_fuzz.cpp tests/fuzz/*.hpp tests/native/*.hpp \
		$(shell find src -name '*.hpp') | fuzz-tools
	@mkdir -p build/fuzz
	$(FUZZ_CXX) $(FUZZ_FLAGS) $< -o $@

fuzz-build: $(addprefix build/fuzz/,$(FUZZ_TARGETS))

# Every kept input once, no exploration.
fuzz-replay: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
		echo "replaying $$(ls tests/fuzz/corpus/$$t | wc -l) inputs through $$t"; \
		build/fuzz/$$t -runs=0 -artifact_prefix=build/fuzz/$$t- tests/fuzz/corpus/$$t \
			2>build/fuzz/$$t.replay.log || \
			{ tail -40 build/fuzz/$$t.replay.log; exit 1; }; \
	done

fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
		mkdir -p build/fuzz/found/$$t; \
		echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
		build/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -entropic_scale_per_exec_time=1 -print_final_stats=1 \
			-artifact_prefix=build/fuzz/found/$$t- build/fuzz/found/$$t tests/fuzz/corpus/$$t \
			2>&1 | grep -E '^#[0-9]+[[:space:]]+(DONE|pulse)|ERROR|SUMMARY|fuzz check|stat::' || true; \
		failed=$$(ls build/fuzz/found/$$t-crash-* build/fuzz/found/$$t-leak-* \
			build/fuzz/found/$$t-timeout-* build/fuzz/found/$$t-oom-* 2>/dev/null); \
		test -z "$$failed" || { echo "$$t found failing inputs: $$failed"; exit 1; }; \
	done

demo: module
	$(VPY) examples/stream.py $(DEMO_ARGS)

bench: module $(VENV)/.bench-deps
	$(VPY) -m bench

clean:
	rm -rf build $(VENV)
