#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the kz tool as a user would and checks its output and exit codes.
# Usage: kz_test.sh CASE KZ [EMULATOR...]
#   CASE  one of: usage version ping url ip sip ringcheck tone run exec time uptime doctor
#   KZ    the kz program; EMULATOR (e.g. qemu-arm -L ...) runs it in a cross build
# Exit: 0 all checks passed, 1 a check failed, 77 skipped (with the reason).
set -u
set -f  # table rows are split into words, never globbed

case_name=$1
kz=$2
shift 2
# What is left is the emulator, if any, as separate words.
emulator="$*"

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
checks=0

fail() {
  echo "FAIL [$case_name]: $*" >&2
  failures=$((failures + 1))
}

# kz ARGS... -> $rc, $out (standard output), $err (standard error)
kz_env=""
kz() {
  # shellcheck disable=SC2086 # the emulator is a list of words
  env $kz_env $emulator "$kz" "$@" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# kz_full ARGS...: kz with standard output on a full device -> $rc, $err
kz_full() {
  # shellcheck disable=SC2086
  env $kz_env $emulator "$kz" "$@" >/dev/full 2>"$work/err" </dev/null
  rc=$?
  out=""
  err=$(cat "$work/err")
}

# Whether kz can be run as an unprivileged user here (root with setpriv,
# and a kz that user may execute); as_nobody runs a command as that user.
nobody=no
as_nobody() {
  setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
}
probe_nobody() {
  [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null 2>&1 || return
  # shellcheck disable=SC2086
  as_nobody env $emulator "$kz" --version >/dev/null 2>&1 && nobody=yes
}

# kz_nobody ARGS...: kz run as that user -> $rc, $out, $err
kz_nobody() {
  # shellcheck disable=SC2086
  as_nobody env $emulator "$kz" "$@" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# with_env NAME=VALUE kz ARGS...: kz with one more environment variable.
with_env() {
  kz_env=$1
  shift
  "$@"
  kz_env=""
}

# without_proc ARGS...: kz in a mount namespace whose /proc is an empty
# tmpfs (root only) -> $rc, $out, $err. The loader cannot find kz's folder
# through /proc there, so the library's folder is given to it; the leak
# checker of a sanitizer build, which reads /proc, is left out (the other
# runs do it), and the sanitizers' own warnings about /proc may come on
# standard error beside kz's lines.
without_proc() {
  # shellcheck disable=SC2086 # the emulator is a list of words
  unshare -m sh -c 'mount -t tmpfs none /proc && exec "$@"' sh \
    env LD_LIBRARY_PATH="$(dirname "$kz")" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    $emulator "$kz" "$@" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# What a check is about, for the messages.
label=""

expect_rc() {
  checks=$((checks + 1))
  [ "$rc" = "$1" ] || fail "$label: exit code $rc, expected $1 (stderr: $err)"
}

expect_out() {
  checks=$((checks + 1))
  [ "$out" = "$1" ] || fail "$label: standard output
--- got:
$out
--- expected:
$1"
}

expect_err() {
  checks=$((checks + 1))
  [ "$err" = "$1" ] || fail "$label: standard error
--- got:
$err
--- expected:
$1"
}

# The standard error holds a line equal to $1.
expect_err_line() {
  checks=$((checks + 1))
  printf '%s\n' "$err" | grep -Fx -e "$1" >/dev/null ||
    fail "$label: no line '$1' on standard error, got:
$err"
}

# A bad argument: nothing on standard output, exactly one line on standard
# error naming the subcommand, and the given exit code.
expect_usage_error() {
  expect_rc "$1"
  checks=$((checks + 1))
  [ -z "$out" ] || fail "$label: standard output not empty: $out"
  lines=$(printf '%s\n' "$err" | wc -l)
  [ "$lines" -eq 1 ] && [ -n "$err" ] || fail "$label: $lines lines on standard error: $err"
  prefix="kz $2: "
  [ -n "$2" ] || prefix="kz: "
  case "$err" in
    "$prefix"*) ;;
    *) fail "$label: error does not start with '$prefix': $err" ;;
  esac
}

# Rows of "expected-exit|subcommand|arguments" for bad arguments.
check_usage_rows() {
  while IFS='|' read -r code sub args; do
    [ -n "$code" ] || continue
    label="kz $sub $args"
    # shellcheck disable=SC2086 # the arguments are split into words
    kz $sub $args
    expect_usage_error "$code" "$sub"
  done
}

# --- cases -------------------------------------------------------------------

case_usage() {
  label="kz (no command)"
  kz
  expect_usage_error 2 ""
  label="kz frobnicate"
  kz frobnicate
  expect_usage_error 2 ""
  expect_err "kz: unknown command 'frobnicate' (see 'kz --help')"
  label="kz -x"
  kz -x
  expect_usage_error 2 ""
  expect_err "kz: unknown option '-x' (see 'kz --help')"
  label="kz --help"
  kz --help
  expect_rc 0
  expect_err ""
  for sub in version ping url ip sip ringcheck tone run exec time uptime doctor; do
    printf '%s\n' "$out" | grep -E "^  $sub +[a-zA-Z]" >/dev/null || fail "kz --help does not list $sub"
  done
  general=$out
  label="kz help"
  kz help
  expect_rc 0
  expect_out "$general"
  # Every subcommand's help starts with its synopsis, exactly as documented.
  while IFS='|' read -r sub synopsis; do
    label="kz $sub --help"
    kz "$sub" --help
    expect_rc 0
    expect_err ""
    first=$(printf '%s\n' "$out" | head -n 1)
    checks=$((checks + 1))
    [ "$first" = "usage: $synopsis" ] || fail "$label: first line '$first'"
    printf '%s\n' "$out" | grep '^Exit: ' >/dev/null || fail "$label: no Exit line"
    # kz help SUB shows the same text.
    help=$out
    label="kz help $sub"
    kz help "$sub"
    expect_rc 0
    expect_err ""
    expect_out "$help"
  done <<'EOF'
version|kz version
ping|kz ping [-c COUNT] [-i SECONDS] [-W SECONDS] [-s SIZE] [-I IFACE] [-t TTL] [-6] [--max-fail N] [--stop-fail N] HOST
url|kz url [--decode] URL
ip|kz ip ADDR
sip|kz sip ADDR
ringcheck|kz ringcheck FILE...
tone|kz tone STRING
run|kz run [-t LIMIT] [-r RETRIES] [--100ms] [--once] -- COMMAND...
exec|kz exec [-t SECONDS] [--] PROGRAM [ARGS...]
time|kz time [FORMAT]
uptime|kz uptime
doctor|kz doctor
EOF
  label="kz help frobnicate"
  kz help frobnicate
  expect_usage_error 2 ""
  label="kz help ping url"
  kz help ping url
  expect_usage_error 2 ""

  # What cannot be written to standard output fails the command, with a
  # message; the exit code is the command's own failure code.
  while IFS='|' read -r code prefix args; do
    label="kz $args >/dev/full"
    # shellcheck disable=SC2086
    kz_full $args
    expect_rc "$code"
    expect_err "$prefix: cannot write to standard output: No space left on device"
  done <<'EOF'
1|kz|--help
1|kz ping|help ping
1|kz ip|ip 10.0.0.1
1|kz time|time 2
1|kz doctor|doctor
125|kz run|run --help
125|kz exec|exec --help
EOF
}

case_version() {
  label="kz version"
  kz version
  expect_rc 0
  expect_out "libkzlib $KZ_EXPECTED_VERSION"
  # The banner's version is the same in every release, whatever the package's.
  checks=$((checks + 1))
  printf '%s\n' "$err" |
    grep -Ex "info: Init libkzlib, Version 1\.0\.0\.32, Build at [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}" \
      >/dev/null || fail "$label: no banner line, stderr: $err"
  # --version: the version alone, no log line.
  label="kz --version"
  kz --version
  expect_rc 0
  expect_out "libkzlib $KZ_EXPECTED_VERSION"
  expect_err ""
  label="kz --version >/dev/full"
  kz_full --version
  expect_rc 1
  expect_err "kz: cannot write to standard output: No space left on device"
  label="kz --version extra"
  kz --version extra
  expect_usage_error 2 ""
  # The banner is an information line: a higher threshold drops it.
  label="KZ_LOG_LEVEL=err kz version"
  with_env KZ_LOG_LEVEL=err kz version
  expect_rc 0
  expect_out "libkzlib $KZ_EXPECTED_VERSION"
  expect_err ""
  check_usage_rows <<'EOF'
2|version|extra
2|version|-x
EOF
}

# In a network namespace of its own whose loopback is up ("up") or down
# ("down"), runs kz ping ARGS...; "none" when no namespace can be made.
netns=none
probe_netns() {
  if unshare -n sh -c 'ip link set lo up' >/dev/null 2>&1; then netns=yes; fi
}

# nobody_in RANGE ARGS...: kz ARGS... run as that unprivileged user in a
# network namespace of its own, with the loopback up and
# net.ipv4.ping_group_range set to RANGE ("65534 65534" admits that user's
# group to unprivileged ICMP sockets, "1 0" nobody) -> $rc, $out, $err.
# Needs root, setpriv and network namespaces.
nobody_in() {
  range=$1
  shift
  # shellcheck disable=SC2086
  unshare -n sh -c '
    range=$1; shift
    ip link set lo up || exit 99
    echo "$range" >/proc/sys/net/ipv4/ping_group_range || exit 99
    exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"' sh "$range" \
    env $emulator "$kz" "$@" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

ping_in() {
  state=$1
  shift
  if [ "$netns" = yes ]; then
    # shellcheck disable=SC2086
    unshare -n sh -c '
      state=$1; shift
      if [ "$state" = up ]; then ip link set lo up || exit 99; fi
      exec "$@"' sh "$state" $emulator "$kz" ping "$@" >"$work/out" 2>"$work/err" </dev/null
    rc=$?
  else
    # shellcheck disable=SC2086
    $emulator "$kz" ping "$@" >"$work/out" 2>"$work/err" </dev/null
    rc=$?
  fi
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

case_ping() {
  # Bad arguments are refused before anything is sent; no privilege needed.
  check_usage_rows <<'EOF'
2|ping|
2|ping|-c x 127.0.0.1
2|ping|-c 0 127.0.0.1
2|ping|-c 4x 127.0.0.1
2|ping|-s 65528 127.0.0.1
2|ping|-W -1 127.0.0.1
2|ping|-W 0 127.0.0.1
2|ping|-W 3601 127.0.0.1
2|ping|-i x 127.0.0.1
2|ping|-t 0 127.0.0.1
2|ping|-t 256 127.0.0.1
2|ping|-W
2|ping|--max-fail
2|ping|--max-fail -1 127.0.0.1
2|ping|--stop-fail z 127.0.0.1
2|ping|--bogus 127.0.0.1
2|ping|-x 127.0.0.1
2|ping|-I abcdefghijklmnop 127.0.0.1
2|ping|localhost
2|ping|127.0.0.1 127.0.0.2
2|ping|127.0.0.1.5
2|ping|-6 127.0.0.1
EOF
  if [ "$(id -u)" != 0 ]; then
    echo "kz ping: only the argument checks ran; the probes need root (namespaces, raw sockets)"
    [ "$failures" -eq 0 ] && exit 77
    return
  fi
  probe_netns
  if [ "$netns" != yes ]; then
    echo "kz ping: no network namespace can be made here: probing the host's 127.0.0.1 only"
  fi

  # The report line, then iputils' two summary lines.
  check_summary() {
    checks=$((checks + 1))
    [ "$(printf '%s\n' "$out" | sed -n 1p)" = "send(2) recv(2) max_seq_success_count(2)" ] &&
      printf '%s\n' "$out" | sed -n 2p |
      grep -Eqx '2 packets transmitted, 2 received, 0% packet loss, time [0-9]+ms' &&
      printf '%s\n' "$out" | sed -n 3p |
      grep -Eqx 'rtt min/avg/max/mdev = ([0-9]+\.[0-9]{3}/){3}[0-9]+\.[0-9]{3} ms' ||
      fail "$label: output $out"
  }

  # Without the right to raw sockets the unprivileged kind serves, where the
  # group range admits the user; with neither, a message and an exit code
  # of their own.
  probe_nobody
  if [ "$nobody" = yes ] && [ "$netns" = yes ]; then
    for host in 127.0.0.1 ::1; do
      label="kz ping -c 2 -i 0.01 -I lo $host (unprivileged ICMP sockets)"
      nobody_in "65534 65534" ping -c 2 -i 0.01 -I lo $host
      expect_rc 0
      check_summary
    done

    label="kz ping 127.0.0.1 (neither kind of ICMP socket)"
    nobody_in "1 0" ping 127.0.0.1
    expect_rc 3
    expect_out ""
    expect_err "kz ping: may not open ICMP sockets: root, CAP_NET_RAW or a group in net.ipv4.ping_group_range (1 0) needed"
    label="kz ping ::1 (neither kind of ICMPv6 socket)"
    nobody_in "1 0" ping ::1
    expect_rc 3
    expect_err "kz ping: may not open ICMPv6 sockets: root, CAP_NET_RAW or a group in net.ipv4.ping_group_range (1 0) needed"
  else
    echo "kz ping: kz cannot be run as an unprivileged user in a namespace here: the checks without the raw-socket right did not run"
  fi

  for host in 127.0.0.1 ::1; do
    label="kz ping -c 2 -i 0.01 $host"
    ping_in up -c 2 -i 0.01 $host
    expect_rc 0
    check_summary
    # kz_ping_run logs nothing.
    expect_err ""
  done

  # The largest payload, through the interface, with a TTL; and one too
  # short for round-trip times (no rtt line, as iputils).
  label="kz ping -c 2 -i 0 -s 65507 -W 2 -I lo -t 1 127.0.0.1"
  ping_in up -c 2 -i 0 -s 65507 -W 2 -I lo -t 1 127.0.0.1
  expect_rc 0
  label="kz ping -c 2 -i 0 -s 8 127.0.0.1"
  ping_in up -c 2 -i 0 -s 8 127.0.0.1
  expect_rc 0
  checks=$((checks + 1))
  [ "$(printf '%s\n' "$out" | wc -l)" -eq 2 ] || fail "$label: output $out"

  [ "$netns" = yes ] || return
  # Nothing could be sent: the reason in words, exit 2.
  while IFS='|' read -r state args reason; do
    label="kz ping $args ($state)"
    # shellcheck disable=SC2086
    ping_in $state $args
    expect_rc 2
    expect_out ""
    expect_err "kz ping: $reason"
  done <<'EOF'
up|-c 2 -I nosuchif0 127.0.0.1|No such device
up|-c 2 -s 65508 127.0.0.1|Message too long
down|-c 2 -i 0 127.0.0.1|Network is unreachable
EOF

  # No reply: exit 1 with the failure report; the failure limits act
  # through the probes' outcomes.
  while IFS='|' read -r code args report; do
    label="(no reply) kz ping $args"
    # shellcheck disable=SC2086
    unshare -n sh -c 'ip link set lo up && echo 1 >/proc/sys/net/ipv4/icmp_echo_ignore_all &&
      exec "$@"' sh $emulator "$kz" ping $args >"$work/out" 2>"$work/err" </dev/null
    rc=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
    expect_rc "$code"
    checks=$((checks + 1))
    [ "$(printf '%s\n' "$out" | sed -n 1p)" = "$report" ] || fail "$label: output
$out"
  done <<'EOF'
1|-c 3 -i 0 -W 0.05 127.0.0.1|Recv err:0,
1|-c 3 -i 0 -W 0.05 --max-fail 3 127.0.0.1|Recv err:0,1,2,
1|-c 6 -i 0 -W 0.05 --max-fail 1 --stop-fail 3 127.0.0.1|Recv err:0,1,2,3,
EOF
}

case_url() {
  label="kz url ftp://..."
  kz url "ftp://bob:secret@10.0.0.1:21/dir/file.bin"
  expect_rc 0
  expect_out "scheme: ftp
user: bob
password: secret
host: 10.0.0.1
port: 21
path: /dir/file.bin"
  expect_err ""
  # Absent parts print no line, empty ones an empty value.
  label="kz url tftp://10.0.0.1"
  kz url "tftp://10.0.0.1"
  expect_rc 0
  expect_out "scheme: tftp
host: 10.0.0.1"
  label="kz url http://@h:/?"
  kz url "http://@h:/?"
  expect_rc 0
  expect_out "scheme: http
user: 
host: h
port: 
path: /
query: "
  # The host of an IPv6 literal, a query that holds an at sign, a fragment.
  label="kz url http://u@[2001:db8::1]:8080?mail=a@b#top"
  kz url "http://u@[2001:db8::1]:8080?mail=a@b#top"
  expect_rc 0
  expect_out "scheme: http
user: u
host: 2001:db8::1
port: 8080
query: mail=a@b
fragment: top"
  # Decoded: escapes in either case, '+' kept, the zone as the C library
  # reads it.
  label="kz url --decode ..."
  kz url --decode "ftp://prov%40corp:p%3a+w@[fe80::1%25eth0]/a%20b?q=a+b%26c#x%2Fy"
  expect_rc 0
  expect_out "scheme: ftp
user: prov@corp
password: p:+w
host: fe80::1%eth0
path: /a b
query: q=a+b&c
fragment: x/y"
  label="kz url -d (a malformed escape)"
  kz url -d "http://h/a%2"
  expect_rc 1
  expect_out "scheme: http
host: h"
  expect_err "kz url: path: malformed percent escape"
  label="kz url -d (a decoded control character)"
  kz url -d "http://h/a%0Aquery: x"
  expect_rc 1
  expect_err "kz url: path: decodes to a control character"
  # Refusals: the reason on standard error, nothing on standard output.
  while IFS='|' read -r url reason; do
    label="kz url '$url'"
    kz url "$url"
    expect_rc 1
    expect_out ""
    expect_err "kz url: $reason"
  done <<'EOF'
|empty URL
host/path|no "://" in URL
://h|empty scheme
ftp://:21/x|empty host
ftp://|empty host
http://evil.example\@good.example/|backslash in authority
http://example.com:99999/|invalid port
http://[2001:db8::1/|IPv6 host without ]
http://[evil.com]/|invalid IPv6 host
http://a b/|forbidden character in host
EOF
  label="kz url (a control character)"
  kz url "$(printf 'http://h\r\nX/p')"
  expect_rc 1
  expect_err "kz url: control character in URL"
  # No length limit: a 2,000-byte signed query.
  sig=$(printf '%02000d' 0)
  label="kz url (a long query)"
  kz url "https://h/fw.bin?sig=$sig"
  expect_rc 0
  expect_out "scheme: https
host: h
path: /fw.bin
query: sig=$sig"
  check_usage_rows <<'EOF'
2|url|
2|url|a b
2|url|--bogus
EOF
}

case_ip() {
  while IFS='|' read -r addr code ipv4 valid ipv6 mapped; do
    label="kz ip '$addr'"
    kz ip "$addr"
    expect_rc "$code"
    expect_out "IPv4: $ipv4
valid IPv4: $valid
IPv6: $ipv6
mapped: $mapped"
    # Neither kind: the reason on standard error.
    if [ "$code" = 0 ]; then
      expect_err ""
    else
      expect_err "kz ip: '$addr' is neither an IPv4 nor an IPv6 address"
    fi
  done <<'EOF'
10.0.0.5|0|yes|yes|no|::ffff:10.0.0.5
0255.1.1.1|0|yes|yes|no|::ffff:0255.1.1.1
0.0.0.0|0|yes|no|no|-
0.0.0.1|0|yes|no|no|-
fe80::1|0|no|no|yes|-
::ffff:1.2.3.4|0|no|no|yes|-
1.2.3.256|1|no|no|no|-
host|1|no|no|no|-
|1|no|no|no|-
EOF
  check_usage_rows <<'EOF'
2|ip|
2|ip|1.2.3.4 5.6.7.8
EOF
}

case_sip() {
  while IFS='|' read -r addr user; do
    label="kz sip '$addr'"
    kz sip "$addr"
    expect_rc 0
    expect_out "$user"
    expect_err ""
  done <<'EOF'
sip:alice@host|alice
<sip:alice@host>|alice
"Alice" <sip:alice@host;transport=udp>|alice
tel:+123>|+123
tel:+4930123|+4930123
<tel:+123>;x=a@b|+123
"Bob" <sip:bob>;tag=1@x|bob
sips:carol@host|carol
"A" <sips:bob@h>|bob
"sip:x" <SIP:bob:secret@host>|bob
bob@host|bob
sip:@host|
EOF
  label="kz sip sip:alice"
  kz sip "sip:alice"
  expect_rc 1
  expect_out ""
  expect_err "kz sip: no user part in 'sip:alice'"
  check_usage_rows <<'EOF'
2|sip|
2|sip|a@b c@d
EOF
}

# wav FILE RIFF WAVE FMT FMTSIZE TAG CHANNELS RATE BYTERATE: a 44-byte ring
# file header; the numbers as octal escapes of their little-endian bytes.
wav() {
  # shellcheck disable=SC2059 # the fields are octal escapes for printf
  printf "$2\000\000\000\000$3$4$5$6$7$8$9\000\000\000\000\000\000\000\000\000\000\000\000" >"$1"
}

case_ringcheck() {
  k8='\100\037\000\000'     # 8000
  k16='\200\076\000\000'    # 16000
  f18='\022\000\000\000'    # 18
  f16='\020\000\000\000'    # 16
  alaw='\006\000' mulaw='\007\000' pcm='\001\000'
  mono='\001\000' stereo='\002\000'
  d=$work
  wav "$d/alaw.wav" RIFF WAVE 'fmt ' "$f18" "$alaw" "$mono" "$k8" "$k8"
  wav "$d/mulaw.wav" RIFF WAVE 'fmt ' "$f18" "$mulaw" "$mono" "$k8" "$k8"
  wav "$d/rifx.wav" RIFX WAVE 'fmt ' "$f18" "$alaw" "$mono" "$k8" "$k8"
  wav "$d/avi.wav" RIFF 'AVI ' 'fmt ' "$f18" "$alaw" "$mono" "$k8" "$k8"
  wav "$d/data.wav" RIFF WAVE data "$f18" "$alaw" "$mono" "$k8" "$k8"
  wav "$d/fmt16.wav" RIFF WAVE 'fmt ' "$f16" "$alaw" "$mono" "$k8" "$k8"
  wav "$d/pcm.wav" RIFF WAVE 'fmt ' "$f18" "$pcm" "$mono" "$k8" "$k8"
  wav "$d/stereo.wav" RIFF WAVE 'fmt ' "$f18" "$alaw" "$stereo" "$k8" "$k8"
  wav "$d/rate.wav" RIFF WAVE 'fmt ' "$f18" "$alaw" "$mono" "$k16" "$k8"
  wav "$d/bytes.wav" RIFF WAVE 'fmt ' "$f18" "$alaw" "$mono" "$k8" "$k16"
  head -c 43 "$d/alaw.wav" >"$d/short.wav"
  : >"$d/empty.wav"
  checks=$((checks + 1))
  [ "$(wc -c <"$d/alaw.wav")" -eq 44 ] || fail "fixture is not 44 bytes"

  label="kz ringcheck (good files)"
  kz ringcheck "$d/alaw.wav" "$d/mulaw.wav"
  expect_rc 0
  expect_err ""
  expect_out "$d/alaw.wav: 0 ok: 8 kHz mono G.711 WAV
$d/mulaw.wav: 0 ok: 8 kHz mono G.711 WAV"

  label="kz ringcheck (every code)"
  kz ringcheck "$d/alaw.wav" "" "$d/short.wav" "$d/empty.wav" "$d/missing.wav" "$d" "$d/rifx.wav" "$d/avi.wav" \
    "$d/data.wav" "$d/fmt16.wav" "$d/pcm.wav" "$d/stereo.wav" "$d/rate.wav" "$d/bytes.wav"
  expect_rc 1
  expect_out "$d/alaw.wav: 0 ok: 8 kHz mono G.711 WAV
: -1 empty path
$d/short.wav: -2 only 43 of the 44 header bytes
$d/empty.wav: -2 only 0 of the 44 header bytes
$d/missing.wav: -2 cannot open: No such file or directory
$d: -2 cannot read: Is a directory
$d/rifx.wav: -3 not a RIFF file
$d/avi.wav: -4 not a WAVE file
$d/data.wav: -5 no fmt chunk first
$d/fmt16.wav: -6 fmt chunk size is not 18
$d/pcm.wav: -7 neither A-law nor mu-law
$d/stereo.wav: -8 not mono
$d/rate.wav: -9 sample rate is not 8000
$d/bytes.wav: -10 byte rate is not 8000"
  # Each file that fails is named on standard error, with its reason.
  expect_err "kz ringcheck: '': empty path
kz ringcheck: $d/short.wav: only 43 of the 44 header bytes
kz ringcheck: $d/empty.wav: only 0 of the 44 header bytes
kz ringcheck: $d/missing.wav: cannot open: No such file or directory
kz ringcheck: $d: cannot read: Is a directory
kz ringcheck: $d/rifx.wav: not a RIFF file
kz ringcheck: $d/avi.wav: not a WAVE file
kz ringcheck: $d/data.wav: no fmt chunk first
kz ringcheck: $d/fmt16.wav: fmt chunk size is not 18
kz ringcheck: $d/pcm.wav: neither A-law nor mu-law
kz ringcheck: $d/stereo.wav: not mono
kz ringcheck: $d/rate.wav: sample rate is not 8000
kz ringcheck: $d/bytes.wav: byte rate is not 8000"

  # A FIFO whose writer stays open holds nothing yet: no header, and no
  # wait for one (under a time limit, so that a wait fails the check).
  mkfifo "$d/ring.fifo"
  exec 3<>"$d/ring.fifo"
  label="kz ringcheck (a FIFO whose writer stays open)"
  # shellcheck disable=SC2086 # the emulator is a list of words
  timeout 20 env $emulator "$kz" ringcheck "$d/ring.fifo" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  exec 3<&-
  expect_rc 1
  expect_out "$d/ring.fifo: -2 cannot read: Resource temporarily unavailable"
  expect_err "kz ringcheck: $d/ring.fifo: cannot read: Resource temporarily unavailable"

  # A file this user may not read (root reads any: the check then runs as
  # an unprivileged user, for whom the test's folder is closed as well).
  cp "$d/alaw.wav" "$d/locked.wav"
  chmod 000 "$d/locked.wav"
  label="kz ringcheck (a file this user may not read)"
  probe_nobody
  if [ "$(id -u)" != 0 ] || [ "$nobody" = yes ]; then
    if [ "$(id -u)" != 0 ]; then kz ringcheck "$d/locked.wav"; else kz_nobody ringcheck "$d/locked.wav"; fi
    expect_rc 1
    expect_out "$d/locked.wav: -2 cannot open: Permission denied"
  else
    echo "kz ringcheck: kz cannot be run as an unprivileged user here: the unreadable-file check did not run"
  fi
  check_usage_rows <<'EOF'
2|ringcheck|
2|ringcheck|-q file
EOF
}

case_tone() {
  tab=$(printf '\t')
  # An invalid string: the first byte the library refuses, on standard error.
  refused=" is not a dialling character (0-9 + - / ( ) , space tab)"
  while IFS='|' read -r tone code word why; do
    label="kz tone '$tone'"
    kz tone "$tone"
    expect_rc "$code"
    expect_out "$word"
    expect_err "${why:+kz tone: $why}"
  done <<EOF
5|0|valid|
0123456789+-/(), ${tab}|0|valid|
(012) 345-678|0|valid|
12*3|1|invalid|'*' at byte 3$refused
12#|1|invalid|'#' at byte 3$refused
a123|1|invalid|'a' at byte 1$refused
0123456789+-/(),x|1|invalid|'x' at byte 17$refused
1x2y|1|invalid|'x' at byte 2$refused
|1|invalid|the string is empty
EOF
  label="kz tone (a newline in it)"
  kz tone "12
3"
  expect_rc 1
  expect_err "kz tone: \\x0a at byte 3$refused"
  label="kz tone -- -5"
  kz tone -- -5
  expect_rc 0
  expect_out "valid"
  check_usage_rows <<'EOF'
2|tone|
2|tone|1 2
EOF
}

case_run() {
  # Rows: expected exit|expected output|arguments (split at blanks).
  while IFS='|' read -r code output args; do
    label="kz run $args"
    # shellcheck disable=SC2086
    kz run $args
    expect_rc "$code"
    expect_out "$output"
  done <<'EOF'
3||-- exit 3
3||--once -- exit 3
3||--100ms -t 50 -- exit 3
3||--once --100ms -t 50 -r 2 -- exit 3
0|hello|-- echo hello
4||exit 4
0|-n|-- printf %s -n
137||-- kill -9 $$
137||--once -- kill -9 $$
143||--100ms -t 50 -- kill $$
0||--once -- test '$' = '$'
3||-- exit $(echo 3)
3||--100ms -t 50 -- exit `echo 3`
127||-- kz-no-such-command 2>/dev/null
126||-- /etc/passwd 2>/dev/null
EOF
  # The words are joined with single spaces into one command line.
  label="kz run -- \"echo 'a\" \"b'\""
  kz run -- "echo 'a" "b'"
  expect_rc 0
  expect_out "a b"

  label="kz run --100ms -t 2 -- sleep 5"
  kz run --100ms -t 2 -- sleep 5
  expect_rc 124
  expect_err "warn: kz run: timed out after 200 ms, run 1 of 1: sleep 5"
  label="kz run --100ms -t 1 -r 1 -- sleep 5"
  kz run --100ms -t 1 -r 1 -- sleep 5
  expect_rc 124
  expect_err "warn: kz run: timed out after 100 ms, run 1 of 2: sleep 5
warn: kz run: timed out after 100 ms, run 2 of 2: sleep 5"
  label="kz run -t 1 -- sleep 3"
  kz run -t 1 -- sleep 3
  expect_rc 124
  expect_err "warn: kz run: timed out after 1000 ms, run 1 of 1: sleep 3"

  # --once refuses command separators and command substitutions; nothing
  # is run. Rows: what the line holds#arguments.
  while IFS='#' read -r what args; do
    label="kz run $args"
    # shellcheck disable=SC2086
    kz run $args
    expect_rc 125
    expect_out ""
    expect_err "kz run: --once refuses a command line that holds $what"
  done <<EOF
';'#--once -- touch $work/ran ; true
'&'#--once -- touch $work/ran && true
'|'#--once --100ms -t 10 -- touch $work/ran | cat
a backquote#--once -- echo \`touch $work/ran\`
"\$("#--once -- echo \$(touch $work/ran)
"\$("#--once --100ms -t 10 -- echo \$(touch $work/ran)
EOF
  checks=$((checks + 1))
  [ ! -e "$work/ran" ] || fail "a refused command ran"

  check_usage_rows <<'EOF'
125|run|
125|run|--
125|run|-t
125|run|-t x -- true
125|run|-t -1 -- true
125|run|-r 1.5 -- true
125|run|--bogus -- true
125|run|-q -- true
125|run|--once -t 5 -- true
125|run|--once -r 1 -- true
125|run|-t 2147484 -- true
125|run|--100ms -t 21474837 -- true
EOF
}

case_exec() {
  # Each argument reaches the program as it is: no shell between.
  label="kz exec -- printf [%s] ..."
  kz exec -- printf '[%s]' 'a b' ';' '$(id)' "'" '' '*'
  expect_rc 0
  expect_out "[a b][;][\$(id)]['][][*]"
  expect_err ""

  # Rows: expected exit|arguments (split at blanks).
  while IFS='|' read -r code args; do
    label="kz exec $args"
    # shellcheck disable=SC2086
    kz exec $args
    expect_rc "$code"
    expect_out ""
  done <<'EOF'
0|true
0|-t 5 true
0|-- true
1|false
124|-t 0.2 sleep 5
124|-t 0.0001 sleep 5
137|kill -9 0
EOF

  # The program could not run: the reason in words, and the exit code.
  printf 'true\n' >"$work/script"
  chmod 755 "$work/script"
  while IFS='|' read -r code program reason; do
    label="kz exec $program"
    kz exec "$program"
    expect_rc "$code"
    expect_out ""
    expect_err "kz exec: failed to run '$program': $reason"
  done <<EOF
127|kz-no-such-program|No such file or directory
127|$work/none|No such file or directory
126|/etc/passwd|Permission denied
126|$work|Permission denied
126|$work/script|not executable (no "#!" line and not a program)
EOF

  # The three streams are kz's own: input reaches the program, and all of
  # its output comes out.
  label="printf in | kz exec cat"
  # shellcheck disable=SC2086
  out=$(printf 'in\n' | env $emulator "$kz" exec cat 2>"$work/err")
  rc=$?
  err=$(cat "$work/err")
  expect_rc 0
  expect_out "in"
  label="kz exec -- head -c 300000 /dev/zero | wc -c"
  # shellcheck disable=SC2086
  out=$(env $emulator "$kz" exec -- head -c 300000 /dev/zero 2>"$work/err" | wc -c)
  err=$(cat "$work/err")
  expect_out 300000
  expect_err ""

  # SIGINT to kz ends the program's whole group, and kz ends by it.
  label="SIGINT to kz exec"
  # shellcheck disable=SC2086
  env $emulator "$kz" exec -- sh -c "sleep 30 & echo \$! >$work/pid.tmp; mv $work/pid.tmp $work/pid; wait" \
    </dev/null >/dev/null 2>&1 &
  job=$!
  i=0
  while [ ! -s "$work/pid" ] && [ $i -lt 500 ]; do
    sleep 0.01
    i=$((i + 1))
  done
  kill -INT "$job"
  wait "$job"
  rc=$?
  err=""
  expect_rc 130
  # The program's child has ended: it is gone, or a zombie that whoever
  # adopted it has not reaped yet.
  checks=$((checks + 1))
  pid=$(cat "$work/pid")
  i=0
  while [ $i -lt 100 ]; do
    state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)
    [ -z "$state" ] || [ "$state" = Z ] && break
    sleep 0.01
    i=$((i + 1))
  done
  [ -z "$state" ] || [ "$state" = Z ] || fail "$label: the program's group lives on"

  check_usage_rows <<'EOF'
125|exec|
125|exec|--
125|exec|-t
125|exec|-t x true
125|exec|-t -1 true
125|exec|-t 1s true
125|exec|-t 2147484 true
125|exec|--bogus true
EOF
}

case_time() {
  while IFS='|' read -r format pattern; do
    label="TZ=UTC kz time $format"
    # shellcheck disable=SC2086
    with_env TZ=UTC kz time $format
    expect_rc 0
    checks=$((checks + 1))
    printf '%s\n' "$out" | grep -Ex "$pattern" >/dev/null || fail "$label: '$out'"
  done <<'EOF'
|[0-9]{4}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]
0|[0-9]{4}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]
1|[01][0-9]/[0-3][0-9]/[0-9]{4}
2|[0-9]{4}-[01][0-9]-[0-3][0-9]
3|[01][0-9]/[0-3][0-9]/[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]
4|[0-2][0-9]:[0-5][0-9]:[0-6][0-9]
5|[0-2][0-9]:[0-5][0-9]
6|[01][0-9]-[0-3][0-9]-[0-9]{4}_[0-2][0-9]H[0-5][0-9]M[0-6][0-9]S
7|[0-9]{14}
EOF
  # The date is today's, in the time zone asked for.
  label="TZ=UTC kz time 2"
  before=$(TZ=UTC date +%Y-%m-%d)
  with_env TZ=UTC kz time 2
  after=$(TZ=UTC date +%Y-%m-%d)
  checks=$((checks + 1))
  [ "$out" = "$before" ] || [ "$out" = "$after" ] || fail "$label: '$out', today is $before"
  label="TZ=UTC-14 kz time 7 (a zone 14 hours east)"
  before=$(TZ=UTC-14 date +%Y%m%d%H)
  with_env TZ=UTC-14 kz time 7
  after=$(TZ=UTC-14 date +%Y%m%d%H)
  checks=$((checks + 1))
  case "$out" in "$before"* | "$after"*) ;; *) fail "$label: '$out', expected $before..." ;; esac

  for format in 8 -1 2147483647; do
    label="kz time -- $format"
    kz time -- "$format"
    expect_rc 1
    expect_out ""
    expect_err "kz time: no layout $format (layouts are 0 to 7)"
  done
  check_usage_rows <<'EOF'
