# SPDX-License-Identifier: MIT
# Thin front to CMake. `make` builds the release library, the companion
# logger and the tools; `make check` runs the whole test suite in every
# configuration; `make analyse` runs the static analysers alone; `make
# bench` runs the benchmarks; `make fuzz` fuzzes longer;
# `make deb` builds and checks the Debian packages (host and armhf) from a
# clean clone of the committed tree; `make abi-baseline` replaces the ABI
# reference in tests/abi/baseline/ (a deliberate step: see the README);
# `make install` and `make uninstall` put the build into PREFIX (under
# DESTDIR) and take it back.
#
# Settings: PREFIX (install prefix, /usr/local), LIBDIR (library folder
# under the prefix, lib; a multiarch lib/<triplet> works too), DESTDIR
# (staging root), RUNPATH (yes: the installed kz finds the library through
# $ORIGIN/../$(LIBDIR); no: no run path; by default no for a PREFIX of /usr
# or /usr/local, the system's own folders, where the loader looks, and yes
# for any other), PLATFORM (host, or a target of cmake/<target>-toolchain.cmake:
# armhf, aarch64, armel, s390x; build/<target>), JOBS (parallel build jobs,
# every core by default).
#
# Each target that builds looks for the tools it needs first
# (scripts/prereq.sh): as root it installs the missing Debian packages, as
# make check does (KZ_INSTALL_MISSING=no leaves that out); otherwise one line
# names them.
BUILD ?= build
PREFIX ?= /usr/local
LIBDIR ?= lib
DESTDIR ?=
PLATFORM ?= host
JOBS ?= $(shell nproc)
SYSTEM_PREFIX := $(if $(filter /usr /usr/local,$(patsubst %/,%,$(PREFIX))),yes,no)
RUNPATH ?= $(if $(filter yes,$(SYSTEM_PREFIX)),no,yes)

ifeq ($(RUNPATH),yes)
RUNPATH_FLAG := -DKZ_TOOL_RUNPATH=ON
else ifeq ($(RUNPATH),no)
RUNPATH_FLAG := -DKZ_TOOL_RUNPATH=OFF
else
$(error RUNPATH must be yes or no)
endif
INSTALL_FLAGS := -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DCMAKE_INSTALL_LIBDIR=$(LIBDIR) $(RUNPATH_FLAG)

CROSS_PLATFORMS := armhf aarch64 armel s390x
ifeq ($(PLATFORM),host)
RELEASE_DIR := $(BUILD)/release
PLATFORM_FLAGS :=
PLATFORM_NEEDS := build
PLATFORM_LABEL := make
else ifneq ($(filter $(PLATFORM),$(CROSS_PLATFORMS)),)
RELEASE_DIR := $(BUILD)/$(PLATFORM)
PLATFORM_FLAGS := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/$(PLATFORM)-toolchain.cmake
PLATFORM_NEEDS := cross-$(PLATFORM)
PLATFORM_LABEL := make PLATFORM=$(PLATFORM)
else
$(error PLATFORM must be host or one of $(CROSS_PLATFORMS))
endif

# $(call configure,DIR,CMAKE-ARGS): configures DIR with Ninja. A folder whose
# last configure did not finish (a cache but no build.ninja) is configured
# afresh: CMake keeps in its cache what it found then, such as an unknown
# executable format when the compiler was missing, and would fail on it
# again. A configure that fails here leaves no cache behind for the same
# reason, so that the next run starts clean (no make clean needed).
define configure
	@if [ -f $(1)/CMakeCache.txt ] && [ ! -f $(1)/build.ninja ]; then \
	  echo "== $(1): its last configure did not finish; configuring afresh"; \
	  rm -rf $(1)/CMakeCache.txt $(1)/CMakeFiles; \
	fi
	cmake -S . -B $(1) -G Ninja $(2) || { rm -rf $(1)/CMakeCache.txt $(1)/CMakeFiles/[0-9]*; exit 1; }
endef

.PHONY: all check analyse bench fuzz install uninstall clean deb abi-baseline

all:
	@sh scripts/prereq.sh "$(PLATFORM_LABEL)" $(PLATFORM_NEEDS)
	$(call configure,$(RELEASE_DIR),-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF $(INSTALL_FLAGS) $(PLATFORM_FLAGS))
	cmake --build $(RELEASE_DIR) -j $(JOBS)

