# Thin wrapper around CMake + Ninja. `make test` is the test command.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=
# The suite waits for programs and windows much of the time: one test more
# than there are cores keeps the cores busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 1 )))

.PHONY: deps configure build test run dev bench package clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@bash scripts/run-tests $(BUILD) $(TEST_JOBS)

run: build
	@$(BUILD)/apps/desktop/lumenarch-desktop

# The program with its pages from the front end's dev server (localhost:1420).
dev: build
	@bash scripts/dev $(BUILD)

# Builds and runs every benchmark; each prints its own figures.
bench:
	@bash scripts/install-deps --bench
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DLUMENARCH_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS) --target benchmarks
	@for b in $(BUILD)-bench/apps/desktop/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

# A release build of the program, packed as a .deb in $(BUILD)-package/.
package: deps
	@cmake -S . -B $(BUILD)-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DLUMENARCH_DEVELOPMENT=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)-package -j $(JOBS)
	@cd $(BUILD)-package && cpack -G DEB
	@ls $(BUILD)-package/*.deb

clean:
	rm -rf $(BUILD)
