#!/bin/bash
# SPDX-License-Identifier: MIT
# tonbrix-extract against IMAP servers that misbehave (imap_hostile_server.py, on 127.0.0.1):
# a server gone or hanging up, answers nested deep enough to exhaust a recursive parser
# (also unasked, before the certificate is seen), many folders, control characters in its
# words, a certificate not made for a server, an address that would smuggle a command in,
# and a greeting that never ends; and servers with mail of their own, whose MIDI files are
# counted: a message at the highest UID, folders refused, messages gone in the middle of a
# run. Every case ends in a clear error (or none), never in a signal.
# Usage: imap_hostile_runs.sh TONBRIX_EXTRACT
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server=
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A CA of the test's own, a certificate for a server at localhost, and one for clients only.
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=hostile-test-ca \
  -keyout ca.key -out ca.pem 2>/dev/null
for cert in server client; do
  purpose=serverAuth
  [ $cert = client ] && purpose=clientAuth
  openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout $cert.key -out $cert.csr \
    2>/dev/null
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=%s\n' $purpose >$cert.ext
  openssl x509 -req -in $cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile $cert.ext -out $cert.pem 2>/dev/null
done

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# name | scheme | server mode ("-": none) | certificate | options | status | in the error |
# MIDI files written ("": not counted)
cases=(
  "nothing listening|imaps|-|server||1|cannot connect|"
  "a server that hangs up after its greeting|imap|bye-after-greeting|server||1||"
  "an answer nested 100,000 deep before TLS|imap|nested-before-tls|server||1||"
  "a structure nested 20,000 deep|imaps|nested-structure|server||1||"
  "control characters in a refusal|imaps|escape-in-refusal|server||1|refused|"
  "a certificate for clients only|imaps|normal|client||1|certificate|"
  "12,000 folders without messages|imaps|many-empty-folders|server|-r|0||"
  "a greeting that never ends|imap|endless-greeting|server||1|cannot connect|"
  "a greeting that never ends, over TLS|imaps|endless-greeting|server||1|cannot connect|"
  "a message at the highest UID beside one passed over|imaps|highest-uid|server|-j 2 --since 2020-01-01|0||1"
  "a message expunged by another client in the middle of a run|imaps|expunged-in-run|server|-j 2|1|fetching UID 2: Some of the requested|2"
  "-r: INBOX refused, the other folder's last runs still being fetched|imaps|refused-inbox-slow-runs|server|-r -j 2|1|cannot open the folder INBOX|4"
  "a connection lost twice beside one that serves: only its run of 100 fails|imaps|second-connection-lost|server|-j 2|1|was lost while|500"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name scheme mode cert options want text files <<<"$entry"
  rm -rf "$work/out"
  port=$(free_port)
  server=
  if [ "$mode" != - ]; then
    plain=
    [ "$scheme" = imap ] && plain=plain
    # The last case's file goes first: the new server's shell may empty it only after the
    # wait below has read "listening" there.
    rm -f "$work/ready"
    python3 "$here/imap_hostile_server.py" "$port" "$mode" "$work" "$cert" $plain >"$work/ready" &
    server=$!
    for _ in $(seq 100); do grep -q listening "$work/ready" 2>/dev/null && break; sleep 0.1; done
  fi
  status=0
  # shellcheck disable=SC2086 # options as words
  timeout 120 "$bin" -q -o "$work/out" --cacert "$work/ca.pem" --password-command 'echo s3cret' \
    $options "$scheme://tester@localhost:$port/INBOX" >"$work/stdout" 2>"$work/stderr" ||
    status=$?
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  [ "$status" -eq "$want" ] || fail "$name: exit $status, want $want: $(cat -v "$work/stderr")"
  [ -z "$text" ] || grep -qF -- "$text" "$work/stderr" || fail "$name: '$text' not in: $(cat -v "$work/stderr")"
  if [ -n "$files" ]; then
    written=$(find "$work/out" -name '*.mid' 2>/dev/null | wc -l)
    [ "$written" -eq "$files" ] || fail "$name: $written MIDI files written, want $files: $(cat -v "$work/stderr")"
  fi
  # The client stops reading what no answer can be: the server never sends all of it.
  if [ -e "$work/$mode.log" ] && grep -q "SENT ALL" "$work/$mode.log"; then
    fail "$name: the client read all the server sent"
  fi
  if LC_ALL=C grep -q $'[\x01-\x08\x0b-\x1f\x7f]' "$work/stderr"; then
    fail "$name: control characters on standard error: $(cat -v "$work/stderr")"
  fi
done

# A line break in the user name would end LOGIN and start a command of its own.
port=$(free_port)
rm -f "$work/ready"
python3 "$here/imap_hostile_server.py" "$port" normal "$work" server >"$work/ready" &
server=$!
for _ in $(seq 100); do grep -q listening "$work/ready" 2>/dev/null && break; sleep 0.1; done
status=0
"$bin" -q -o "$work/out" --cacert "$work/ca.pem" --password-command 'echo s3cret' \
  "imaps://a%0D%0AX9%20DELETE%20INBOX@localhost:$port/INBOX" >/dev/null 2>"$work/stderr" ||
  status=$?
[ "$status" -ne 0 ] && [ "$status" -lt 128 ] || fail "a line break in the user name: exit $status"
grep -q "control character" "$work/stderr" || fail "a line break in the user name: $(cat -v "$work/stderr")"
! grep -q DELETE "$work/normal.log" 2>/dev/null || fail "a line break in the user name: a command was sent"
# No thread to be had for fetching (a limit on processes; root is not held to one, so the run
# is another user's): the run fails with a message that says so, naming the account.
kill "$server" 2>/dev/null || true
port=$(free_port)
rm -f "$work/ready"
python3 "$here/imap_hostile_server.py" "$port" highest-uid "$work" server >"$work/ready" &
server=$!
for _ in $(seq 100); do grep -q listening "$work/ready" 2>/dev/null && break; sleep 0.1; done
home=$work/nobody
mkdir -p "$home/out"
# No command can be run either: the password comes from ~/.netrc.
printf 'machine localhost login tester password s3cret\n' >"$home/.netrc"
chmod 600 "$home/.netrc"
cp "$bin" "$work/ca.pem" "$home/"
chown -R nobody "$home"
chmod 755 "$work"
status=0
# Under the sanitizers, the leak check at the end needs a thread of its own: not here.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
  HOME=$home setpriv --reuid nobody --regid nogroup --clear-groups prlimit --nproc=1 \
    "$home/$(basename "$bin")" -o "$home/out" --cacert "$home/ca.pem" \
      "imaps://tester@localhost:$port/INBOX" >/dev/null 2>"$work/stderr" || status=$?
kill "$server" 2>/dev/null || true
[ "$status" -eq 1 ] || fail "no thread for fetching: exit $status: $(cat -v "$work/stderr")"
grep -qF "localhost:$port/INBOX: cannot start a thread" "$work/stderr" ||
  fail "no thread for fetching: $(cat -v "$work/stderr")"
echo "all passed"
