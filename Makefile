# Thin wrappers around CMake. Every target installs what is missing first, so a fresh Debian
# machine needs nothing but these commands.
BUILD_DIR ?= build
ARGS ?= --servers
PREFIX ?= /usr/local
WERROR := $(if $(CI),ON,OFF)

.PHONY: deps configure build run test install package test-sanitized fuzz tidy format-check demo \
	bench clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DVANTOREL_WERROR=$(WERROR) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD_DIR)

run: build
	./$(BUILD_DIR)/vantorel-vpn $(ARGS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j 2

# The executable, its manual page and its completions under PREFIX (DESTDIR is honoured too).
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# The Debian package, $(BUILD_DIR)/vantorel-vpn_<version>_<arch>.deb.
package: build
	cmake --build $(BUILD_DIR) --target package

# The whole suite again under the address and undefined-behaviour sanitizers.
test-sanitized: deps
	cmake -S . -B build-sanitized -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_WERROR=$(WERROR) \
		-DVANTOREL_SANITIZE=address,undefined
	cmake --build build-sanitized
	ctest --test-dir build-sanitized --output-on-failure -j 2

# clang-tidy over every source the main build compiles, with the checked-in .clang-tidy.
tidy: build
	run-clang-tidy -quiet -p $(BUILD_DIR) -j 2 '$(CURDIR)/(builds|tests)/' > $(BUILD_DIR)/tidy.log 2>&1 \
		|| { grep -E 'error:|warning:' $(BUILD_DIR)/tidy.log | sort -u; exit 1; }
	clang-tidy -quiet fuzz/*.cpp -- -std=c++20 -Ibuilds/desktop -I$(BUILD_DIR)/builds/desktop/generated
	if [ -f build-bench/compile_commands.json ]; then run-clang-tidy -quiet -p build-bench -j 2 '$(CURDIR)/bench/'; fi

# Every C++ source and header of the project laid out as the checked-in .clang-format says; the
# test data are not the project's code.
format-check: deps
	git ls-files -z '*.cpp' '*.h' '*.h.in' ':!:tests/data/' | xargs -0 -r clang-format --dry-run --Werror

FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DVANTOREL_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build build-fuzz
	scripts/fuzz build-fuzz $(FUZZ_SECONDS)

demo: build
	scripts/demo $(BUILD_DIR)/vantorel-vpn

# A Release build with the peer libraries, then every figure against its peer into BENCHMARKS.md.
# With debugging information, which leaves the code as it is compiled and lets the breakdown of a
# run tell the code inlined into a function by the function it was written in.
bench:
	scripts/install-deps --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g" \
		-DVANTOREL_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build build-bench -j 2
	scripts/bench build-bench

clean:
	rm -rf $(BUILD_DIR) build-sanitized build-fuzz build-bench
