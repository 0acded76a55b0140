BUILD ?= build
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")

.PHONY: all programs build setup test check-asan demo bench clean

# A plain `make` and the demo build only the programs; the tests, benchmarks and fuzzers come with
# `make build` and `make test`.
all: programs

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo

programs: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) --target programs

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD)

setup:
	bash scripts/setup

# The suite builds with warnings as errors (so CI's does); a plain build keeps them warnings.
test: setup
	cmake -S . -B $(BUILD) -G "$(GENERATOR)" -DKIV_WERROR=ON
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $$(nproc) --timeout 600

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder of its own.
ASAN_BUILD ?= build-asan
check-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE=ON -DKIV_WERROR=ON
	cmake --build $(ASAN_BUILD)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $$(nproc) --timeout 900

demo: setup
	$(MAKE) programs
	bash scripts/demo $(BUILD)

bench: setup
	$(MAKE) build
	bash bench/run $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
