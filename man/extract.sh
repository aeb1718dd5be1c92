#!/bin/sh
# SPDX-License-Identifier: MIT
# Takes the C out of the library's manual pages, for the build to compile.
#
#   extract.sh example <page> <out.c>
#       The program of the page's EXAMPLES section: the one .EX block there
#       that defines main. #line directives point the compiler's messages at
#       the page.
#   extract.sh synopsis <out.c> <page>...
#       Every prototype of the pages' SYNOPSIS sections, after the
#       #include lines the pages give: a file that compiles only when each
#       prototype agrees with the declaration in kzlib.h (a conflicting
#       redeclaration is an error).
#
# Only the markup the pages use in code is understood: the font macros
# (.B, .BI, .BR, .I, .IB, .IR, .RB, .RI) with their quoted arguments, and the
# escapes \e \- \& \(aq \(dq \(ti \(ha \f.
set -u
[ $# -ge 3 ] || { echo "usage: $0 example <page> <out.c> | synopsis <out.c> <page>..." >&2; exit 2; }
mode=$1
shift

# The awk program shared by both modes: roff_text() turns one source line of
# a no-fill block into the text groff would print.
roff_awk='
function unescape(s) {
  gsub(/\\f(\[[^]]*\]|\(..|.)/, "", s)
  gsub(/\\\(aq/, "\047", s)
  gsub(/\\\(dq/, "\"", s)
  gsub(/\\\(ti/, "~", s)
  gsub(/\\\(ha/, "^", s)
  gsub(/\\-/, "-", s)
  gsub(/\\&/, "", s)
  gsub(/\\e/, "\\", s)
  return s
}
# The arguments of a macro line, as groff splits them: by blanks, where a
# double-quoted argument may hold blanks and "" stands for one quote.
function macro_args(line, args,    n, i, c, cur, inq, have) {
  n = 0; cur = ""; inq = 0; have = 0
  for (i = 1; i <= length(line); i++) {
    c = substr(line, i, 1)
    if (inq) {
      if (c == "\"") {
        if (substr(line, i + 1, 1) == "\"") { cur = cur "\""; i++ }
        else inq = 0
      } else cur = cur c
    } else if (c == " " || c == "\t") {
      if (have) { args[++n] = cur; cur = ""; have = 0 }
    } else if (c == "\"" && !have) { inq = 1; have = 1 }
    else { cur = cur c; have = 1 }
  }
  if (have) args[++n] = cur
  return n
}
function roff_text(line,    name, rest, n, args, i, out) {
  if (line !~ /^[.\047]/) return unescape(line)
  name = line; sub(/[ \t].*/, "", name); name = substr(name, 2)
  rest = line; if (!sub(/^[^ \t]*[ \t]+/, "", rest)) rest = ""
  n = macro_args(rest, args)
  out = ""
  if (name == "B" || name == "I") {
    for (i = 1; i <= n; i++) out = out (i > 1 ? " " : "") args[i]
  } else if (name ~ /^(BI|BR|IB|IR|RB|RI)$/) {
    for (i = 1; i <= n; i++) out = out args[i]
  } else return ""
  return unescape(out)
}
'

case $mode in
example)
  page=$1
  out=$2
  awk "$roff_awk"'
    /^\.SH / { in_examples = ($0 ~ /^\.SH "?EXAMPLES?"?$/); next }
    !in_examples { next }
    /^\.EX/ { in_block = 1; start = NR + 1; text = ""; next }
    /^\.EE/ {
      in_block = 0
      if (text ~ /(^|\n)[^\n]*[ *]main\(/) { programs++; program = text; first = start }
      next
    }
    in_block { text = text unescape($0) "\n" }
    END {
      if (programs != 1) {
        printf "%s: %d programs in EXAMPLES (a page has one .EX block that defines main)\n",
               FILENAME, programs > "/dev/stderr"
        exit 1
      }
      printf "#line %d \"%s\"\n%s", first, FILENAME, program
    }' "$page" >"$out.tmp" && mv "$out.tmp" "$out" || { rm -f "$out.tmp"; exit 1; }
  ;;
synopsis)
  out=$1
  shift
  awk "$roff_awk"'
    FNR == 1 { in_synopsis = 0; in_block = 0 }
    /^\.SH / { in_synopsis = ($0 ~ /^\.SH SYNOPSIS$/); next }
    !in_synopsis { next }
    /^\.nf/ { in_block = 1; next }
    /^\.fi/ { in_block = 0; next }
    !in_block || /^\.\\"/ || /^\.(PP|sp|SS)/ { next }
    {
      text = roff_text($0)
      if (text ~ /^#include/) {
        if (!(text in included)) { included[text] = 1; includes = includes text "\n" }
        next
      }
      if (text ~ /^[ \t]*$/) next
      # A prototype may run over several lines; the first one gets the
      # #line directive. [[noreturn]] is spelt as C99 compilers know it.
      if (pending == "") body = body sprintf("#line %d \"%s\"\n", FNR, FILENAME)
      sub(/^\[\[noreturn\]\] */, "__attribute__((noreturn)) ", text)
      pending = pending text
      body = body text "\n"
      if (text ~ /;[ \t]*$/) pending = ""
    }
    END { printf "%s%s", includes, body }' "$@" >"$out.tmp" && mv "$out.tmp" "$out" ||
    { rm -f "$out.tmp"; exit 1; }
  ;;
*)
  echo "$0: unknown mode $mode" >&2
  exit 2
  ;;
esac
