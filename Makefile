# Thin wrapper over the CMake presets. Every target first installs the Debian packages of
# tools/packages that are missing (tools/deps); `./run TARGET` does that before make exists.
# The package stamp is a copy of the list it was made from: when the list differs, tools/deps
# runs again and installs what is missing.
STAMP := build/.deps

.PHONY: deps build check demo test windows asan fuzz bench package clean

deps:
	@cmp -s tools/packages $(STAMP) || { tools/deps && mkdir -p build && cp tools/packages $(STAMP); }

build: deps
	cmake --preset dev
	cmake --build --preset dev

# The everyday loop: build dev and run its unit tests and source checks side by side.
check: build
	ctest --preset unit

demo: build
	./build/dev/quorvel -demo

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
	cmake --build --preset release --target frame_bench paint_bench metrics_bench vendor_bench
	./build/release/bench/frame_bench
	./build/release/bench/paint_bench
	./build/release/bench/metrics_bench
	./build/release/bench/vendor_bench

package: deps
	cmake --workflow --preset package

clean:
	rm -rf build
