# Short commands over the CMake presets:
#   make            build the library and tests (release preset)
#   make test       build and run the test suite
#   make test-standalone  run each test program directly: all its cases in
#                   one process, shuffled, twice
#   make demo       build the quillsec tool and run `quillsec demo`
#   make test-dev   the suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   make test-tsan  the suite under ThreadSanitizer
#   make bench      build and run the benchmarks
#   make fuzz       build the fuzz targets and run each briefly
#   make windows    cross-build quillsec.dll and the tests for Windows x64
#   make test-windows  the suite of that build under Wine
#   make check      house rules: clang-format, platform calls, clang-tidy
#   make deb        Debian packages in build/deb (dpkg-buildpackage, lintian)
#   make test-deb   install those packages, build consumers against them, remove them
#   make test-fresh `./make.sh demo`, `./make.sh test` and `./make.sh deb` in a fresh Debian root (root only)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test test-standalone demo dev test-dev tsan test-tsan bench bench-build fuzz windows test-windows \
        check check-format check-platform-calls tidy deb test-deb test-fresh clean

all: build

build/%/build.ninja:
	cmake --preset $*

build: build/release/build.ninja
	cmake --build --preset release -j $(JOBS)

test: build
	ctest --preset release -j $(JOBS)

test-standalone: build
	scripts/run-test-binaries.sh build/release

# Only the tool and the library, so that a fresh clone shows the demo quickly.
demo: build/release/build.ninja
	cmake --build --preset release -j $(JOBS) --target quillsec_tool
	build/release/tools/quillsec demo

dev: build/dev/build.ninja
	cmake --build --preset dev -j $(JOBS)

test-dev: dev
	ctest --preset dev -j $(JOBS)

tsan: build/tsan/build.ninja
	cmake --build --preset tsan -j $(JOBS)

test-tsan: tsan
	ctest --preset tsan -j $(JOBS)

bench: bench-build
	@for b in build/bench/bench/*_bench; do [ -x "$$b" ] && "$$b" || exit 1; done

bench-build: build/bench/build.ninja
	cmake --build --preset bench -j $(JOBS)

fuzz: build/fuzz/build.ninja
	cmake --build --preset fuzz -j $(JOBS)
	@# New inputs go to a scratch folder; the seed corpus in the tree is only read.
	@for f in build/fuzz/fuzz/*_fuzz; do \
	  [ -x "$$f" ] || continue; \
	  scratch=$$(mktemp -d); \
	  "$$f" -max_total_time=$${FUZZ_SECONDS:-20} "$$scratch" fuzz/corpus/$$(basename $$f _fuzz) || exit 1; \
	  rm -rf "$$scratch"; \
	done

# The first configure builds the static OpenSSL for mingw-w64 (cached per
# machine, see scripts/build-openssl-mingw.sh).
windows: build/windows/build.ninja
	cmake --build --preset windows -j $(JOBS)

test-windows: windows
	ctest --preset windows -j $(JOBS)

check: check-format check-platform-calls tidy

check-format:
	scripts/check-format.sh

check-platform-calls:
	scripts/check-platform-calls.sh

# The library and the tool, with the checks of .clang-tidy, over the release
# build's compile commands.
tidy: build/release/build.ninja
	run-clang-tidy -quiet -p build/release -j $(JOBS) '^$(CURDIR)/(src|tools)/.*\.cc$$'

deb:
	JOBS=$(JOBS) scripts/deb.sh build

test-deb: deb
	scripts/deb.sh test

test-fresh:
	JOBS=$(JOBS) scripts/fresh-machine-test.sh

clean:
	rm -rf build
