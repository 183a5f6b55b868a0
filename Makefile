# Thin wrapper over the CMake presets. Every target first installs the Debian packages it needs
# that are missing (tools/deps): `demo` those that build and run the program
# (tools/packages-build), every other target those that the tests and the other builds add as
# well (tools/packages-test). `./run TARGET` does the same before make exists. A package stamp
# is a copy of the lists it was made from: when they differ, tools/deps runs again and installs
# what is missing.
BUILD_PACKAGES := tools/packages-build
ALL_PACKAGES := $(BUILD_PACKAGES) tools/packages-test

# $(call packages,STAMP,LISTS)
packages = @cat $(2) | cmp -s - $(1) || { tools/deps $(2) && mkdir -p build && cat $(2) > $(1); }

.PHONY: deps deps-build build check demo test windows asan fuzz bench package clean

deps:
	$(call packages,build/.deps,$(ALL_PACKAGES))

deps-build:
	$(call packages,build/.deps-build,$(BUILD_PACKAGES))

build: deps
	cmake --preset dev
	cmake --build --preset dev

# The everyday loop: build dev and run its unit tests and source checks side by side.
check: build
	ctest --preset unit

# The program alone (no tests, no benchmarks), then its demo.
demo: deps-build
	cmake --preset program
	cmake --build --preset program
	./build/program/quorvel -demo

test: deps
	cmake --workflow --preset ci
	tools/skips build/ci
	cmake --workflow --preset asan
	tools/skips build/asan
	cmake --workflow --preset tsan
	tools/skips build/tsan
	cmake --workflow --preset windows
	tools/skips build/windows
	$(MAKE) fuzz

# The Windows program, cross-built with mingw-w64; its tests run under Wine.
windows: deps
	cmake --preset windows
	cmake --build --preset windows

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	./tools/run-fuzzers build/fuzz 10

bench: deps
	cmake --preset release
	cmake --build --preset release --target frame_bench paint_bench metrics_bench vendor_bench model_bench
	./build/release/bench/frame_bench
	./build/release/bench/paint_bench
	./build/release/bench/metrics_bench
	./build/release/bench/vendor_bench
	./build/release/bench/model_bench

package: deps
	cmake --workflow --preset package

clean:
	rm -rf build
