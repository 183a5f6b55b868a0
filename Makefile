# Thin wrapper over the CMake presets. `make demo` and `make test` do all set-up themselves.
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
PACKAGES := cmake ninja-build g++ clang-19 libclang-rt-19-dev python3 pkg-config \
	libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev \
	libcurl4-openssl-dev libgcrypt20-dev unicode-data \
	tmux iproute2 iputils-ping libcpp-httplib-dev libssl-dev openssl
STAMP := build/.deps

.PHONY: deps build demo test asan fuzz bench clean

deps: $(STAMP)
$(STAMP):
	$(SUDO) apt-get update
	DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $(PACKAGES)
	mkdir -p build && touch $@

build: deps
	cmake --preset dev
	cmake --build --preset dev

demo: build
	./build/dev/quorvel -demo

test: deps
	cmake --workflow --preset ci
	cmake --workflow --preset asan
	$(MAKE) fuzz

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	./tools/run-fuzzers build/fuzz 10

bench: deps
	cmake --preset release
	cmake --build --preset release --target frame_bench
	./build/release/bench/frame_bench

clean:
	rm -rf build
