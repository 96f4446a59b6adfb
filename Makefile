# The whole set-up on a fresh Debian machine: `make run` and `make test`.
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_WINDOWS ?= build-windows
BUILD_THREADS ?= build-thread-check
CLANGXX ?= $(shell command -v clang++-16)
ARGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all bootstrap bootstrap-desktop bootstrap-test build build-tests run desktop test build-asan test-asan \
  windows-build windows thread-check format bench install deb clean

all: build

# What building and running the program takes; the tools of the tests and
# benchmarks only for the targets that use them.
bootstrap:
	@scripts/bootstrap run

bootstrap-desktop:
	@scripts/bootstrap desktop

bootstrap-test:
	@scripts/bootstrap test

# The program alone: a first configure leaves the tests out (their packages
# may not be there yet), and only the veltrano target is built.
build: bootstrap
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DVELTRANO_TESTS=OFF -DVELTRANO_WERROR=ON
	cmake --build $(BUILD) --target veltrano

# Runs Veltrano from the build folder: profiles.json and downloads/ land there.
run: build
	cd $(BUILD) && ./veltrano $(ARGS)

# Like run, with the app window: WebKitGTK is installed, and a configure run
# again finds it in a build folder made before.
desktop: bootstrap-desktop
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DVELTRANO_TESTS=OFF -DVELTRANO_WERROR=ON
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) --target veltrano
	cd $(BUILD) && ./veltrano $(ARGS)

# The same build folder with the tests switched on: the program's objects are
# reused, the test and benchmark programs are added.
build-tests: bootstrap-test
	cmake -S . -B $(BUILD) -G Ninja -DVELTRANO_TESTS=ON -DVELTRANO_WERROR=ON
	cmake --build $(BUILD)

test: build-tests
	cd $(BUILD) && ctest --output-on-failure --no-tests=error --timeout 600 -j2

# Every test again under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan: bootstrap-test
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DVELTRANO_SANITIZE=ON -DVELTRANO_WERROR=ON
	cmake --build $(BUILD_ASAN)

test-asan: build-asan
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure --no-tests=error --timeout 600 -j2

# The Windows build from the same sources: cross-compiled with mingw-w64,
# checked to import only Windows' own DLLs, its tests run under wine, and
# packaged as build-windows/package/veltrano.exe, stripped.
# A new dependency prefix is configured afresh: the cache would keep finding
# the libraries of the one before.
windows-build:
	@deps=$$(scripts/windows-deps | tail -n 1) && fresh= && \
	  if [ -f $(BUILD_WINDOWS)/CMakeCache.txt ] && \
	     ! grep -qxF "VELTRANO_WINDOWS_DEPS:PATH=$$deps" $(BUILD_WINDOWS)/CMakeCache.txt; then fresh=--fresh; fi && \
	  cmake $$fresh -S . -B $(BUILD_WINDOWS) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	    -DVELTRANO_WINDOWS_DEPS="$$deps" -DVELTRANO_WERROR=ON
	cmake --build $(BUILD_WINDOWS)
	scripts/check-imports $(BUILD_WINDOWS)/veltrano.exe $(BUILD_WINDOWS)/veltrano_tests.exe

windows: windows-build
	cd $(BUILD_WINDOWS) && ctest --output-on-failure --no-tests=error --timeout 300 -j2
	@# The package: the executable stripped of its debug information; the
	@# unstripped one stays in the build folder for debugging.
	mkdir -p $(BUILD_WINDOWS)/package
	x86_64-w64-mingw32-strip -o $(BUILD_WINDOWS)/package/veltrano.exe $(BUILD_WINDOWS)/veltrano.exe
	scripts/check-imports $(BUILD_WINDOWS)/package/veltrano.exe

# Clang's thread-safety analysis of the locks and what they guard: a clang
# configure for its compile database, each source checked, nothing built.
thread-check: bootstrap
	@test -n "$(CLANGXX)" || { echo "thread-check: clang++-16 is missing (apt-get install clang-16)" >&2; exit 1; }
	cmake -S . -B $(BUILD_THREADS) -G Ninja -DCMAKE_CXX_COMPILER=$(CLANGXX) -DVELTRANO_TESTS=OFF
	scripts/thread-check $(BUILD_THREADS)

# Every C++, Python and JavaScript file rewritten as the format check wants
# it (clang-format, black, and the prettier of tests/ui's package-lock.json).
format: bootstrap-test
	scripts/format

# Speed of the data path in ns per packet, then of the split downloader next to
# aria2c and curl in the test-bed (needs root). Figures only, nothing is asserted.
# A configure run again finds the benchmark library that bootstrap-test added.
bench: bootstrap-test
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) --target veltrano veltrano_bench
	$(BUILD)/veltrano_bench --benchmark_counters_tabular=true
	python3 bench/download_bench.py $(BUILD)/veltrano
	python3 bench/adapter_bench.py $(BUILD)/veltrano
	/usr/bin/python3 bench/torrent_bench.py $(BUILD)/veltrano

# The program, its systemd unit and its desktop entry under PREFIX (DESTDIR
# in front, for a staged install). Nothing is enabled or started: the user
# runs `veltrano -install-service` or clicks Install service on the page.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of the same files under /usr, in the build folder.
deb: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_WINDOWS) $(BUILD_THREADS)
