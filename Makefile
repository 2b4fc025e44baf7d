# The commands of the README. `make run` builds the Release tree (the program
# alone, no test program) and starts it; `make test` builds the Debug
# ASan+UBSan tree with every test program and runs the tests; `make bench`
# builds the benchmarks in the Release tree and runs them; `make fuzz` builds
# the libFuzzer targets. Each installs first what it needs (scripts/install-deps.sh).
BUILD_DIR ?= build
RELEASE_DIR ?= build-release
FUZZ_DIR ?= build-fuzz
# Every tree is built by Debian's clang 19 (CMakeLists.txt says why and refuses GCC).
CC := clang-19
CXX := clang++-19
export CC CXX
JOBS ?= $(shell nproc)
# The test run takes two more than the cores: many cases wait (on a window, a
# peer's deadline, a child) and leave their core idle meanwhile.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
CMAKE_FLAGS ?=

DEBUG_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
# The benchmarks join the same Release tree (ORV_BENCH=ON) when `make bench` asks
# for them; `make run` builds only the program, with or without them configured.
RELEASE_FLAGS := -DCMAKE_BUILD_TYPE=Release -DORV_TESTS=OFF
FUZZ_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_FUZZ=ON -DORV_TESTS=OFF

.PHONY: deps build run test bench fuzz clean check-compiler

# A build folder configured earlier with another compiler is not reused silently
# (the script reads the compiler the folder really used).
check-compiler:
	@bash scripts/check-compiler.sh $(BUILD_DIR) $(RELEASE_DIR) $(FUZZ_DIR)

# Everything every command needs.
deps:
	@bash scripts/install-deps.sh run test bench fuzz

build: check-compiler
	@bash scripts/install-deps.sh test
	@bash scripts/build-tree.sh $(BUILD_DIR) "the Debug ASan+UBSan tree and its tests" $(JOBS) -- \
	  $(DEBUG_FLAGS) $(CMAKE_FLAGS)

run: check-compiler
	@bash scripts/install-deps.sh run
	@bash scripts/build-tree.sh $(RELEASE_DIR) "orvanta (Release)" $(JOBS) orvanta -- $(RELEASE_FLAGS) $(CMAKE_FLAGS)
	@exec bash scripts/run-release.sh $(RELEASE_DIR)

# ctest runs under run_and_reap: a process that the run leaves behind is named,
# ended, and fails the run; so does a file left in the run's own home or
# runtime folder (its temporary folder is emptied).
test: build
	cd $(BUILD_DIR) && ./run_and_reap ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

bench: check-compiler
	@bash scripts/install-deps.sh bench
	@bash scripts/build-tree.sh $(RELEASE_DIR) "the Release tree and its benchmarks" $(JOBS) -- \
	  $(RELEASE_FLAGS) -DORV_BENCH=ON $(CMAKE_FLAGS)
	bash bench/run_all.sh $(RELEASE_DIR)

fuzz: check-compiler
	@bash scripts/install-deps.sh fuzz
	@bash scripts/build-tree.sh $(FUZZ_DIR) "the fuzz targets" $(JOBS) -- $(FUZZ_FLAGS) $(CMAKE_FLAGS)

clean:
	rm -rf $(BUILD_DIR) $(RELEASE_DIR) $(FUZZ_DIR)
