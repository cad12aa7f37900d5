# Front door. Every target installs what it is missing first
# (scripts/install-deps): run, firmware, monitor and flash only what building
# and running the board needs, the others everything the tests need too.
# run, test, sanitize, coverage, monitor, bench, bench-web, firmware and flash
# build only what they need, quietly (progress on stderr, logs in
# build/logs/); host and build show the build's output.
SHELL := /bin/bash
VBOARD_ARGS ?=
ADCMON_ARGS ?=
PREFIX ?= /usr/local

.PHONY: all deps deps-run installable firmware host build test sanitize coverage run monitor bench bench-web bench-mqtt bench-web-load flash install package clean

all: build

deps:
	@bash scripts/install-deps

deps-run:
	@bash scripts/install-deps --run

# The image, then its size table on stdout.
firmware: deps-run
	@bash scripts/build --size

host: deps
	@cmake --preset firmware >/dev/null
	@cmake --build --preset firmware
	@cmake --preset host >/dev/null
	@cmake --build --preset host

build: firmware host

# Nothing but the stream on stdout.
run: deps-run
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

monitor: deps-run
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

bench-mqtt: deps
	@bash scripts/build vboard adcmon
	@python3 bench/mqtt_publish.py

# adcmon too: the next step reads the board's stream with it.
flash:
	@bash scripts/install-deps --flash
	@bash scripts/build adcmon
	@bash scripts/flash

# vboard and adcmon (stripped), their man pages, the firmware image and the
# docs under PREFIX (DESTDIR=ROOT stages them under ROOT).
# The programs, their man pages and the firmware: what the install and the .deb hold.
installable:
	@bash scripts/install-deps --package
	@bash scripts/build vboard adcmon man_pages

install: installable
	@DESTDIR="$(DESTDIR)" cmake --install build/host --prefix "$(PREFIX)" --strip

# The .deb (build/package/), for /usr.
package: installable
	@cpack --config build/host/CPackConfig.cmake -B build/package

clean:
	rm -rf build
