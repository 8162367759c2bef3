# What a user types: `make run` and `make test`; `make bench` for the benchmarks, `make fuzz` for the fuzz targets.
BUILD     ?= build
BENCH_DIR ?= build-bench
FUZZ_DIR  ?= build-fuzz
FUZZ_SECONDS ?= 60
RUN_DIR   ?= build-run
PREFIX    ?= $(HOME)/.local
JOBS      ?= $(shell nproc)
DATA_DIR  ?= $(if $(XDG_DATA_HOME),$(XDG_DATA_HOME),$(HOME)/.local/share)/tavelin

.PHONY: all deps deps-run configure build run-build run install test bench fuzz clean

all: build

deps:
	@scripts/install-deps

deps-run:
	@scripts/install-deps run

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVELIN_SANITIZE=ON -DTAVELIN_TESTS=ON

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# What users run: optimised, without sanitizers or tests, in a folder of its own.
$(RUN_DIR)/build.ninja:
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVELIN_SANITIZE=OFF -DTAVELIN_TESTS=OFF

# Only what it starts: the browser (or, built without it, the core host) and the bridge.
run-build: deps-run $(RUN_DIR)/build.ninja
	cmake --build $(RUN_DIR) -j $(JOBS) --target tavelin-mcp \
	  $$(grep -qx 'TAVELIN_UI:BOOL=ON' $(RUN_DIR)/CMakeCache.txt && echo tavelin || echo tavelin-corehost)

run: run-build
	@scripts/run "$(RUN_DIR)/bin" "$(DATA_DIR)" $(URL)

# What make run builds, installed under PREFIX as a desktop program.
install: run-build
	cmake --install $(RUN_DIR) --prefix $(PREFIX)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVELIN_SANITIZE=OFF -DTAVELIN_TESTS=OFF -DTAVELIN_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@scripts/run-benchmarks "$(BENCH_DIR)/bench"

fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DTAVELIN_SANITIZE=OFF -DTAVELIN_TESTS=OFF -DTAVELIN_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz-targets
	@fuzz/run-all "$(FUZZ_DIR)" $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BENCH_DIR) $(RUN_DIR) $(FUZZ_DIR)
