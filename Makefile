# The whole set-up on a fresh Debian machine: `make run` and `make test`.
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_WINDOWS ?= build-windows
ARGS ?=

.PHONY: all bootstrap build run test test-asan windows bench clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD)

# Runs Veltrano from the build folder: profiles.json and downloads/ land there.
run: build
	cd $(BUILD) && ./veltrano $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error --timeout 600 -j2

# Every test again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: bootstrap
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DVELTRANO_SANITIZE=ON
	cmake --build $(BUILD_ASAN)
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure --no-tests=error --timeout 600 -j2

# The Windows build from the same sources: cross-compiled with mingw-w64,
# checked to import only Windows' own DLLs, its tests run under wine.
windows:
	@deps=$$(scripts/windows-deps | tail -n 1) && \
	  cmake -S . -B $(BUILD_WINDOWS) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	    -DVELTRANO_WINDOWS_DEPS="$$deps"
	cmake --build $(BUILD_WINDOWS)
	scripts/check-imports $(BUILD_WINDOWS)/veltrano.exe $(BUILD_WINDOWS)/veltrano_tests.exe
	cd $(BUILD_WINDOWS) && ctest --output-on-failure --no-tests=error --timeout 300 -j2

# Speed of the data path in ns per packet, then of the split downloader next to
# aria2c and curl in the test-bed (needs root). Figures only, nothing is asserted.
bench: build
	$(BUILD)/veltrano_bench --benchmark_counters_tabular=true
	python3 bench/download_bench.py $(BUILD)/veltrano
	python3 bench/adapter_bench.py $(BUILD)/veltrano

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_WINDOWS)
