BUILD ?= build
ASAN_BUILD ?= build-asan
# WERROR=ON turns compiler warnings into errors (CI builds that way).
WERROR ?= OFF
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")

.PHONY: all programs build setup test check-asan demo bench clean

# A plain `make` and the demo build only the programs; the tests, benchmarks and fuzzers come with
# `make build` and `make test`.
all: programs

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_WERROR=$(WERROR)

programs: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) --target programs

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD)

setup:
	bash scripts/setup

test: setup
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $$(nproc) --timeout 600

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer. kivd and kivrun stay static
# programs from the plain build: they run inside images without the sanitizers' runtimes. Undefined
# behaviour stops the program, so it fails its test instead of leaving a line in the log.
check-asan: setup
	$(MAKE) programs
	cmake -S . -B $(ASAN_BUILD) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE=ON \
		-DKIV_PLAIN_BIN=$(abspath $(BUILD))/bin
	cmake --build $(ASAN_BUILD)
	cd $(ASAN_BUILD) && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --output-on-failure -j $$(nproc) --timeout 900

demo: setup
	$(MAKE) programs
	bash scripts/demo $(BUILD)

bench: setup
	$(MAKE) build
	bash bench/run $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