2|time|x
2|time|1 2
2|time|2147483648
2|time|-1
EOF
}

case_uptime() {
  before=$(cut -d. -f1 /proc/uptime)
  label="kz uptime"
  kz uptime
  after=$(cut -d. -f1 /proc/uptime)
  expect_rc 0
  expect_err ""
  checks=$((checks + 1))
  case "$out" in
    '' | *[!0-9]*) fail "$label: not a number: '$out'" ;;
    *) [ "$out" -ge "$before" ] && [ "$out" -le "$after" ] ||
      fail "$label: $out, /proc/uptime said $before to $after" ;;
  esac
  # Without /proc/uptime: the system's reason.
  if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
    label="kz uptime (no /proc/uptime)"
    without_proc uptime
    expect_rc 1
    expect_out ""
    expect_err_line "kz uptime: cannot open /proc/uptime: No such file or directory"
  else
    echo "kz uptime: no mount namespace here: the unreadable /proc/uptime check did not run"
  fi
  check_usage_rows <<'EOF'
2|uptime|now
2|uptime|-s
EOF
}

case_doctor() {
  label="kz doctor"
  kz doctor
  expect_rc 0
  expect_err ""
  # One line each, in this order.
  checks=$((checks + 1))
  names=$(printf '%s\n' "$out" | sed -e 's/^warning: //' -e 's/: .*//' | tr '\n' '|')
  case "$names" in
    "kernel|process descriptors|ICMP sockets|ICMPv6 sockets|System V semaphores|System V shared memory|/proc/uptime|C library|time_t in kz|off_t in kz|"*) ;;
    *) fail "$label: lines $names" ;;
  esac
  checks=$((checks + 1))
  case "$names" in
    *"|off_t in kz|64-bit time and large-file variants|" | *"|off_t in kz|64-bit time variants|large-file variants|") ;;
    *) fail "$label: variant lines $names" ;;
  esac
  # On this machine System V IPC and /proc/uptime are there.
  while IFS= read -r pattern; do
    checks=$((checks + 1))
    printf '%s\n' "$out" | grep -Ex -e "$pattern" >/dev/null ||
      fail "$label: no line matching '$pattern' in
