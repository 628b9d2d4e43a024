# The two commands of the README: `make` and `make test`.
# Both first install the Debian packages the build needs when any is missing.

PKGS := cmake ninja-build g++ pkg-config ccache \
        libzstd-dev libssl-dev libsodium-dev libicu-dev \
        libboost-dev zlib1g-dev libnghttp2-dev nlohmann-json3-dev \
        libgtest-dev libgmock-dev libbenchmark-dev librust-blake3-dev git python3 \
        zsh fish elvish groff-base
FUZZ_PKGS := clang-16 libclang-rt-16-dev

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps test crash asan fuzz bench clean configure

all: deps configure
	cmake --build build --target vek -j $(JOBS)

deps:
	@missing=""; for p in $(PKGS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi

configure:
	@[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

test: deps configure
	cmake --build build -j $(JOBS)
	cd build && ctest --output-on-failure -j $(JOBS)

# Commit, checkout, carry, merge and gc killed at random points, checked for loss.
CRASH_ROUNDS ?= 500
CRASH_SEED ?= 1
crash: deps configure
	cmake --build build -j $(JOBS) --target vek_dyn vek_crash_at
	python3 tests/crash/crash_run.py --vek build/vek_dyn --shim build/libvek_crash_at.so --rounds $(CRASH_ROUNDS) --seed $(CRASH_SEED)

asan: deps
	@[ -f build-asan/build.ninja ] || cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEK_SANITIZE=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

# The libFuzzer targets, built with clang 16 (Debian's; it reads libstdc++ 12's <expected>).
# With FUZZ_TIME=SECONDS each target then runs that long, FUZZ_JOBS at a time, seeded from a
# small repository the built vek makes (tools/fuzz_run.sh); it fails when any target finds
# something. Never part of `make test`.
FUZZ_TIME ?=
FUZZ_JOBS ?= 2
fuzz: deps
	@missing=""; for p in $(FUZZ_PKGS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi
	@[ -f build-fuzz/build.ninja ] || CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_FUZZ=ON >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	@if [ -n "$(FUZZ_TIME)" ]; then \
	  [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null; \
	  cmake --build build -j $(JOBS) --target vek && FUZZ_TIME=$(FUZZ_TIME) FUZZ_JOBS=$(FUZZ_JOBS) tools/fuzz_run.sh; \
	else \
	  echo "fuzz targets in build-fuzz/fuzz/ (run e.g. build-fuzz/fuzz/fuzz_cbor_decode -max_total_time=120, or all: make fuzz FUZZ_TIME=120)"; \
	fi

bench: deps
	@[ -f build-bench/build.ninja ] || cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BENCH=ON >/dev/null
	cmake --build build-bench -j $(JOBS) --target benches
	@for b in build-bench/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build build-asan build-fuzz build-bench
