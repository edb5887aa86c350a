# Front door of the build. `make test` and `make run` set the machine up first.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release
# The tests and the benchmarks run where only loopback is up: they send
# nothing off the machine (tools/node-tests.sh does the same for its suite).
LOOPBACK_ONLY := $(CURDIR)/tools/loopback-only.sh

.PHONY: setup build test unit node-test run bench fuzz clean format

setup:
	@bash tools/setup.sh

# The optimised build holds the tests too, so that `make test` sees the
# warnings that only the optimiser gives in them; `make build` makes the
# programs alone.
$(RELEASE_DIR)/build.ninja: Makefile
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBREL_TESTS=ON

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBREL_SANITIZE=ON -DOMBREL_TESTS=ON

build: setup $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target ombrel-server ombrel-launcher

# Builds the optimised programs and tests too, so that a warning only the
# optimiser gives fails here (warnings are errors in both builds).
test: setup $(TEST_DIR)/build.ninja $(RELEASE_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	cd $(TEST_DIR) && $(LOOPBACK_ONLY) ctest --output-on-failure -j $(JOBS)
	@bash tools/node-tests.sh $(TEST_DIR)

run: setup build
	$(RELEASE_DIR)/src/server/ombrel-server --demo --bind 127.0.0.1 --port 9999

bench: setup
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBREL_BENCH=ON -DOMBREL_TESTS=ON \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
	cmake --build build/bench -j $(JOBS) --target traffic_bench json_bench ombrel-server fake-pihole
	@$(LOOPBACK_ONLY) bash bench/run.sh build/bench

# libFuzzer targets under clang-19 with ASan and UBSan, each run for
# FUZZ_SECONDS (make fuzz FUZZ_SECONDS=30). Not part of `make test`.
FUZZ_SECONDS ?= 60
FUZZ_DIR := build/fuzz
fuzz:
	@FUZZ=1 bash tools/setup.sh
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREL_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	@bash tools/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
