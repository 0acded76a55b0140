BUILD ?= build
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")

.PHONY: all build setup test demo bench clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD)

setup:
	bash scripts/setup

test: setup
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $$(nproc) --timeout 600

demo: setup
	$(MAKE) build
	bash scripts/demo $(BUILD)

bench: setup
	$(MAKE) build
	bash bench/run $(BUILD)

clean:
	rm -rf $(BUILD)
