#!/bin/sh
# SPDX-License-Identifier: MIT
# The whole test suite in every configuration: host release, ASan+UBSan,
# ThreadSanitizer (the concurrency suites), armhf under qemu-arm, an SDK
# build (clang against a sysroot, under qemu-arm), a clang build of the
# host, aarch64, armel (ARM soft-float) and big-endian s390x under
# qemu-user, the fuzz targets (clang, libFuzzer), the static analysers
# (clang-tidy, cppcheck, the armhf build with the conversion warnings:
# scripts/analyse.sh), the install test, and the Debian packages (host and armhf, from a clean clone of the committed tree,
# checked with lintian). Exits non-zero when any configuration fails.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
out=${KZ_CHECK_DIR:-$top/build/check}
jobs=${JOBS:-$(nproc)}
cd "$top" || exit 2

# --- what the suite needs on this machine --------------------------------
need_pkgs=""
need() { command -v "$1" >/dev/null 2>&1 || need_pkgs="$need_pkgs $2"; }
need cmake cmake
need ninja ninja-build
need g++ g++
need clang++ clang
need pkg-config pkg-config
need readelf binutils
need arm-linux-gnueabihf-g++ g++-arm-linux-gnueabihf
need aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
need arm-linux-gnueabi-g++ g++-arm-linux-gnueabi
need s390x-linux-gnu-g++ g++-s390x-linux-gnu
need qemu-arm qemu-user
need qemu-aarch64 qemu-user
need qemu-s390x qemu-user
need ip iproute2
need hardening-check devscripts
need git git
need ld.lld lld
need abidiff abigail-tools
need man man-db
need dpkg-buildpackage dpkg-dev
need dh debhelper
need lintian lintian
need clang-tidy clang-tidy
need cppcheck cppcheck
# The runner's tests use the system's python3 as a stand-in shell that keeps
# the signal mask it was started with.
[ -x /usr/bin/python3 ] || need_pkgs="$need_pkgs python3"
# The ping's tests run iputils' ping beside it, in the same namespace.
[ -x /usr/bin/ping ] || need_pkgs="$need_pkgs iputils-ping"
[ -f /usr/src/googletest/CMakeLists.txt ] || need_pkgs="$need_pkgs googletest libgtest-dev libgmock-dev"
[ -d /usr/lib/llvm-14/lib/clang ] && ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  need_pkgs="$need_pkgs libclang-rt-14-dev"
# The SDK build's sysroot is made from Debian's armhf packages.
need_armhf=0
dpkg --print-foreign-architectures 2>/dev/null | grep -qx armhf || need_armhf=1
if [ -n "$need_pkgs" ] || [ "$need_armhf" -eq 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    if [ "$need_armhf" -eq 1 ]; then
      echo "== adding armhf to dpkg's architectures"
      dpkg --add-architecture armhf || { echo "dpkg --add-architecture armhf failed"; exit 2; }
    fi
    echo "== installing:${need_pkgs:- (package lists only)}"
    apt-get -o DPkg::Lock::Timeout=600 update -qq || { echo "apt-get update failed"; exit 2; }
    if [ -n "$need_pkgs" ]; then
      DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq $need_pkgs ||
        { echo "apt-get install failed"; exit 2; }
    fi
  else
    echo "The test suite needs packages that are missing. Run as root:"
    [ "$need_armhf" -eq 1 ] && echo "  dpkg --add-architecture armhf && apt-get update"
    [ -n "$need_pkgs" ] && echo "  apt-get install -y$need_pkgs"
    exit 2
  fi
fi

passed=0
failed=0
failures=""
table=""
skips=""

# Tests a configuration is expected to skip, with the reason, so that the
# skipped counts in the summary can be judged. Without root, the ICMP and
# network-namespace tests skip as well (they say so).
expected_skip() {
  case "$1:$2" in
    armhf:KzGetTimestring2.YearsOfFiveDigits* | armel:KzGetTimestring2.YearsOfFiveDigits* | sdk:KzGetTimestring2.YearsOfFiveDigits*)
      echo "32-bit time_t: no year of five digits" ;;
    s390x:*LittleEndian*)
      echo "the device's little-endian values; big-endian here" ;;
    armhf:ProbeFault.WhatSlipsPastTheFilterIsNotExamined | sdk:ProbeFault.WhatSlipsPastTheFilterIsNotExamined | \
      aarch64:ProbeFault.WhatSlipsPastTheFilterIsNotExamined | armel:ProbeFault.WhatSlipsPastTheFilterIsNotExamined | \
      s390x:ProbeFault.WhatSlipsPastTheFilterIsNotExamined)
      echo "qemu-user refuses SO_DETACH_FILTER, which the test needs to let a datagram past the filter" ;;
    armhf:ShellCtrlC.* | sdk:ShellCtrlC.* | aarch64:ShellCtrlC.* | armel:ShellCtrlC.* | s390x:ShellCtrlC.*)
      echo "qemu-user makes a vfork as a fork and crashes on a signal to the group meanwhile (with posix_spawn too)" ;;
    asan:PingOnce.NeedsAtMost4KiBOfStack | asan:PingRun.NeedsAtMost4KiBOfStack)
      echo "the sanitizers enlarge every frame (the release and cross builds measure it)" ;;
    *) echo "NOT EXPECTED (see the test's message in the log)" ;;
  esac
}

