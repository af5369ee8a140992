#!/bin/bash
# SPDX-License-Identifier: MIT
# Output safety of the real binary under the unlucky cases a script meets: standard output
# closed or full, a run killed while it writes, and two runs writing into one folder at once.
# Usage: safety_runs.sh TONBRIX_EXTRACT DATA_DIR
set -eu
bin=$1
data=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The list of written files is the result a script reads: losing it is an error.
for target in /dev/full closed; do
  rm -rf "$work/o"
  status=0
  if [ "$target" = closed ]; then
    "$bin" -o "$work/o" "$data/tune.eml" >&- 2>"$work/err" || status=$?
  else
    "$bin" -o "$work/o" "$data/tune.eml" >"$target" 2>"$work/err" || status=$?
  fi
  [ "$status" -eq 1 ] || fail "standard output $target: exit $status"
  if [ "$target" = closed ]; then reason="Bad file descriptor"; else reason="No space left on device"; fi
  grep -q "^tonbrix-extract: standard output: $reason\$" "$work/err" || fail "$target: $(cat "$work/err")"
  cmp -s "$work/o/tune.mid" "$data/tune.mid" || fail "$target: the file itself was not written"
  [ "$(ls "$work/o")" = tune.mid ] || fail "$target: the listing went into the folder"
done

# A mail that cannot be read to its end is an error, and nothing of it is written.
for input in closed /proc/self/mem; do
  rm -rf "$work/r"
  status=0
  if [ "$input" = closed ]; then
    "$bin" -o "$work/r" - <&- >"$work/out" 2>"$work/err" || status=$?
  else
    "$bin" -o "$work/r" "$input" >"$work/out" 2>"$work/err" || status=$?
  fi
  [ "$status" -eq 1 ] || fail "$input: exit $status"
  grep -q ": cannot read: " "$work/err" || fail "$input: $(cat "$work/err")"
  [ -z "$(ls -A "$work/r" 2>/dev/null)" ] || fail "$input: something was written"
done
# A device is no mail: it is refused at once instead of being read until memory runs out.
for input in /dev/zero "-"; do
  status=0
  timeout 20 "$bin" -o "$work/d" "$input" </dev/zero >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] || fail "device $input: exit $status"
  grep -q "a device or a socket, not a mail" "$work/err" || fail "device $input: $(cat "$work/err")"
done

# An mbox through a pipe given by name is still an mbox: every message is read.
{
  for i in 1 2 3; do
    printf 'From someone@example.org Sat Dec 12 10:00:00 2026\n'
    sed "s/tune\.mid/p$i.mid/g" "$data/tune.eml"
    printf '\n'
  done
} >"$work/three.mbox"
out=$("$bin" -o "$work/p" <(cat "$work/three.mbox"))
[ "$(echo "$out" | wc -l)" -eq 3 ] || fail "mbox through a pipe: $out"

# The file that standard output leads to is never replaced, whatever -f says.
mkdir "$work/so"
sed 's/tune\.mid/list.txt/g' "$data/tune.eml" >"$work/list.eml"
: >"$work/so/list.txt"
"$bin" -f -o "$work/so" "$work/list.eml" >"$work/so/list.txt"
[ "$(cat "$work/so/list.txt")" = "$work/so/list-2.txt" ] || fail "standard output's file: $(head -c 100 "$work/so/list.txt")"

# A pipe whose reading end does not block gives EAGAIN until the writer catches up: every
# byte still arrives.
python3 - "$bin" "$data/tune.eml" "$work/nb" <<'PY' || fail "non-blocking pipe"
import fcntl, os, subprocess, sys, time
binary, mail, out = sys.argv[1:]
head, tail = open(mail, "rb").read().split(b"Here it is.")
payload = head + b"Here it is.\r\n" + b"x" * 300000 + tail
r, w = os.pipe()
fcntl.fcntl(r, fcntl.F_SETFL, fcntl.fcntl(r, fcntl.F_GETFL) | os.O_NONBLOCK)
run = subprocess.Popen([binary, "-o", out, "-"], stdin=r, stdout=subprocess.PIPE)
os.close(r)
for at in range(0, len(payload), 8192):
    os.write(w, payload[at:at + 8192])
    time.sleep(0.0005)
