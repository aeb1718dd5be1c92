#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks of the library's manual pages (section 3) against what they
# describe. Each mode is one test; it prints every fault it finds and exits
# 1 when there is one.
#
#   check_manual.sh names <man-tree> <abi-dir> <kzlog.map> <page>...
#       Every exported name (tests/abi/exports*.txt, and the logger's in its
#       version script) opens a page with "man 3 NAME" in the built tree,
#       and every name a page documents is exported; the 64-bit-time and
#       large-file entry points are named in
#       the NOTES of their plain name's page, and a name exported under a
#       later version node than KZLIB_1.0 (NAME@@NODE in the lists) is named
#       with its node in its page's VERSIONS. Lists the names without a page.
#   check_manual.sh synopsis <kzlib.h> <kzlog.h> <page>...
#       Each SYNOPSIS prototype is the headers' declaration, word for word;
#       each page has a prototype for every name it documents and no other;
#       the records and constants the pages show are the header's; each
#       page's title line carries the header's version.
#   check_manual.sh comments <kzlib.h> <kzlog.h> <README.md> <page>...
#       Every comment of the header that states a function's contract is
#       found, word for word, on the page of that function (the conventions
#       at the top of the header on libkzlib(3), the top comment of kzlog.h
#       on the logger's page); every behaviour note of the README is found
#       in the NOTES of a family page.
#   check_manual.sh pages <page>...
#       Each page renders without a warning from man and groff and fits 80
#       columns, its NAME line is readable by lexgrog, its sections are
#       those of a library page in their order, its SYNOPSIS names the
#       header and pkg-config (kzlib, or kzlog for the logger's page, which
#       includes kzlog.h), and its ATTRIBUTES table has a thread-safety
#       value for every name (an MT-Unsafe one with its reason);
#       libkzlib(3) lists every family page, and in THREAD SAFETY exactly
#       the functions that are not MT-Safe.
set -u
[ $# -ge 2 ] || { echo "usage: $0 names|synopsis|comments|pages ..." >&2; exit 2; }
mode=$1
shift
tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT
fail=0
fault() { printf '%s\n' "man: $*" >&2; fail=1; }

# The page as a reader sees it, as plain ASCII: no hyphenation, no
# justification, so that words and spaces are those of the source.
render() { LC_ALL=C MANWIDTH=200 man --nh --nj -E ascii -l "$1" 2>/dev/null; }

# The rendered text of one section (its heading excluded).
section() {
  render "$1" | awk -v want="$2" '
    /^[A-Z0-9][A-Z0-9 -]*[A-Z]$/ { on = ($0 == want); next }
    on'
}

# Text on one line, runs of blanks made one space.
flatten() { tr '\n\t' '  ' | tr -s ' ' | sed 's/^ //; s/ $//'; }

# The names on a page's NAME line, one a line.
page_names() {
  awk '
    /^\.SH / { on = ($0 == ".SH NAME"); next }
    on { text = text " " $0; if ($0 ~ / \\-/) exit }
    END {
      sub(/ \\-.*/, "", text)
      n = split(text, names, ",")
      for (i = 1; i <= n; i++) { gsub(/[ \t]/, "", names[i]); if (names[i] != "") print names[i] }
    }' "$1"
}

page_stem() { basename "$1" .3; }

# name<TAB>page for every documented name.
index_pages() {
  for page in "$@"; do
    page_names "$page" | sed "s|\$|	$page|"
  done
}

# name<TAB>declaration of every function the headers declare: the export
# macros, the noexcept marker, the format checks and the entry-point labels
# left out, noreturn written as the pages write it, blanks made single.
header_prototypes() {
  awk '
    /^KZ(LOG)?_API / { decl = ""; on = 1 }
    on {
      decl = decl " " $0
      if ($0 ~ /;/) {
        on = 0
        noreturn = (decl ~ /__attribute__\(\(noreturn\)\)/)
        gsub(/KZ(LOG)?_API|KZ_NOEXCEPT|__attribute__\(\(noreturn\)\)/, "", decl)
        gsub(/__attribute__\(\(format\([a-z]*, [0-9]*, [0-9]*\)\)\)/, "", decl)
        gsub(/KZ_(TIME64|LFS)_ENTRY\([A-Za-z0-9_]*\)/, "", decl)
        gsub(/[ \t]+/, " ", decl)
        sub(/^ /, "", decl); sub(/ *;.*$/, ";", decl)
        gsub(/\( /, "(", decl); gsub(/ \)/, ")", decl)
        if (noreturn) decl = "[[noreturn]] " decl
        name = decl; sub(/\(.*/, "", name); sub(/.*[ *]/, "", name)
        print name "\t" decl
      }
    }' "$@"
}

case $mode in
names)
  tree=$1
  abi=$2
  kzlog_map=$3
  shift 3
  index_pages "$@" >"$tmp/index"
  : >"$tmp/exported"
  : >"$tmp/variants"
  : >"$tmp/nodes"
  for list in "$abi"/exports*.txt; do
    case $(basename "$list") in
    exports_lfs.txt | exports_time64.txt) target=$tmp/variants ;;
    *) target=$tmp/exported ;;
    esac
    # A name under a later version node than KZLIB_1.0 is written NAME@@NODE.
    sed 's/#.*//' "$list" | awk 'NF { print $1 }' >"$tmp/list"
    sed 's/@@.*//' "$tmp/list" >>"$target"
    sed -n 's/^\([^@]*\)@@\(.*\)$/\1	\2/p' "$tmp/list" >>"$tmp/nodes"
  done
  # The logger's exports: the global names of its version script.
  awk '/global:/ { on = 1; next } /local:/ { on = 0 } on && /;/ { sub(/;.*/, ""); gsub(/[ \t]/, ""); print }' \
    "$kzlog_map" >"$tmp/kzlog_exports"
  [ -s "$tmp/kzlog_exports" ] || fault "no exported name in $kzlog_map"
  cat "$tmp/kzlog_exports" >>"$tmp/exported"
  sort -u "$tmp/exported" -o "$tmp/exported"
  [ -s "$tmp/exported" ] || fault "no exported name in $abi/exports*.txt"
  cut -f1 "$tmp/index" | sort -u >"$tmp/documented"

  # What "man 3 NAME" opens must be the page that documents NAME.
  sort -u "$tmp/exported" "$tmp/documented" >"$tmp/lookup"
  : >"$tmp/missing"
  while read -r name; do
    if ! LC_ALL=C MANWIDTH=200 man --nh --nj -E ascii -M "$tree" 3 "$name" 2>/dev/null |
      awk '/^NAME$/ { on = 1; next } /^[A-Z]/ { on = 0 } on' | tr ', ' '\n\n' |
      grep -qx -- "$name"; then
      echo "$name" >>"$tmp/missing"
    fi
  done <"$tmp/lookup"
  if [ -s "$tmp/missing" ]; then
    fault "names without a page (man 3 NAME opens none that documents them): $(flatten <"$tmp/missing")"
  fi
  for name in $(comm -13 "$tmp/exported" "$tmp/documented"); do
    fault "$name is documented ($(grep "^$name	" "$tmp/index" | cut -f2)) but not exported"
  done

  # A name exported under a later version node than KZLIB_1.0 is named
  # with that node in the VERSIONS section of its page.
  while IFS='	' read -r name node; do
    page=$(awk -F '\t' -v n="$name" '$1 == n { print $2; exit }' "$tmp/index")
    [ -n "$page" ] || continue
    section "$page" VERSIONS | tr -c 'A-Za-z0-9_.' '\n' | sed 's/\.*$//' >"$tmp/versions"
    grep -qx -- "$name" "$tmp/versions" && grep -qx -- "$node" "$tmp/versions" ||
      fault "$name: exported under $node, which the VERSIONS section of $(page_stem "$page")(3) does not say"
  done <"$tmp/nodes"

  # An entry point for other type widths is named in the NOTES of the page
  # of its plain name.
  while read -r variant; do
    plain=$(echo "$variant" | sed 's/_time64$//; t; s/64$//')
    page=$(awk -F '\t' -v n="$plain" '$1 == n { print $2; exit }' "$tmp/index")
    if [ -z "$page" ]; then
      fault "$variant: no page documents its plain name $plain"
    elif ! section "$page" NOTES | tr -c 'A-Za-z0-9_' '\n' | grep -qx -- "$variant"; then
      fault "$variant: not named in the NOTES of $(page_stem "$page")(3)"
    fi
  done <"$tmp/variants"
  [ "$fail" -eq 0 ] &&
    echo "man: every one of $(wc -l <"$tmp/exported") exported names opens its page; names without a page: none"
  ;;

