# The entry points: `make test`, `make test-sanitize`, `make format` and
# `make demo` (see README.md).
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
RELEASE_BUILD ?= build-release
# Executions per fuzz target of `make fuzz-run`, and its parallel workers.
FUZZ_RUNS ?= 10000000
FUZZ_WORKERS ?= 2
JOBS ?= $(shell nproc)
# Warnings are errors in the builds that the tests run (CI runs these targets).
CMAKE_FLAGS ?= -DZEKTOOL_WERROR=ON

# Sanitizer findings stop the program that made them, leaks included, with an
# exit status no test expects of the tool (86 and 87).
SANITIZE_ENV = ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:exitcode=86 \
	LSAN_OPTIONS=suppressions=$(abspath tests/lsan.supp) \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87

.PHONY: all setup configure build configure-release build-release test reliability reliability-frame fuzz fuzz-run configure-tsan build-tsan test-tsan configure-sanitize build-sanitize test-sanitize format check-format demo bench bench-peers bench-peers-selftest clean

all: build

setup:
	bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The Release build (-O3) with warnings as errors, in its own build folder:
# the optimiser's flow analysis warns where that of `make build` does not
# (GCC 12's false -Wrestrict among them). Every target is built (the tool,
# the emulator, the tests, the bench and the fuzz replays), so that the
# whole tree stays clean at -O3; the tests run in the build above. ccache
# serves the unchanged files of an earlier Release build.
configure-release: setup
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build-release: configure-release
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

# The full kill-and-resume and fault trials of cp: 100 per kind of transfer,
# each kind printing its figures (about a quarter of an hour).
reliability: build
	cd $(BUILD) && ZEKTOOL_TRIALS=100 ./tests/reliability_test

# The full trial of the configuration store: 100 kills and 100 interrupts of
# `config -i -k` at random moments and 50 concurrent pairs of runs.
reliability-frame: build
	cd $(BUILD) && ZEKTOOL_TRIALS=100 ctest --output-on-failure -j 3 --timeout 3600 -R '^ConfigTrialTest\.'
# AddressSanitizer + UndefinedBehaviorSanitizer build of the whole suite, in
# its own build folder; assertions stay on. Warnings are not errors here: the
# compiler's flow analysis gives false alarms in instrumented code (the
# normal build of `make test` holds the warnings to zero).
configure-sanitize: setup
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEKTOOL_WERROR=OFF \
	  -DZEKTOOL_SANITIZE=ON -DZEKTOOL_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"

build-sanitize: configure-sanitize
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

test-sanitize: build-sanitize
	cd $(SANITIZE_BUILD) && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS) --timeout 900

# libFuzzer targets (fuzz/*_fuzz.cpp), built with clang in their own build
# folder. `make fuzz-run` runs each for FUZZ_RUNS executions, FUZZ_WORKERS
# targets at a time (FUZZ_JOBS=N: each target in N processes), growing a
# corpus under $(FUZZ_BUILD)/corpus; findings land in
# $(FUZZ_BUILD)/findings. (`make test` runs each over its seeds and 10,000
# mutations through the replay driver.)
fuzz:
	bash scripts/setup --fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZEKTOOL_WERROR=OFF -DZEKTOOL_FUZZ=ON -DZEKTOOL_BUILD_TESTS=OFF -DZEKTOOL_BUILD_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz-run: fuzz
	bash fuzz/run $(FUZZ_BUILD) $(FUZZ_RUNS) $(FUZZ_WORKERS) $(FUZZ_TARGETS)

# ThreadSanitizer run, in its own build folder, of every test program that
# runs our threads in its own process: the ones labelled "concurrent" in
# tests/CMakeLists.txt (built by the target concurrent_programs).
configure-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEKTOOL_WERROR=OFF \
	  -DZEKTOOL_TSAN=ON -DZEKTOOL_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"

build-tsan: configure-tsan
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target concurrent_programs

test-tsan: build-tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1:exitcode=88:second_deadlock_stack=1:suppressions=$(abspath tests/tsan.supp)" \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -L concurrent

format:
	bash scripts/check-format --fix

check-format:
	bash scripts/check-format

# The demo runs the tool and the emulator only: it builds those two, not the
# test programs (`make test` builds everything).
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target zektool zekemu
	bash scripts/demo $(BUILD)

bench: build
	bash bench/run $(BUILD)

# zektool against peer S3 tools (installed by scripts/setup-peers, Debian
# packages) on the emulator, side by side; not part of `make test`.
# Options go in PEERS_ARGS, e.g. `make bench-peers PEERS_ARGS=--quick`. The
# full run has four tables: idle, every core loaded, a slowed emulator, and
# the downloads written to a disk (`--disk-root DIR`, default /var/tmp).
bench-peers: build
	bash scripts/setup-peers
	python3 bench/peers/run --build $(BUILD) $(PEERS_ARGS)

# The harness's own tests (reference client, checks, timing and CPU, the curl
# ceiling, the slowed case, report).
bench-peers-selftest: build
	ZEKEMU=$(abspath $(BUILD))/bin/zekemu python3 -m unittest discover -s bench/peers -p 'test_*.py' -v

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD) $(RELEASE_BUILD)