check:
	JOBS=$(JOBS) sh scripts/check.sh

# The static analysers alone (make check runs them too).
analyse:
	sh scripts/analyse.sh -j $(JOBS) -o $(BUILD)/analyse

# The benchmark peers (libcurl and uriparser for the URL benchmark, GLib
# for the queue's, iputils' ping for the ping's) are installed as root when
# missing; otherwise they are skipped with a message. The device's
# instruction counts (armhf under qemu-arm) and the footprint of the armhf
# release library follow the table.
BENCH_PEER_PKGS := libcurl4-openssl-dev liburiparser-dev libglib2.0-dev iputils-ping
bench:
	@if ! pkg-config --exists libcurl liburiparser glib-2.0 2>/dev/null || [ ! -x /usr/bin/ping ]; then \
	  if [ "$$(id -u)" -eq 0 ]; then \
	    echo "== installing the benchmark peers: $(BENCH_PEER_PKGS)"; \
	    apt-get -o DPkg::Lock::Timeout=600 update -qq && DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq $(BENCH_PEER_PKGS) || \
	      echo "bench: installing the peers failed; their rows are skipped"; \
	  else \
	    echo "bench: peers missing, their rows are skipped (as root: apt-get install -y $(BENCH_PEER_PKGS))"; \
	  fi; \
	fi
	@sh scripts/prereq.sh "make bench" build
	$(call configure,$(BUILD)/bench,-DCMAKE_BUILD_TYPE=Release -DKZ_BUILD_TESTS=OFF -DKZ_BUILD_BENCH=ON)
	cmake --build $(BUILD)/bench -j $(JOBS)
	KZ_BENCH_INSN_DIR=$(BUILD)/bench-armhf KZ_BENCH_JOBS=$(JOBS) sh scripts/bench_table.sh $(BUILD)/bench
	@if [ -x $(BUILD)/bench/url_curl_compare ]; then \
	  echo "== kz_url_split against libcurl's curl_url, part by part"; \
	  $(BUILD)/bench/url_curl_compare bench/url_corpus.txt; \
	fi
	sh bench/footprint.sh $(BUILD)/bench-armhf $(JOBS)

fuzz:
	@sh scripts/prereq.sh "make fuzz" fuzz
	$(call configure,$(BUILD)/fuzz,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DKZ_SANITIZE=fuzzer -DKZ_BUILD_FUZZ=ON -DKZ_BUILD_TESTS=OFF -DKZ_BUILD_TOOLS=OFF)
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	cmake --build $(BUILD)/fuzz --target fuzz_long

deb:
	JOBS=$(JOBS) KZ_DEB_DIR=$(abspath $(BUILD))/deb sh scripts/deb_build.sh

abi-baseline:
	@sh scripts/prereq.sh "make abi-baseline" build cross-armhf abi
	JOBS=$(JOBS) sh tests/abi/abi_baseline.sh update

# Into the running system's own folders (no DESTDIR), the loader's cache
# is brought up to date, so that kz and applications find the new library
# without a run path (/usr/local/lib is searched only through the cache),
# and after make uninstall no longer name the removed one.
define refresh_loader_cache
	@if [ -z "$(DESTDIR)" ] && [ "$(SYSTEM_PREFIX)" = yes ] && [ "$(PLATFORM)" = host ]; then \
	  if [ "$$(id -u)" -eq 0 ]; then \
	    PATH="$$PATH:/sbin:/usr/sbin" ldconfig; \
	  else \
	    echo "make $(1): run ldconfig as root so that the loader's cache follows libkzlib.so.1"; \
	  fi; \
	fi
endef

# make install keeps what it put into each destination (DESTDIR and PREFIX)
# in $(RELEASE_DIR)/installed/; make uninstall with the same DESTDIR and
# PREFIX removes exactly those files and links, and the folders the install
# made where they are empty (scripts/install.sh).
install: all
	DESTDIR="$(DESTDIR)" sh scripts/install.sh install $(RELEASE_DIR) $(PREFIX)
	$(call refresh_loader_cache,install)

uninstall:
	DESTDIR="$(DESTDIR)" sh scripts/install.sh uninstall $(RELEASE_DIR) $(PREFIX)
	$(call refresh_loader_cache,uninstall)

clean:
	rm -rf $(BUILD)
