# Thin wrapper around CMake + Ninja. `make serve` runs the server, `make test` runs every test.
BUILD ?= build
BUILD_TYPE ?= Release
JOBS ?= 2
CMAKE_FLAGS ?=

.PHONY: all deps configure build serve test unit e2e bench tsan asan clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

serve: configure
	cmake --build $(BUILD) -j $(JOBS) --target linkpipe
	./$(BUILD)/linkpipe serve

test: build
	cd $(BUILD) && ctest --output-on-failure

unit: build
	cd $(BUILD) && ctest --output-on-failure -LE e2e

e2e: build
	cd $(BUILD) && ctest --output-on-failure -L e2e

bench:
	@scripts/install-deps --bench
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	BUILD=$(BUILD) bench/run-all

# Unit tests under ThreadSanitizer / AddressSanitizer, in their own build folders.
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLP_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target unit_tests
	TSAN_OPTIONS=halt_on_error=1 ./build-tsan/unit_tests

asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLP_SANITIZE=address
	cmake --build build-asan -j $(JOBS) --target unit_tests
	./build-asan/unit_tests

clean:
	rm -rf $(BUILD) build-tsan build-asan

# ---- Fuzzing ----
# `make fuzz` builds the libFuzzer targets of fuzz/ with clang in build-fuzz (a build of its own)
# and runs each for FUZZ_SECONDS from its corpus in tests/fuzz/corpus/<target>. `make test` runs
# each for a few seconds (ctest: fuzz_smoke).
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz: deps
	scripts/fuzz $(FUZZ_SECONDS)
