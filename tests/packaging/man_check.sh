#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks a manual page: it formats without a single groff warning and has the sections a
# page needs. Given the program too, the page's OPTIONS and EXIT STATUS must name exactly
# the options and statuses that the program's --help names, and its first SYNOPSIS line
# must be the usage line of --help. A Japanese page (one whose first heading is 名前) is
# checked by its Japanese headings.
# Usage: man_check.sh PAGE [PROGRAM]
set -eu
page=$1
program=${2-}
here=$(dirname "$0")
. "$here/help_options.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $page: $*" >&2; exit 1; }
export LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=200

# Every groff warning (-ww), as text and as the typesetter sees it.
man --warnings=w -E UTF-8 -l "$page" >"$work/page.txt" 2>"$work/warnings" || fail "man failed"
man --warnings=w -E UTF-8 -l -Tutf8 -Z "$page" >/dev/null 2>>"$work/warnings" ||
  fail "man -Z failed"
if [ -s "$work/warnings" ]; then
  cat "$work/warnings" >&2
  fail "groff warnings"
fi

# A section's heading in the page's language.
japanese=no
grep -qx '名前' "$work/page.txt" && japanese=yes
heading() {
  [ $japanese = yes ] || { echo "$1"; return; }
  case $1 in
    NAME) echo 名前 ;;
    SYNOPSIS) echo 書式 ;;
    DESCRIPTION) echo 説明 ;;
    OPTIONS) echo オプション ;;
    "EXIT STATUS") echo 終了ステータス ;;
    EXAMPLES) echo 例 ;;
    "SEE ALSO") echo 関連項目 ;;
  esac
}
# The text of one section: the lines after its heading up to the next heading.
section() { awk -v name="$(heading "$1")" '/^[^ ]/ { on = ($0 == name); next } on' "$work/page.txt"; }

required="NAME SYNOPSIS DESCRIPTION EXIT_STATUS SEE_ALSO"
[ -z "$program" ] || required="$required OPTIONS EXAMPLES"
for name in $required; do
  name=$(echo "$name" | tr _ ' ')
  grep -qx "$(heading "$name")" "$work/page.txt" || fail "no $(heading "$name") section"
  [ -n "$(section "$name" | tr -d ' \n')" ] || fail "empty $(heading "$name") section"
done
[ -n "$program" ] || { echo "$page: formats cleanly"; exit 0; }

# Option entries are the section's lines at the first indent that start with "-".
section OPTIONS | sed -n 's/^ \{7\}\(-.*\)$/\1/p' | tr ', |=[]' '\n\n\n\n\n\n' |
  grep -E '^--?[A-Za-z0-9]' | sort -u >"$work/page-options"
help_options "$program" >"$work/help-options"
[ -s "$work/help-options" ] || fail "$program --help lists no option"
if ! diff -u "$work/help-options" "$work/page-options" >"$work/diff"; then
  sed -n '3,$p' "$work/diff" | grep '^[-+]-' |
    sed 's/^-/only in --help: /; s/^+/only in the page: /' >&2
  fail "OPTIONS differs from $program --help"
fi

usage=$("$program" --help | sed -n 's/^Usage: *//p' | head -n 1)
synopsis=$(section SYNOPSIS | sed -n 's/^ *//; /./{p;q}')
[ -n "$usage" ] || fail "$program --help has no usage line"
[ "$usage" = "$synopsis" ] || fail "SYNOPSIS '$synopsis' differs from the usage '$usage'"

section "EXIT STATUS" | sed -n 's/^ \{7\}\([0-9][0-9]*\) *$/\1/p' | sort -u >"$work/page-statuses"
help_exit_statuses "$program" >"$work/help-statuses"
[ -s "$work/help-statuses" ] || fail "$program --help names no exit status"
diff -u "$work/help-statuses" "$work/page-statuses" >&2 ||
  fail "EXIT STATUS differs from $program --help"

echo "$page: formats cleanly; usage, $(wc -l <"$work/help-options") options and" \
  "$(wc -l <"$work/help-statuses") exit statuses agree with --help"
