# Front door. Every target installs what is missing first (scripts/install-deps).
SHELL := /bin/bash
VBOARD_ARGS ?=
ADCMON_ARGS ?=

.PHONY: all deps firmware host build test run monitor bench bench-web flash clean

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

run: build
	build/host/vboard $(VBOARD_ARGS) build/firmware/adcstream.elf

monitor: build
	@bash scripts/monitor $(ADCMON_ARGS)

bench: build
	@bash scripts/bench

bench-web: build
	@python3 bench/web_cpu.py

flash: firmware
	@bash scripts/install-deps --flash
	@bash scripts/flash

clean:
	rm -rf build
