#!/bin/sh
# SPDX-License-Identifier: MIT
# Failures that root would bypass, run as an unprivileged user: an output folder without
# write permission, a read-only file in the way (with and without -f, in a folder with the
# sticky bit), an unreadable mail. Each must give a clear
# message and leave what is on disk as it was.
# Usage: unprivileged_runs.sh TONBRIX_EXTRACT DATA_DIR
set -eu
bin=$1
data=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
as_user=""
if [ "$(id -u)" -eq 0 ]; then
  as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups"
fi
# The build may lie in a folder the other user cannot enter: run a copy from here.
cp "$bin" "$work/tonbrix-extract"
chmod 755 "$work/tonbrix-extract"
bin=$work/tonbrix-extract
cp "$data/tune.eml" "$work/tune.eml"
chmod 644 "$work/tune.eml"

mkdir "$work/locked"
chmod 555 "$work/locked"
status=0
$as_user "$bin" -o "$work/locked" "$work/tune.eml" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "read-only folder: exit $status"
# Said once, before anything is read.
grep -q "locked: cannot write into the output folder: Permission denied" "$work/err" ||
  fail "read-only folder: $(cat "$work/err")"
[ "$(grep -c "Permission denied" "$work/err")" -eq 1 ] || fail "read-only folder: said more than once"
[ -z "$(ls "$work/locked")" ] || fail "read-only folder: something was written"

mkdir "$work/open"
chmod 777 "$work/open"
printf keep >"$work/open/tune.mid"
chmod 444 "$work/open/tune.mid"
out=$($as_user "$bin" -o "$work/open" "$work/tune.eml")
[ "$out" = "$work/open/tune-2.mid" ] || fail "read-only file without -f gave '$out'"
[ "$(cat "$work/open/tune.mid")" = keep ] || fail "read-only file was changed"
rm "$work/open/tune-2.mid"
# -f replaces as "cp -f" does: the folder's permission decides, the file's own does not.
listed=$($as_user "$bin" -l -f -o "$work/open" "$work/tune.eml" | cut -f4)
[ "$listed" = tune.mid ] || fail "read-only file with -f listed as '$listed'"
out=$($as_user "$bin" -f -o "$work/open" "$work/tune.eml") || fail "read-only file with -f failed"
[ "$out" = "$work/open/tune.mid" ] || fail "read-only file with -f gave '$out'"
cmp -s "$work/open/tune.mid" "$data/tune.mid" || fail "read-only file with -f: not replaced"

# In a folder with the sticky bit another user's file keeps its name; the part is not lost
# but goes under the next free name, and the listing says so beforehand.
mkdir "$work/sticky"
chmod 1777 "$work/sticky"
printf keep >"$work/sticky/tune.mid"
listed=$($as_user "$bin" -l -f -o "$work/sticky" "$work/tune.eml" | cut -f4)
[ "$listed" = tune-2.mid ] || fail "sticky folder with -f listed as '$listed'"
out=$($as_user "$bin" -f -o "$work/sticky" "$work/tune.eml") || fail "sticky folder with -f failed"
[ "$out" = "$work/sticky/tune-2.mid" ] || fail "sticky folder with -f gave '$out'"
[ "$(cat "$work/sticky/tune.mid")" = keep ] || fail "sticky folder: another's file was changed"

chmod 000 "$work/tune.eml"
status=0
$as_user "$bin" -o "$work/open" "$work/tune.eml" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "unreadable mail: exit $status"
grep -q ": cannot open: Permission denied" "$work/err" || fail "unreadable mail: $(cat "$work/err")"
echo "unprivileged runs: all passed"
