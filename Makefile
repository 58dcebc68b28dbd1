# Thin wrapper around CMake + Ninja. `make test` is the test command.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test run bench clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@bash scripts/run-tests $(BUILD) $(JOBS)

run: build
	@$(BUILD)/apps/desktop/lumenarch-desktop

clean:
	rm -rf $(BUILD)