$out"
  done <<EOF
kernel: $(uname -s) $(uname -r)
process descriptors: (yes: .*|no \(pidfd_open: .*\): .*)
System V semaphores: yes
System V shared memory: yes
/proc/uptime: yes \([0-9]+ s since boot\)
C library: glibc [0-9]+\.[0-9]+.*
time_t in kz: (32|64) bits
off_t in kz: (32|64) bits
$(if [ "$(id -u)" = 0 ]; then echo 'ICMP sockets: raw: this user may ping'; else echo '(warning: )?ICMP sockets: (unprivileged|none).*'; fi)
$(if [ "$(id -u)" = 0 ]; then echo 'ICMPv6 sockets: raw: this user may ping'; else echo '(warning: )?ICMPv6 sockets: (unprivileged|none).*'; fi)
EOF

  # A user without the right to raw sockets gets the unprivileged kind where
  # the group range admits it, else a warning; neither is a failure.
  probe_nobody
  probe_netns
  if [ "$nobody" = yes ] && [ "$netns" = yes ]; then
    while IFS='|' read -r range line; do
      label="kz doctor (as an unprivileged user, ping_group_range $range)"
      nobody_in "$range" doctor
      expect_rc 0
      expect_err ""
      checks=$((checks + 1))
      printf '%s\n' "$out" | grep -Fx "$line" >/dev/null || fail "$label: no line '$line' in