synopsis)
  header=$1
  kzlog_header=$2
  shift 2
  header_prototypes "$header" "$kzlog_header" >"$tmp/header"
  # The header's records (typedef ... ;) and constants (#define), one a
  # line, blanks made single. A typedef ends at the line holding "} name;",
  # or is one line.
  awk '
    /^#define / { line = $0; gsub(/[ \t]+/, " ", line); print line; next }
    /^\/\* =+ \*\/$/ { body = 1 }
    !body { next }
    /^typedef / { decl = ""; on = 1 }
    on {
      decl = decl " " $0
      if ($0 ~ /^typedef .*;/ || $0 ~ /^}.*;/) {
        on = 0; gsub(/[ \t]+/, " ", decl); sub(/^ /, "", decl); print decl
      }
    }' "$header" >"$tmp/header_code"
  version=$(sed -n 's/^#define KZLIB_VERSION_STRING "\(.*\)"$/\1/p' "$header")
  [ -n "$version" ] || fault "no KZLIB_VERSION_STRING in $header"

  for page in "$@"; do
    stem=$(page_stem "$page")
    # The title line: .TH TITLE 3 date "libkzlib VERSION" ...
    grep -q "^\.TH [^ ]* [0-9] [0-9-]* \"libkzlib $version\" " "$page" ||
      fault "$stem(3): the title line does not carry \"libkzlib $version\""
    [ "$stem" = libkzlib ] && continue

    # Prototypes: the SYNOPSIS lines after the #include, up to "Link with",
    # joined into statements.
    section "$page" SYNOPSIS | awk '
      /^ *Link with/ { exit }
      /^ *#include/ || /^ *$/ { next }
      { stmt = stmt " " $0; if ($0 ~ /;[ ]*$/) { print stmt; stmt = "" } }
      END { if (stmt != "") print stmt }' |
      sed 's/[ 	][ 	]*/ /g; s/^ //; s/ *;.*$/;/; s/( /(/g; s/ )/)/g' >"$tmp/page_protos"
    [ -s "$tmp/page_protos" ] || fault "$stem(3): no prototype in SYNOPSIS"
    page_names "$page" | sort >"$tmp/names"
    : >"$tmp/proto_names"
    while IFS= read -r proto; do
      name=$(echo "$proto" | sed 's/(.*//; s/.*[ *]//')
      echo "$name" >>"$tmp/proto_names"
      declared=$(awk -F '\t' -v n="$name" '$1 == n { print $2 }' "$tmp/header")
      if [ -z "$declared" ]; then
        fault "$stem(3): $name is not declared in kzlib.h or kzlog.h"
      elif [ "$declared" != "$proto" ]; then
        fault "$stem(3): the SYNOPSIS says
    $proto
  the header declares
    $declared"
      fi
    done <"$tmp/page_protos"
    sort "$tmp/proto_names" -o "$tmp/proto_names"
    for name in $(comm -23 "$tmp/names" "$tmp/proto_names"); do
      fault "$stem(3): $name is on the NAME line but has no prototype in SYNOPSIS"
    done
    for name in $(comm -13 "$tmp/names" "$tmp/proto_names"); do
      fault "$stem(3): $name has a prototype in SYNOPSIS but is not on the NAME line"
    done

    # Records and constants shown anywhere on the page: the header's own.
    render "$page" | awk '
      /^ *#define / { line = $0; gsub(/[ \t]+/, " ", line); sub(/^ /, "", line); print line; next }
      /^ *typedef / { decl = ""; on = 1 }
      on {
        decl = decl " " $0
        if ($0 ~ /^ *typedef .*;/ || $0 ~ /^ *}.*;/) {
          on = 0; gsub(/[ \t]+/, " ", decl); sub(/^ /, "", decl); print decl
        }
      }' >"$tmp/page_code"
    while IFS= read -r code; do
      grep -qxF -- "$code" "$tmp/header_code" ||
        fault "$stem(3): this is not in kzlib.h as written: $code"
    done <"$tmp/page_code"
  done
  [ "$fail" -eq 0 ] &&
    echo "man: every SYNOPSIS prototype, record and constant is the header's ($# pages)"
  ;;

