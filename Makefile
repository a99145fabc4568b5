# make run: set up, build, start the service on 127.0.0.1:8787.
# make test: set up, build, run every test.
BUILD      ?= build/release
SAN_BUILD  ?= build/sanitize
JOBS       ?= $(shell nproc)
LSP_BIN    := $(CURDIR)/.tools/lsp/node_modules/.bin
export PATH := $(LSP_BIN):$(PATH)

.PHONY: all setup build run test test-sanitize bench clean
all: build

setup:
	@scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)
	@ln -sf $(BUILD)/compile_commands.json compile_commands.json

run: build
	exec $(BUILD)/adapter/kivo_adapter

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

test-sanitize: setup
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON >/dev/null
	@cmake --build $(SAN_BUILD) -j$(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j$(JOBS)

bench: build
	bench/run.sh $(BUILD)

clean:
	rm -rf build