$out"
    done <<'EOF'
65534 65534|ICMP sockets: unprivileged (ping_group_range 65534 65534): this user may ping
65534 65534|ICMPv6 sockets: unprivileged (ping_group_range 65534 65534): this user may ping
1 0|warning: ICMP sockets: none (raw: Operation not permitted; unprivileged: Permission denied, ping_group_range 1 0): ping needs root, CAP_NET_RAW or a group in net.ipv4.ping_group_range
1 0|warning: ICMPv6 sockets: none (raw: Operation not permitted; unprivileged: Permission denied, ping_group_range 1 0): ping needs root, CAP_NET_RAW or a group in net.ipv4.ping_group_range
EOF
  else
    echo "kz doctor: kz cannot be run as an unprivileged user in a namespace here: its ICMP lines for such a user were not checked"
  fi

  # Without /proc/uptime a facility the library needs is missing.
  if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
    label="kz doctor (no /proc/uptime)"
    without_proc doctor
    expect_rc 1
    expect_err_line "kz doctor: this device lacks what the library needs: /proc/uptime (see the missing: lines)"
    checks=$((checks + 1))
    printf '%s\n' "$out" | grep -E '^missing: /proc/uptime: ' >/dev/null || fail "$label: no missing line in
$out"
    checks=$((checks + 1))
    printf '%s\n' "$out" | grep -Fx 'System V semaphores: yes' >/dev/null || fail "$label: $out"
  else
    echo "kz doctor: no mount namespace here: the missing-facility check did not run"
  fi

  check_usage_rows <<'EOF'
2|doctor|now
2|doctor|-v
EOF
}

# --- main ----------------------------------------------------------------------

case "$case_name" in
  usage | version | ping | url | ip | sip | ringcheck | tone | run | exec | time | uptime | doctor) ;;
  *)
    echo "kz_test.sh: unknown case '$case_name'" >&2
    exit 1
    ;;
esac
[ -x "$kz" ] || {
  echo "kz_test.sh: no program at $kz" >&2
  exit 1
}
"case_$case_name"
if [ "$failures" -ne 0 ]; then
  echo "kz $case_name: $failures of $checks checks failed"
  exit 1
fi
echo "kz $case_name: $checks checks passed"
exit 0
