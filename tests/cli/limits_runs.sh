#!/bin/bash
# SPDX-License-Identifier: MIT
# The real binary against the limits of the system: few open files, memory running out on an
# endless standard input, an mbox cut short while it is read. Not under the sanitizers,
# whose own memory and descriptors these limits would starve.
# Usage: limits_runs.sh TONBRIX_EXTRACT
set -eu
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A mail of n parts, part i named <tag>-<i>.mid and holding "<tag>-<i>".
mail_of() {
  local tag=$1 n=$2 i
  printf 'Content-Type: multipart/mixed; boundary="b"\r\n\r\n'
  for ((i = 1; i <= n; i++)); do
    printf -- '--b\r\nContent-Type: audio/midi; name="%s-%d.mid"\r\n' "$tag" "$i"
    printf 'Content-Transfer-Encoding: base64\r\n\r\n%s\r\n' "$(printf '%s-%d' "$tag" "$i" | base64 -w0)"
  done
  printf -- '--b--\r\n'
}
mkdir "$work/mails"
for m in $(seq 40); do mail_of "m$m" 40 >"$work/mails/m$m.eml"; done

# Parts waiting to be committed hold new files open: many threads must still fit in few
# open files, and give what one thread gives.
status=0
(ulimit -n 256; "$bin" -q -j 16 -o "$work/few" "$work"/mails/*.eml >"$work/out" 2>"$work/err") ||
  status=$?
[ "$status" -eq 0 ] || fail "-j 16 in 256 open files: exit $status: $(head -3 "$work/err")"
[ "$(ls "$work/few" | wc -l)" -eq 1600 ] || fail "-j 16 in 256 open files: $(ls "$work/few" | wc -l) of 1600"

# Under a low limit every part is still written, however many a mail holds; below what a
# run needs at all, it says so once instead of failing part after part.
for n in 10 12 16 24; do
  status=0
  (ulimit -n "$n"; "$bin" -q -o "$work/low$n" "$work/mails/m1.eml" "$work/mails/m2.eml" \
    >"$work/out" 2>"$work/err") || status=$?
  [ "$status" -eq 0 ] || fail "in $n open files: exit $status: $(head -3 "$work/err")"
  [ "$(ls "$work/low$n" | wc -l)" -eq 80 ] || fail "in $n open files: $(ls "$work/low$n" | wc -l) of 80"
done
status=0
(ulimit -n 9; "$bin" -o "$work/low9" "$work/mails/m1.eml" >"$work/out" 2>"$work/err") || status=$?
[ "$status" -eq 1 ] || fail "in 9 open files: exit $status"
grep -qx "tonbrix-extract: the limit of open files (ulimit -n) is 9; a run needs at least 10" \
  "$work/err" || fail "in 9 open files: $(cat "$work/err")"
[ ! -e "$work/low9" ] || fail "in 9 open files: the folder was made"

# Names that lead into a folder each keep only a few of them open: in few open files every
# part is still written.
status=0
(ulimit -n 24; "$bin" -q -o "$work/tree" --name '{stem}/{name}' "$work"/mails/*.eml \
  >"$work/out" 2>"$work/err") || status=$?
[ "$status" -eq 0 ] || fail "a folder per part in 24 open files: exit $status: $(head -3 "$work/err")"
[ "$(find "$work/tree" -type f | wc -l)" -eq 1600 ] ||
  fail "a folder per part in 24 open files: $(find "$work/tree" -type f | wc -l) of 1600"

# A large mail is decoded beside its reading, which holds files of its own: in few open
# files every part is still written (the decoding beside is left out when files are short).
{
  printf 'Content-Type: multipart/mixed; boundary="b"\r\n\r\n'
  for i in 1 2; do
    printf -- '--b\r\nContent-Type: application/octet-stream\r\n'
    printf 'Content-Transfer-Encoding: base64\r\n\r\n'
    head -c 4500000 /dev/urandom | base64 -w 76 | sed 's/$/\r/'
  done
  mail_of big 20 | tail -n +3
} >"$work/big.eml"
status=0
(ulimit -n 26; "$bin" -q -j 1 -o "$work/big" "$work/big.eml" >"$work/out" 2>"$work/err") ||
  status=$?
[ "$status" -eq 0 ] || fail "a large mail in 26 open files: exit $status: $(head -3 "$work/err")"
[ "$(ls "$work/big" | wc -l)" -eq 20 ] || fail "a large mail in 26 open files: $(ls "$work/big" | wc -l) of 20"

# Memory runs out on an endless standard input after two mails: the run reports it and
# ends, with the two mails' parts written, instead of hanging.
status=0
(ulimit -v 1500000; cat /dev/zero | timeout 60 "$bin" -j 2 -o "$work/oom" \
  "$work/mails/m1.eml" "$work/mails/m2.eml" - >"$work/out" 2>"$work/err") || status=$?
[ "$status" -eq 1 ] || fail "out of memory: exit $status"
grep -q "^tonbrix-extract: -: out of memory" "$work/err" || fail "out of memory: $(cat "$work/err")"
[ "$(wc -l <"$work/out")" -eq 80 ] || fail "out of memory: $(wc -l <"$work/out") of 80 paths"

# An mbox cut short while it is read (as a mail program's expunge does) is a read error
# where the cut is met, never a quiet early end, and never kills the run.
{
  for i in $(seq 150); do
    printf 'From someone@example.org Sat Dec 12 10:00:00 2026\n'
    mail_of "x$i" 30
    printf '\n'
  done
} >"$work/box"
for delay in 0.01 0.05 0.1; do
  cp "$work/box" "$work/cut"
  rm -rf "$work/c"
  "$bin" -q -j 2 -o "$work/c" "$work/cut" >/dev/null 2>"$work/err" &
  run=$!
  sleep "$delay"
  truncate -s 100000 "$work/cut"
  status=0
  wait "$run" || status=$?
  # Done before the cut came, or told of it.
  if [ "$(ls "$work/c" 2>/dev/null | wc -l)" -ne 4500 ]; then
    [ "$status" -eq 1 ] || fail "mbox cut after $delay s: exit $status"
    grep -q "Input/output error" "$work/err" || fail "mbox cut after $delay s: $(cat "$work/err")"
  fi
done
# Millions of header fields and of empty parts, in little memory: the reading stops at its
# limits with an error naming them (a MIDI file follows), never an abort for want of memory.
for shape in fields parts; do
  {
    printf 'Content-Type: multipart/mixed; boundary="b"\r\n\r\n'
    if [ "$shape" = fields ]; then
      printf -- '--b\r\nContent-Type: text/plain\r\n'
      head -c 8388608 /dev/zero | tr '\0' '\n' | sed 's/^/a:\r/'
      printf '\r\ntext\r\n'
    else
      head -c 4194304 /dev/zero | tr '\0' '\n' | sed 's/^/--b\r\n\r/' | head -n 1000000
    fi
    mail_of "$shape" 1 | tail -n +3
  } >"$work/$shape.eml"
  status=0
  (ulimit -v 400000; timeout 60 "$bin" -o "$work/$shape" "$work/$shape.eml" >"$work/out" 2>"$work/err") ||
    status=$?
  [ "$status" -eq 1 ] || fail "$shape past the limits: exit $status: $(head -3 "$work/err")"
  grep -q "not read past .* $( [ "$shape" = fields ] && echo "header fields" || echo parts): what was left may hold a MIDI file" \
    "$work/err" || fail "$shape past the limits: $(cat "$work/err")"
done
echo "limits runs: all passed"
