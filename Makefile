# Front door. Every target installs what is missing first (scripts/install-deps).
SHELL := /bin/bash
VBOARD_ARGS ?=
ADCMON_ARGS ?=

.PHONY: all deps firmware host build test coverage run monitor bench flash clean

all: build

deps:
	@bash scripts/install-deps

firmware: deps
	@cmake --preset firmware >/dev/null
	@cmake --build --preset firmware

host: deps firmware
	@cmake --preset host >/dev/null
	@cmake --build --preset host

build: firmware host

test: build
	@ctest --preset host

coverage: build
	@bash scripts/coverage

run: build
	build/host/vboard $(VBOARD_ARGS) build/firmware/adcstream.elf

monitor: build
	@bash scripts/monitor $(ADCMON_ARGS)

bench: build
	@bash scripts/bench

flash: firmware
	@bash scripts/install-deps --flash
	@bash scripts/flash

clean:
	rm -rf build