comments)
  header=$1
  kzlog_header=$2
  readme=$3
  shift 3
  index_pages "$@" >"$tmp/index"
  for page in "$@"; do
    [ "$(page_stem "$page")" = libkzlib ] && echo "libkzlib	$page" >>"$tmp/index"
  done
  # The header's comments: the conventions at the top, in paragraphs and
  # items (labelled libkzlib), and each comment after the first section
  # banner, labelled with the function declared next. Banners and the
  # comments at the end of a line of code (fields, constants) are not
  # contracts of their own: the records and constants are compared whole.
  awk '
    function flush_unit() {
      gsub(/[ \t]+/, " ", unit); sub(/^ /, "", unit); sub(/ $/, "", unit)
      if (unit != "" && unit !~ /:$/ && units++ > 0) print "libkzlib\t" unit
      unit = ""
    }
    /^\/\* =+ \*\/$/ { banner = !banner; seen_banner = 1; next }
    /^\/\*/ && !in_comment {
      in_comment = 1; text = ""; count++
    }
    in_comment {
      line = $0
      closing = (line ~ /\*\//)
      sub(/^\/\* ?/, "", line); sub(/ *\*\/.*$/, "", line); sub(/^ \* ?/, "", line); sub(/^ \*$/, "", line)
      if (count == 2) {
        # The conventions: a blank line or an item starts a new unit.
        if (line ~ /^ *$/ || line ~ /^ - /) flush_unit()
        sub(/^ - /, "", line)
        unit = unit " " line
        if (closing) flush_unit()
      } else {
        text = text " " line
      }
      if (closing) {
        in_comment = 0
        if (count > 2 && seen_banner && !banner) {
          gsub(/[ \t]+/, " ", text); sub(/^ /, "", text); sub(/ $/, "", text)
          waiting[++n] = text
        }
      }
      next
    }
    /^KZ_API / {
      name = $0; sub(/\(.*/, "", name); sub(/.*[ *]/, "", name)
      for (i = 1; i <= n; i++) print name "\t" waiting[i]
      n = 0
    }' "$header" >"$tmp/comments"
  [ -s "$tmp/comments" ] || fault "no comment found in $header"
  # The logger's header: its top comment is the contract of its four
  # functions, on their page (the first paragraph names the file).
  awk '
    /^\/\*/ { count++; on = (count == 2) }
    on {
      line = $0
      closing = (line ~ /\*\//)
      sub(/^\/\* ?/, "", line); sub(/ *\*\/.*$/, "", line); sub(/^ \* ?/, "", line); sub(/^ \*$/, "", line)
      if (line ~ /^ *$/) { if (text != "" && paragraphs++ > 0) print "kz_log_err\t" text; text = "" }
      else text = text (text == "" ? "" : " ") line
      if (closing) { if (text != "" && paragraphs++ > 0) print "kz_log_err\t" text; exit }
    }' "$kzlog_header" | sed 's/  */ /g' >"$tmp/kzlog_comments"
  [ -s "$tmp/kzlog_comments" ] || fault "no comment found in $kzlog_header"
  cat "$tmp/kzlog_comments" >>"$tmp/comments"
  while IFS='	' read -r name comment; do
    page=$(awk -F '\t' -v n="$name" '$1 == n { print $2; exit }' "$tmp/index")
    if [ -z "$page" ]; then
      fault "no page documents $name, whose comment in kzlib.h is: $comment"
      continue
    fi
    stem=$(page_stem "$page")
    [ -f "$tmp/flat_$stem" ] || render "$page" | flatten >"$tmp/flat_$stem"
    grep -qF -- "$comment" "$tmp/flat_$stem" ||
      fault "$stem(3) does not say, as the header does for $name:
    $comment"
  done <"$tmp/comments"

  # The README's behaviour notes, each in the NOTES of one family page.
  : >"$tmp/notes"
  for page in "$@"; do
    [ "$(page_stem "$page")" = libkzlib ] && continue
    section "$page" NOTES | flatten >>"$tmp/notes"
    echo >>"$tmp/notes"
  done
  awk '
    /^## / { on = ($0 == "## Behaviour notes"); next }
    !on { next }
    /^- / { if (note != "") print note; note = substr($0, 3); next }
    /^  / && note != "" { note = note " " $0; next }
    { if (note != "") print note; note = "" }
    END { if (note != "") print note }' "$readme" |
    sed 's/`//g; s/[ 	][ 	]*/ /g; s/ $//' >"$tmp/readme_notes"
  [ -s "$tmp/readme_notes" ] || fault "no behaviour note found in $readme"
  while IFS= read -r note; do
    grep -qF -- "$note" "$tmp/notes" ||
      fault "no family page's NOTES say, as the README does:
    $note"
  done <"$tmp/readme_notes"
  [ "$fail" -eq 0 ] &&
    echo "man: the pages say all $(wc -l <"$tmp/comments") comments of kzlib.h and all $(wc -l <"$tmp/readme_notes") behaviour notes of the README"
  ;;

pages)
  families=""
  : >"$tmp/unsafe"
  for page in "$@"; do
    stem=$(page_stem "$page")
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$tmp/out" 2>"$tmp/warnings"
    if [ -s "$tmp/warnings" ] || [ ! -s "$tmp/out" ]; then
      fault "$stem(3) renders with warnings (or not at all): $(cat "$tmp/warnings")"
    fi
    # Code blocks are not filled: their lines must fit a terminal of 80
    # columns themselves.
    LC_ALL=C MANWIDTH=80 man -E ascii -l "$page" 2>/dev/null |
      awk -v stem="$stem" 'length($0) > 80 { print "man: " stem "(3): wider than 80 columns: " $0 }' >"$tmp/wide"
    if [ -s "$tmp/wide" ]; then
      cat "$tmp/wide" >&2
      fail=1
    fi
    # lexgrog reads the NAME line as apropos will: one entry per name.
    if ! lexgrog "$page" >"$tmp/whatis" 2>&1; then
      fault "$stem(3): lexgrog cannot read the NAME line: $(cat "$tmp/whatis")"
    fi
    for name in $(page_names "$page"); do
      grep -qF -- "\"$name - " "$tmp/whatis" || fault "$stem(3): lexgrog finds no entry for $name"
    done

    expected="NAME SYNOPSIS DESCRIPTION RETURN VALUE ERRORS ATTRIBUTES NOTES EXAMPLES SEE ALSO"
    [ "$stem" = libkzlib ] && expected="NAME SYNOPSIS DESCRIPTION NOTES EXAMPLES SEE ALSO"
    # The sections a library page must have, in this order; others
    # (VERSIONS, FILES, ...) may come between them.
    sections=$(sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$page" | flatten)
    echo "$sections" | awk -v want="$expected" '
      {
        n = split(want, w, " "); i = 1
        # Two-word headings are matched word by word.
        m = split($0, s, " ")
        for (j = 1; j <= m && i <= n; j++) if (s[j] == w[i]) i++
        exit (i > n) ? 0 : 1
      }' || fault "$stem(3): sections are \"$sections\"; a library page has, in this order, $expected"
    [ "$stem" = libkzlib ] && continue
    families="$families $stem"
    page_names "$page" >"$tmp/names_$stem"

    section "$page" SYNOPSIS | flatten >"$tmp/synopsis"
    # The logger's page includes its own header and links its own package.
    lib=kzlib
    grep -qF '#include <kzlog.h>' "$tmp/synopsis" && lib=kzlog
    grep -qF "#include <$lib.h>" "$tmp/synopsis" || fault "$stem(3): SYNOPSIS has no #include <kzlib.h>"
    grep -qF "Link with pkg-config --cflags --libs $lib" "$tmp/synopsis" ||
      fault "$stem(3): SYNOPSIS does not say: Link with pkg-config --cflags --libs $lib"
    section "$page" "SEE ALSO" | grep -qF 'libkzlib(3)' || fault "$stem(3): SEE ALSO does not name libkzlib(3)"

    # ATTRIBUTES: each name in exactly one row of the table, every row with
    # a thread-safety value, and every MT-Unsafe with its reason. A row's
    # names come before its value; a value is one cell, or a text block
    # T{ ... T} over several lines.
    awk '
      function row(value,    i) {
        print "value " value
        for (i = 1; i <= n; i++) {
          print "name " names[i]
          if (value ~ /^MT-Unsafe/) print "unsafe " names[i]
        }
        n = 0
      }
      /^\.SH / { on = ($0 == ".SH ATTRIBUTES"); next }
      on && /^\.TS/ { table = 1; next }
      on && /^\.TE/ { table = 0; next }
      block && /^T\}/ { block = 0; row(value); next }
      block { value = value (value == "" ? "" : " ") $0; next }
      table && /^\.BR [A-Za-z0-9_]+ \(\)/ { names[++n] = $2; next }
      table && /Thread safety/ {
        value = $0; sub(/.*Thread safety\t/, "", value)
        if (value == "T{") { block = 1; value = ""; next }
        row(value)
      }' "$page" >"$tmp/attributes"
    for name in $(page_names "$page"); do
      count=$(grep -cx "name $name" "$tmp/attributes")
      [ "$count" -eq 1 ] || fault "$stem(3): $name is in $count rows of the ATTRIBUTES table (want 1)"
    done
    grep -q '^value ' "$tmp/attributes" || fault "$stem(3): no thread-safety value in ATTRIBUTES"
    while IFS= read -r value; do
      echo "$value" | grep -qE '^(MT-Safe|MT-Unsafe [a-z])' ||
        fault "$stem(3): not an attributes(7) value (MT-Unsafe with its reason): $value"
    done <<END
$(sed -n 's/^value //p' "$tmp/attributes")
END
    sed -n 's/^unsafe //p' "$tmp/attributes" >>"$tmp/unsafe"
  done

  # libkzlib(3) is the overview: it names every family page, and its
  # THREAD SAFETY section lists exactly the functions that are not MT-Safe.
  sort -u "$tmp/unsafe" -o "$tmp/unsafe"
  for page in "$@"; do
    [ "$(page_stem "$page")" = libkzlib ] || continue
    render "$page" | flatten >"$tmp/overview"
    for stem in $families; do
      grep -qF -- "$stem(3)" "$tmp/overview" || fault "libkzlib(3) does not name $stem(3)"
    done
    section "$page" "THREAD SAFETY" | tr -c 'A-Za-z0-9_' '\n' | sort -u >"$tmp/listed"
    for name in $(comm -23 "$tmp/unsafe" "$tmp/listed"); do
      fault "libkzlib(3): THREAD SAFETY does not list $name, which is not MT-Safe"
    done
    for name in $(cat "$tmp"/names_* 2>/dev/null | sort -u | comm -12 - "$tmp/listed" | comm -23 - "$tmp/unsafe"); do
      fault "libkzlib(3): THREAD SAFETY lists $name, which its page calls MT-Safe"
    done
  done

  # libkzlib(3) is the overview: it names every family page.
  for page in "$@"; do
    [ "$(page_stem "$page")" = libkzlib ] || continue
    render "$page" | flatten >"$tmp/overview"
    for stem in $families; do
      grep -qF -- "$stem(3)" "$tmp/overview" || fault "libkzlib(3) does not name $stem(3)"
    done
  done
  [ "$fail" -eq 0 ] && echo "man: $# pages render cleanly, with NAME lines lexgrog reads and the sections of a library page"
  ;;
*)
  echo "$0: unknown mode $mode" >&2
  exit 2
  ;;
esac
exit "$fail"