os.close(w)
printed, _ = run.communicate()
sys.exit(0 if run.returncode == 0 and printed == (out + "/tune.mid\n").encode() else 1)
PY
cmp -s "$work/nb/tune.mid" "$data/tune.mid" || fail "non-blocking pipe: bytes differ"

# A mail of parts first..last that all declare the same name; part i holds "<tag>-<i>".
many_parts() {
  local tag=$1 first=$2 last=$3 i
  printf 'Subject: many\r\nContent-Type: multipart/mixed; boundary="----=_P"\r\n\r\n'
  for ((i = first; i <= last; i++)); do
    printf -- '------=_P\r\nContent-Type: audio/mid; name="song.mid"\r\n%s\r\n\r\n%s\r\n\r\n' \
      'Content-Transfer-Encoding: base64' \
      "$(printf '%s-%d' "$tag" "$i" | base64 -w0)"
  done
}
many_parts a 1 150 >"$work/a1.eml"
many_parts a 151 300 >"$work/a2.eml"
many_parts b 1 300 >"$work/b.eml"
expected=$( (for i in $(seq 300); do echo "a-$i"; echo "b-$i"; done) | sort)
# Two runs that overlap for certain: the first writes half its parts, then waits for the
# rest on standard input while the second run writes all of its own.
for force in "" -f; do
  rm -rf "$work/both" "$work/fifo"
  mkdir "$work/both"
  printf old >"$work/both/song.mid"
  mkfifo "$work/fifo"
  exec 4<>"$work/fifo"
  "$bin" $force -j 1 -o "$work/both" "$work/a1.eml" - <"$work/fifo" >"$work/a.out" 4>&- &
  first=$!
  for _ in $(seq 200); do
    [ "$(wc -l <"$work/a.out")" -ge 150 ] && break
    sleep 0.05
  done
  [ "$(wc -l <"$work/a.out")" -eq 150 ] || fail "the first run did not stop half-way"
  "$bin" $force -o "$work/both" "$work/b.eml" >"$work/b.out" 4>&- || fail "second run ${force:-plain}"
  cat "$work/a2.eml" >&4
  exec 4>&-
  wait "$first" || fail "first run ${force:-plain}"
  got=$(for file in "$work/both"/song-*.mid "$work/both/song.mid"; do cat "$file"; echo; done |
    grep -v '^old$' | sort)
  [ "$got" = "$expected" ] || fail "two runs ${force:-plain}: $(echo "$got" | wc -l) parts of 600 kept"
  [ "$(sort -u "$work/a.out" "$work/b.out" | wc -l)" -eq 600 ] || fail "printed paths overlap"
  if [ -z "$force" ]; then
    [ "$(cat "$work/both/song.mid")" = old ] || fail "plain runs replaced the older file"
  fi
done

# Killed while writing: the older file is whole, or replaced by the whole new one; no part is
# left under a final name.
head -c 30000000 /dev/urandom >"$work/payload"
{
  printf 'Content-Type: multipart/mixed; boundary="----=_P"\r\n\r\n'
  printf -- '------=_P\r\nContent-Type: audio/mid; name="song.mid"\r\n'
  printf 'Content-Transfer-Encoding: base64\r\n\r\n'
  base64 -w76 "$work/payload" | sed 's/$/\r/'
} >"$work/big.eml"
for delay in 0.01 0.05 0.1 0.2 0.4; do
  rm -rf "$work/k"
  mkdir "$work/k"
  printf old >"$work/k/song.mid"
  printf old >"$work/old"
  "$bin" -f -o "$work/k" "$work/big.eml" >/dev/null &
  run=$!
  sleep "$delay"
  kill -KILL "$run" 2>/dev/null || true
  wait "$run" 2>/dev/null || true
  if ! cmp -s "$work/k/song.mid" "$work/old"; then
    cmp -s "$work/k/song.mid" "$work/payload" || fail "killed after $delay s: song.mid is partial"
  fi
  [ "$(ls -A "$work/k")" = song.mid ] || fail "killed after $delay s: left $(ls -A "$work/k")"
done
echo "safety runs: all passed"
