BUILD ?= build
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")

.PHONY: all programs build setup test demo bench clean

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

test: setup
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $$(nproc) --timeout 600

demo: setup
	$(MAKE) programs
	bash scripts/demo $(BUILD)

bench: setup
	$(MAKE) build
	bash bench/run $(BUILD)

clean:
	rm -rf $(BUILD)
