# Thin wrappers around CMake. Every target installs what is missing first, so a fresh Debian
# machine needs nothing but these commands.
BUILD_DIR ?= build
ARGS ?= --servers
WERROR := $(if $(CI),ON,OFF)

.PHONY: deps configure build run test clean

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

clean:
	rm -rf $(BUILD_DIR)
