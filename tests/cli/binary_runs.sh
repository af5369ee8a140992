#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the real tonbrix-extract binary as a script would: usage error, the sample mail,
# the same mail twice, a name collision and a hostile name. Usage: binary_runs.sh TONBRIX_EXTRACT DATA_DIR
set -eu
bin=$1
data=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

status=0
"$bin" >/dev/null 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "no MAIL: exit $status, want 2"
grep -q "^tonbrix-extract: " "$work/err" || fail "usage error not explained"

out=$("$bin" -o "$work/out" "$data/tune.eml")
[ "$out" = "$work/out/tune.mid" ] || fail "printed '$out'"
cmp "$work/out/tune.mid" "$data/tune.mid" || fail "decoded bytes differ"

# The same mail again: its file is there already, with the same bytes; nothing new.
out=$("$bin" -o "$work/out" "$data/tune.eml" 2>"$work/err")
[ -z "$out" ] && [ ! -e "$work/out/tune-2.mid" ] || fail "second run gave '$out'"
grep -q "tune.mid: already there" "$work/err" || fail "second run did not say the file is there"
tail -n 1 "$work/err" | grep -qx "tonbrix-extract: 1 message read, 0 MIDI files written, 1 already there, 0 skipped, 0 failed" ||
  fail "summary: $(tail -n 1 "$work/err")"

# Another file under the name: a collision.
mkdir "$work/other"
printf 'not the tune' >"$work/other/tune.mid"
out=$("$bin" -o "$work/other" "$data/tune.eml" 2>/dev/null)
[ "$out" = "$work/other/tune-2.mid" ] || fail "collision gave '$out'"
cmp "$work/other/tune-2.mid" "$data/tune.mid" || fail "decoded bytes differ after a collision"
[ "$(cat "$work/other/tune.mid")" = "not the tune" ] || fail "first file changed"

mkdir "$work/deep" "$work/deep/out"
out=$(cd "$work/deep" && "$bin" -o out "$data/hostile-name.eml")
[ "$out" = "out/x.mid" ] || fail "hostile name gave '$out'"
[ ! -e "$work/x.mid" ] && [ ! -e "$work/deep/x.mid" ] || fail "wrote outside the folder"
echo "tonbrix-extract binary: all runs passed"
