# `make run` builds and starts the program; `make test` builds and runs every test.
# Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The program and the front end it embeds, nothing of the tests.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tarvex-uploader
	@bash scripts/run-app $(BUILD)

test: build
	@bash scripts/run-tests $(BUILD) $(JOBS)

clean:
	rm -rf $(BUILD)
