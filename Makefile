# make run: set up, build, start the service on 127.0.0.1:8787.
# make test: set up, build, run every test.
# Build output goes to a log under build/ that is shown only when a step fails; test runs show
# failures and the summary (scripts/quiet.sh, scripts/ctest.sh).
BUILD      ?= build/release
SAN_BUILD  ?= build/sanitize
TSAN_BUILD ?= build/tsan
FUZZ_BUILD ?= build/fuzz
FUZZ_SECONDS ?= 60
# The tests that drive the service from many threads or connections at once (the patch kill
# test runs processes, not threads, and crawls under TSan, so it is left to the other builds).
TSAN_TESTS ?= Load\.|LanguageServerFaults\.|Concurrent|Connections\.|ConnectionErrors\.|Binary\.AStandardError
JOBS       ?= $(shell nproc)
LSP_BIN    := $(CURDIR)/.tools/lsp/node_modules/.bin
export PATH := $(LSP_BIN):$(PATH)

.PHONY: all setup build run test lint test-sanitize test-tsan fuzz bench clean
all: build

setup:
	@scripts/setup.sh

build: setup
	@scripts/quiet.sh $(BUILD)/configure.log \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	@scripts/quiet.sh $(BUILD)/build.log cmake --build $(BUILD) -j$(JOBS)
	@ln -sf $(BUILD)/compile_commands.json compile_commands.json

run: build
	@exec $(BUILD)/adapter/kivo_adapter

test: build
	@scripts/ctest.sh --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# The house format over every source, and the naming rules over engine/ and adapter/.
lint: build
	@scripts/lint.sh $(BUILD)

test-sanitize: setup
	@scripts/quiet.sh $(SAN_BUILD)/configure.log \
	  cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON
	@scripts/quiet.sh $(SAN_BUILD)/build.log cmake --build $(SAN_BUILD) -j$(JOBS)
	@scripts/ctest.sh --test-dir $(SAN_BUILD) --output-on-failure -j$(JOBS)

test-tsan: setup
	@scripts/quiet.sh $(TSAN_BUILD)/configure.log \
	  cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_TSAN=ON
	@scripts/quiet.sh $(TSAN_BUILD)/build.log cmake --build $(TSAN_BUILD) -j$(JOBS)
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  scripts/ctest.sh --test-dir $(TSAN_BUILD) --output-on-failure -j$(JOBS) -R '$(TSAN_TESTS)'

# Each fuzzer for FUZZ_SECONDS from its seed corpus in fuzz/corpus/; a crash fails.
fuzz: setup
	@CC=clang CXX=clang++ scripts/quiet.sh $(FUZZ_BUILD)/configure.log \
	  cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_FUZZ=ON
	@scripts/quiet.sh $(FUZZ_BUILD)/build.log cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_all
	@fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: build
	bench/run.sh $(BUILD)

clean:
	rm -rf build
