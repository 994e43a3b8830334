# The two entry points: `make test` and `make demo` (see README.md).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test reliability-frame demo bench clean

all: build

setup:
	bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The full trial of the configuration store: 100 kills and 100 interrupts of
# `config -i -k` at random moments and 50 concurrent pairs of runs.
reliability-frame: build
	cd $(BUILD) && ZEKTOOL_TRIALS=100 ctest --output-on-failure -j 3 --timeout 3600 -R '^ConfigTrialTest\.'

demo: build
	bash scripts/demo $(BUILD)

bench: build
	bash bench/run $(BUILD)

clean:
	rm -rf $(BUILD)