# row NAME PASSED SKIPPED FAILED SECONDS: one line of the summary table.
row() { table="$table$(printf '%-16s %7s %8s %7s %8s' "$@")
"; }

# run_config NAME CTEST_ARGS -- CMAKE_ARGS...
run_config() {
  name=$1
  ctest_args=$2
  shift 2
  dir=$out/$name
  started=$(date +%s)
  echo
  echo "== $name: configure and build"
  # Warnings are errors in every configuration of the suite.
  if ! cmake -S "$top" -B "$dir" -G Ninja -DKZ_WERROR=ON "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"
    failures="$failures $name(configure)"
    failed=$((failed + 1))
    row "$name" - - configure "$(($(date +%s) - started))s"
    return
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; then
    grep -E -B2 -A12 'error|FAILED' "$dir.build.log" | head -80
    failures="$failures $name(build)"
    failed=$((failed + 1))
    row "$name" - - build "$(($(date +%s) - started))s"
    return
  fi
  echo "== $name: test"
  # Every test sets its own time-out; --timeout is the limit of any that
  # would not.
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 90 $ctest_args >"$dir.test.log" 2>&1
  rc=$?
  # ctest marks a failed, crashed or timed-out test with "***".
  grep -E '\*\*\*|^The following tests FAILED|^[[:space:]]+[0-9]+ - ' "$dir.test.log" | head -100
  if [ "$rc" -ne 0 ]; then
    echo "   --- output of the failing tests ($dir.test.log) ---"
    grep -v -E '^ *Start +[0-9]+:|Test +#[0-9]+: .* +Passed ' "$dir.test.log" | tail -n 300
  fi
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$dir.test.log" | tail -n 1)
  echo "   $name: ${summary:-no test summary (ctest exit $rc)}"
  p=$(echo "$summary" | sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2 \1/p')
  if [ -n "$p" ]; then
    total=${p% *}
    bad=${p#* }
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
  if [ "$rc" -ne 0 ] || [ -z "$summary" ]; then
    failures="$failures $name"
    [ -n "$p" ] && [ "${p#* }" -gt 0 ] || failed=$((failed + 1))
  fi
  skipped_names=$(sed -n 's/.*Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*/\1/p' "$dir.test.log")
  for t in $skipped_names; do
    skips="$skips   $name: $t: $(expected_skip "$name" "$t")
"
  done
  n_skipped=$(echo "$skipped_names" | grep -c .)
  if [ -n "$p" ]; then
    row "$name" $((${p% *} - ${p#* } - n_skipped)) "$n_skipped" "${p#* }" "$(($(date +%s) - started))s"
  else
    row "$name" - - "exit $rc" "$(($(date +%s) - started))s"
  fi
}

# script_step LABEL LOG SCRIPT ARG...: one scripted check, a row of the
# summary; its last line is shown when it passes, its whole log when it
# fails. A last line "N passed, M failed" gives the row's counts; otherwise
# the step counts as one test.
script_step() {
  step_label=$1
  step_log=$2
  shift 2
  step_started=$(date +%s)
  if sh "$@" >"$step_log" 2>&1; then step_rc=0; else step_rc=1; fi
  step_counts=$(tail -n 1 "$step_log" |
    sed -n 's/^\(.*[^0-9]\)\{0,1\}\([0-9][0-9]*\) passed, \([0-9][0-9]*\) failed.*/\2 \3/p')
  step_pass=${step_counts% *}
  step_fail=${step_counts#* }
  if [ -z "$step_counts" ]; then
    step_pass=$((1 - step_rc))
    step_fail=$step_rc
  fi
  # A step that failed counts at least one failure.
  [ "$step_rc" -ne 0 ] && [ "$step_fail" -eq 0 ] && step_fail=1
  if [ "$step_rc" -eq 0 ]; then
    tail -n 1 "$step_log"
  else
    cat "$step_log"
    failures="$failures $step_label"
  fi
  passed=$((passed + step_pass))
  failed=$((failed + step_fail))
  row "$step_label" "$step_pass" 0 "$step_fail" "$(($(date +%s) - step_started))s"
}

mkdir -p "$out"
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# The release builds carry debug information (-g changes no code), so that
# their public ABI can be compared with the reference in tests/abi/baseline.
run_config release "" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g
# The sanitizer builds instrument GoogleTest too (built from its sources).
run_config asan "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKZ_SANITIZE=address -DKZ_GTEST_FROM_SOURCE=ON
run_config tsan "-R Concurrency\." -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKZ_SANITIZE=thread -DKZ_BUILD_TOOLS=OFF \
  -DKZ_GTEST_FROM_SOURCE=ON
run_config clang "" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
run_config armhf "" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake"

# A device SDK's build: a sysroot in the SDKs' layout made from Debian's armhf
# packages, and clang (through a wrapper that records its calls) as the SDK's
# compiler, given as an SDK's environment script gives them: CC, CXX and
# --sysroot in the flags. Then the evidence that the build used nothing else.
echo
echo "== sdk: sysroot from Debian's armhf packages"
sdk_sysroot=$out/sdk-sysroot
if sh "$top/tests/sdk/make_sysroot.sh" "$sdk_sysroot" >"$out/sdk-sysroot.log" 2>&1; then
  KZ_SDK_LOG=$out/sdk.compiler.log
  export KZ_SDK_LOG
  # The record must cover every output of the build: a build folder without
  # one (or a record without its folder) starts afresh.
  if [ ! -s "$KZ_SDK_LOG" ] || [ ! -f "$out/sdk/CMakeCache.txt" ]; then
    rm -rf "$out/sdk" "$KZ_SDK_LOG"
  fi
  for v in CC CXX CFLAGS CXXFLAGS LDFLAGS; do
    eval "sdk_had_$v=\${$v+1} sdk_old_$v=\${$v-}"
  done
  sdk_flags="-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb --sysroot=$sdk_sysroot"
  CC=$top/tests/sdk/sdk-cc CXX=$top/tests/sdk/sdk-c++ CFLAGS=$sdk_flags CXXFLAGS=$sdk_flags
  LDFLAGS=--sysroot=$sdk_sysroot
  export CC CXX CFLAGS CXXFLAGS LDFLAGS
  sdk_failures_before=$failures
  run_config sdk "" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake" \
    -DKZ_GTEST_SOURCE_DIR="$sdk_sysroot/usr/src/googletest"
  for v in CC CXX CFLAGS CXXFLAGS LDFLAGS; do
    if [ -n "$(eval echo "\$sdk_had_$v")" ]; then eval "$v=\$sdk_old_$v"; else unset "$v"; fi
  done
  echo "== sdk: what the build used"
  if [ "$failures" != "$sdk_failures_before" ] && [ ! -x "$out/sdk/kz" ]; then
    echo "   not checked: the build did not finish"
  elif sh "$top/tests/sdk/check_sdk_build.sh" "$out/sdk" "$sdk_sysroot" "$KZ_SDK_LOG" >"$out/sdk.evidence.log" 2>&1; then
    cat "$out/sdk.evidence.log"
    passed=$((passed + 1))
  else
    cat "$out/sdk.evidence.log" 2>/dev/null
    failures="$failures sdk(evidence)"
    failed=$((failed + 1))
  fi
  unset KZ_SDK_LOG
else
  cat "$out/sdk-sysroot.log"
  failures="$failures sdk(sysroot)"
  failed=$((failed + 1))
fi
run_config aarch64 "" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$top/cmake/aarch64-toolchain.cmake"
run_config armel "" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armel-toolchain.cmake"
run_config s390x "" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$top/cmake/s390x-toolchain.cmake"
ls fuzz/*_fuzz.cc >/dev/null 2>&1 &&
run_config fuzz "-R Fuzz\." -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKZ_SANITIZE=fuzzer -DKZ_BUILD_FUZZ=ON -DKZ_BUILD_TESTS=OFF -DKZ_BUILD_TOOLS=OFF

# The static analysers over the library and the tool (not the tests); a
# finding fails the step with its file and line.
echo
echo "== analysers: clang-tidy, cppcheck, the armhf build with the conversion warnings"
script_step analysers "$out/analysers.log" "$top/scripts/analyse.sh" -j "$jobs" -o "$out/analyse"

# Install each release build into a temporary prefix and build and run the
# consumer programs against it (pkg-config and find_package).
if [ -f "$top/scripts/install_test.sh" ]; then
  for name in release clang armhf aarch64 armel s390x; do
    [ -f "$out/$name/kz-consumer.env" ] || continue
    echo
    echo "== install ($name): consumers against an installed copy"
    script_step "install($name)" "$out/$name.install.log" "$top/scripts/install_test.sh" "$out/$name"
    # The earlier release it builds has toolchain files for armhf only.
    case $name in release | armhf) ;; *) continue ;; esac
    echo "== compat ($name): a consumer of the unversioned library against this one"
    script_step "compat($name)" "$out/$name.compat.log" "$top/scripts/compat_test.sh" "$out/$name"
  done
fi

# The Debian packages, built from a clean clone of the committed tree and
# checked with lintian (no error, no warning). The host package skips its
# test run (the release configuration runs that suite); the armhf cross
# build runs its tests under qemu-arm, with Debian's flags and the armhf C
# library installed beside the host's.
echo
for deb_target in host armhf; do
  if [ "$deb_target" = host ]; then deb_options=nocheck; else deb_options=; fi
  if DEB_BUILD_OPTIONS="${deb_options:+$deb_options }${DEB_BUILD_OPTIONS:-}" KZ_DEB_DIR="$out/deb" JOBS="$jobs" \
    sh "$top/scripts/deb_build.sh" "$deb_target" >"$out/deb.$deb_target.log" 2>&1; then
    grep -v '^deb: [0-9]* passed' "$out/deb.$deb_target.log" | grep -E '^(==|   )' | grep -v '^     N:'
    passed=$((passed + 1))
  else
    cat "$out/deb.$deb_target.log"
    failures="$failures deb($deb_target)"
    failed=$((failed + 1))
  fi
done

echo
echo "== summary (passed excludes skipped; time includes the build)"
printf '%-16s %7s %8s %7s %8s\n' configuration passed skipped failed time
printf '%s' "$table"
if [ -n "$skips" ]; then
  echo "skipped tests:"
  printf '%s' "$skips"
fi
[ "$(id -u)" -eq 0 ] || echo "(not root: the ICMP and network-namespace tests skip too)"
echo
if [ -n "$failures" ]; then
  echo "FAILED configurations:$failures"
else
  echo "All configurations passed."
fi
echo "$passed passed, $failed failed"
[ -z "$failures" ]
