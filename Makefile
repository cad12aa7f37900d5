# Front door. Every target installs what is missing first (scripts/install-deps).
# run, test, sanitize, coverage, monitor, bench and bench-web build only what
# they need, quietly (progress on stderr, logs in build/logs/); firmware, host
# and build show the build's output.
SHELL := /bin/bash
VBOARD_ARGS ?=
ADCMON_ARGS ?=

.PHONY: all deps firmware host build test sanitize coverage run monitor bench bench-web bench-web-load flash clean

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

# Nothing but the stream on stdout.
run: deps
	@bash scripts/build vboard
	@echo "run: the firmware on the virtual board; readings on stdout, Ctrl-C stops" >&2
	@build/host/vboard $(VBOARD_ARGS) build/firmware/adcstream.elf

test: deps
	@bash scripts/build --all
	@bash scripts/test

# Every test again on a host tree built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/sanitize); a report fails the run.
sanitize: deps
	@bash scripts/build --sanitize
	@bash scripts/test --preset sanitize

# The scenarios need only the image and the board.
coverage: deps
	@bash scripts/build vboard
	@bash scripts/coverage

monitor: deps
	@bash scripts/build vboard adcmon
	@bash scripts/monitor $(ADCMON_ARGS)

bench: deps
	@bash scripts/build vboard_bench vboard_gdb_bench
	@bash scripts/bench

bench-web: deps
	@bash scripts/build vboard adcmon
	@python3 bench/web_cpu.py

# The page's start with 1,000,000 readings kept, and its Download CSV.
bench-web-load: deps
	@bash scripts/build adcmon
	@python3 bench/web_load.py

flash: deps
	@bash scripts/install-deps --flash
	@bash scripts/build
	@bash scripts/flash

clean:
	rm -rf build
