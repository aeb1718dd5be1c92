# SPDX-License-Identifier: MIT
# Thin front to CMake. `make` builds the release library, the companion
# logger and the tools; `make check` runs the whole test suite in every
# configuration; `make bench` runs the benchmarks; `make fuzz` fuzzes longer.
#
# Settings: PREFIX (install prefix, /usr/local), LIBDIR (library folder
# under the prefix, lib; a multiarch lib/<triplet> works too), DESTDIR
# (staging root), RUNPATH (yes: the installed kz finds the library through
# $ORIGIN/../$(LIBDIR); no: no run path, for a library in the system's own
# folders), PLATFORM (host or armhf), JOBS.
BUILD ?= build
PREFIX ?= /usr/local
LIBDIR ?= lib
DESTDIR ?=
RUNPATH ?= yes
PLATFORM ?= host
JOBS ?= $(shell nproc)

ifeq ($(RUNPATH),yes)
RUNPATH_FLAG := -DKZ_TOOL_RUNPATH=ON
else ifeq ($(RUNPATH),no)
RUNPATH_FLAG := -DKZ_TOOL_RUNPATH=OFF
else
$(error RUNPATH must be yes or no)
endif
INSTALL_FLAGS := -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DCMAKE_INSTALL_LIBDIR=$(LIBDIR) $(RUNPATH_FLAG)

ifeq ($(PLATFORM),armhf)
RELEASE_DIR := $(BUILD)/armhf
PLATFORM_FLAGS := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/armhf-toolchain.cmake
else ifeq ($(PLATFORM),host)
RELEASE_DIR := $(BUILD)/release
PLATFORM_FLAGS :=
else
$(error PLATFORM must be host or armhf)
endif

.PHONY: all check bench fuzz install clean

all:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  $(INSTALL_FLAGS) $(PLATFORM_FLAGS)
	cmake --build $(RELEASE_DIR) -j $(JOBS)

check:
	sh scripts/check.sh

bench:
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKZ_BUILD_TESTS=OFF -DKZ_BUILD_BENCH=ON
	cmake --build $(BUILD)/bench -j $(JOBS)
	sh scripts/bench_table.sh $(BUILD)/bench

fuzz:
	cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DKZ_SANITIZE=fuzzer -DKZ_BUILD_FUZZ=ON -DKZ_BUILD_TESTS=OFF -DKZ_BUILD_TOOLS=OFF
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	cmake --build $(BUILD)/fuzz --target fuzz_long

install: all
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
