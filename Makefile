# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
RELEASE_DIR ?= build-release
FUZZ_DIR ?= build-fuzz
# Every tree is built by Debian's clang 19 (CMakeLists.txt says why and refuses GCC).
CC := clang-19
CXX := clang++-19
export CC CXX
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test bench fuzz clean check-compiler

# A build folder configured earlier with another compiler is not reused silently.
check-compiler:
	@for d in $(BUILD_DIR) $(RELEASE_DIR) $(FUZZ_DIR); do \
	  if [ -f $$d/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19' $$d/CMakeCache.txt; then \
	    echo "$$d was configured with another compiler than clang++-19 (a GCC 12 coroutine defect frees temporaries twice): remove it (make clean) and build again" >&2; \
	    exit 1; \
	  fi; \
	done

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" $(CMAKE_FLAGS)

build: deps check-compiler $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@if [ -n "$$DISPLAY" ]; then exec ./$(BUILD_DIR)/orvanta; else exec ./$(BUILD_DIR)/orvanta --headless; fi

# ctest runs under run_and_reap: a process that the run leaves behind is named,
# ended, and fails the run.
test: build
	cd $(BUILD_DIR) && ./run_and_reap ctest --output-on-failure -j $(JOBS) --timeout 600

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BENCH=ON -DORV_TESTS=OFF $(CMAKE_FLAGS)

bench: deps check-compiler $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	bash bench/run_all.sh $(RELEASE_DIR)

$(FUZZ_DIR)/build.ninja:
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORV_FUZZ=ON -DORV_TESTS=OFF $(CMAKE_FLAGS)

fuzz: deps check-compiler $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(RELEASE_DIR) $(FUZZ_DIR)
