#!/bin/bash
# SPDX-License-Identifier: MIT
# IMAP accounts read by the real binary from a real Dovecot, started here on 127.0.0.1 with a
# configuration, base and log folders of its own, a passwd-file user and a certificate from a
# CA made here; its INBOX holds the real-mail fixtures and large mail with no MIDI file.
# Usage: imap_runs.sh TONBRIX_EXTRACT DATA_DIR
set -eu
bin=$1
data=$2
work=$(mktemp -d)
conf=$work/dovecot.conf
cleanup() {
  [ -f "$work/run/master.pid" ] && dovecot -c "$conf" stop 2>/dev/null || true
  rm -rf "$work"
}
[ -n "${KEEP:-}" ] || trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/dovecot.log" ] && tail -n 20 "$work/dovecot.log" >&2
  exit 1
}
command -v dovecot >/dev/null || fail "dovecot is not installed (scripts/setup installs dovecot-imapd)"

# Dovecot drops to an unprivileged user for its login and mail processes; the tree they read
# must be open to it.
chmod 755 "$work"
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
imaps_port=$(free_port)
imap_port=$(free_port)
while [ "$imap_port" = "$imaps_port" ]; do imap_port=$(free_port); done

# A CA of the test's own, the server's certificate from it (for 127.0.0.1 only), and a CA
# the server's certificate does not come from.
ssl() { openssl "$@" >/dev/null 2>&1 || fail "openssl $1"; }
ssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tonbrix test CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem"
ssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Another CA" \
  -keyout "$work/other-ca.key" -out "$work/other-ca.pem"
ssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/server.key" \
  -out "$work/server.csr"
printf 'subjectAltName = IP:127.0.0.1\n' >"$work/san.ext"
ssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/san.ext" -out "$work/server.pem"

# The mail: every real-mail fixture, and large mail with no MIDI file (one with a small MIDI
# file beside a large PDF, one with a large picture alone).
maildir=$work/mail/tester
local=$work/local
mkdir -p "$maildir/cur" "$maildir/new" "$maildir/tmp" "$local/cur" "$local/new" "$local/tmp"
n=0
for mail in "$data"/mailers/*.eml "$data"/encodings/*.eml "$data"/archives/*.eml; do
  n=$((n + 1))
  cp "$mail" "$maildir/cur/$((1000000 + n)).M1P1.test:2,"
done
python3 - "$maildir/cur" "$data/tune.mid" <<'PY'
import base64, os, sys
folder, tune = sys.argv[1], open(sys.argv[2], "rb").read()
def b64(data):
    text = base64.b64encode(data).decode()
    return "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76))
def mail(number, parts):
    body = ["From: a@example.org\r\nTo: b@example.org\r\nSubject: large %d\r\n"
            "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
            "Content-Type: text/plain\r\n\r\nHere it is.\r\n" % number]
    for kind, name, data in parts:
        body.append("--b\r\nContent-Type: %s\r\nContent-Disposition: attachment; "
                    "filename=\"%s\"\r\nContent-Transfer-Encoding: base64\r\n\r\n%s\r\n"
                    % (kind, name, b64(data)))
    body.append("--b--\r\n")
    with open(os.path.join(folder, "%d.M1P1.test:2," % (2000000 + number)), "wb") as out:
        out.write("".join(body).encode())
mail(1, [("application/pdf", "report.pdf", os.urandom(4 << 20)), ("audio/midi", "big-tune.mid", tune)])
mail(2, [("image/jpeg", "photo.jpg", os.urandom(3 << 20))])
mail(3, [("application/octet-stream", "", os.urandom(2 << 20))])
PY
cp "$maildir"/cur/* "$local/cur/"
mailbox_bytes=$(cat "$maildir"/cur/* | wc -c)
# Other folders, for -r: each holds the tune. Junk and Trash are marked so by SPECIAL-USE;
# Parent exists only as the parent of Child; "M&APw-sik" is "Müsik" in modified UTF-7.
for folder in Archive Archive.2024 Junk Trash Parent.Child 'M&APw-sik'; do
  mkdir -p "$maildir/.$folder/cur" "$maildir/.$folder/new" "$maildir/.$folder/tmp"
  cp "$data/tune.eml" "$maildir/.$folder/cur/1000001.M1P1.test:2,"
done
# Many: enough messages for the parts to be fetched in several runs, over several connections.
mkdir -p "$maildir/.Many/cur" "$maildir/.Many/new" "$maildir/.Many/tmp"
for i in $(seq 450); do cp "$data/tune.eml" "$maildir/.Many/cur/$((1000000 + i)).M1P1.test:2,"; done
chown -R nobody:nogroup "$work/mail"

printf 'tester:{PLAIN}s3cret-pw:65534:65534::%s::\n' "$work/mail/tester" >"$work/passwd"
cat >"$conf" <<CONF
base_dir = $work/run
state_dir = $work/state
log_path = $work/dovecot.log
info_log_path = $work/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <$work/server.pem
ssl_key = <$work/server.key
disable_plaintext_auth = yes
auth_mechanisms = plain login
default_internal_user = nobody
default_internal_group = nogroup
default_login_user = nobody
first_valid_uid = 1
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $work/passwd
}
userdb {
  driver = passwd-file
  args = username_format=%u $work/passwd
}
mail_location = maildir:$work/mail/%u
rawlog_dir = $work/rawlog
namespace inbox {
  inbox = yes
  separator = /
  mailbox Junk {
    special_use = \\Junk
  }
  mailbox Trash {
    special_use = \\Trash
  }
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $imap_port
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $imaps_port
    ssl = yes
  }
}
CONF
mkdir -p "$work/run" "$work/state" "$work/rawlog"
chown nobody:nogroup "$work/rawlog"
wait_for_port() {
  for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 1)" 2>/dev/null && return
    sleep 0.1
  done
}
dovecot -c "$conf" || fail "dovecot did not start"
wait_for_port "$imaps_port"

printf 's3cret-pw\n' >"$work/password"
account="tester@127.0.0.1:$imaps_port"
pass=(--password-command "cat $work/password")
trust=(--cacert "$work/ca.pem")

# The bytes the server sent since the log had $1 lines: Dovecot's own count at each logout
# ("out=N"), summed over the connections.
served() {
  tail -n +"$(($1 + 1))" "$work/dovecot.log" | grep -o 'Logged out in=[0-9]* out=[0-9]*' |
    sed 's/.*out=//' | awk '{sum += $1} END {print sum + 0}'
}

# INBOX gives what the same mails give when read from disk: the same parts, byte for byte.
# (A damaged archive among the fixtures makes both runs fail alike.)
disk_status=0
"$bin" -q -o "$work/disk" "$local" >/dev/null 2>"$work/disk-err" || disk_status=$?
net_status=0
mark=$(wc -l <"$work/dovecot.log")
rm -f "$work"/rawlog/*
"$bin" -q -o "$work/net" "${trust[@]}" "${pass[@]}" "imaps://$account" >"$work/out" 2>"$work/err" ||
  net_status=$?
[ "$net_status" -eq "$disk_status" ] || fail "imaps INBOX: exit $net_status, on disk $disk_status: $(cat "$work/err")"
grep -q "certificate\|login\|connect" "$work/err" && fail "imaps INBOX: $(cat "$work/err")"
digests() { (cd "$1" && find . -type f ! -name '.*' -exec sha256sum {} + | sed 's/ .*//' | sort); }
[ "$(digests "$work/disk" | wc -l)" -gt 50 ] || fail "the local copy gave too few files"
[ "$(digests "$work/disk")" = "$(digests "$work/net")" ] ||
  fail "INBOX differs from the same mails on disk: $(diff <(digests "$work/disk") <(digests "$work/net") | head)"
out_bytes=$(served "$mark")
midi_bytes=$(cat "$work"/net/* | wc -c)
# What was asked of each message goes in batches: fewer requests than messages (asked one by
# one, it took about three a message), each seen in Dovecot's record of the connections.
fetches=$(cat "$work"/rawlog/*.in | grep -c ' UID FETCH ' || true)
messages=$(find "$maildir/cur" -type f | wc -l)
echo "mailbox $mailbox_bytes bytes, MIDI files $midi_bytes bytes, sent by the server $out_bytes bytes in $fetches requests for $messages messages"
[ "$out_bytes" -gt 0 ] && [ "$out_bytes" -lt $((mailbox_bytes / 10)) ] ||
  fail "the server sent $out_bytes bytes of a mailbox of $mailbox_bytes"
[ "$fetches" -gt 0 ] && [ "$fetches" -lt $((messages / 2)) ] ||
  fail "$fetches UID FETCH requests for $messages messages"

# -l lists each part under its message's address, with the same sizes and names as on disk.
status=0
"$bin" -l "${trust[@]}" "${pass[@]}" "imaps://$account" >"$work/list" 2>"$work/err" || status=$?
[ "$status" -eq "$disk_status" ] || fail "imaps -l: exit $status: $(cat "$work/err")"
"$bin" -l "$local" >"$work/local-list" 2>/dev/null || true
grep -qP "^imaps://tester@127\.0\.0\.1:$imaps_port/INBOX;UID=[0-9]+\t1\t[0-9]+\tbig-tune\.mid\$" "$work/list" ||
  fail "-l: $(head -n 3 "$work/list")"
# A nameless part is named after its message: the file's name on disk, the folder and UID here.
rest() { cut -f 2- "$1" | sed -E 's/\t([0-9]+\.M1P1|INBOX-[0-9]+)(-[0-9]+)?\.mid$/\tSTEM/' | sort; }
[ "$(rest "$work/list")" = "$(rest "$work/local-list")" ] ||
  fail "-l differs from the local listing: $(diff <(rest "$work/local-list") <(rest "$work/list") | head)"

# imap:// only over STARTTLS, with the same result.
status=0
"$bin" -q -o "$work/starttls" "${trust[@]}" "${pass[@]}" "imap://tester@127.0.0.1:$imap_port/INBOX" \
  >/dev/null 2>"$work/err" || status=$?
[ "$status" -eq "$disk_status" ] || fail "imap:// with STARTTLS: exit $status: $(cat "$work/err")"
[ "$(digests "$work/disk")" = "$(digests "$work/starttls")" ] || fail "STARTTLS gave other files"

# The password from ~/.netrc, which must be the user's alone.
mkdir -p "$work/home"
printf 'machine 127.0.0.1 login tester password s3cret-pw\n' >"$work/home/.netrc"
chmod 600 "$work/home/.netrc"
status=0
HOME=$work/home "$bin" -l "${trust[@]}" "imaps://$account" >"$work/netrc-list" 2>"$work/err" </dev/null ||
  status=$?
[ "$status" -eq "$disk_status" ] || fail "~/.netrc: exit $status: $(cat "$work/err")"
cmp -s "$work/netrc-list" "$work/list" || fail "~/.netrc gave another listing"
# A ~/.netrc that is a link to such a file (as dotfile managers make them) is read too.
mkdir -p "$work/linked"
cp "$work/home/.netrc" "$work/netrc-file"
chmod 600 "$work/netrc-file"
ln -s "$work/netrc-file" "$work/linked/.netrc"
HOME=$work/linked "$bin" -l "${trust[@]}" "imaps://$account" >"$work/netrc-list" 2>"$work/err" </dev/null || true
cmp -s "$work/netrc-list" "$work/list" || fail "~/.netrc as a link: $(cat "$work/err")"
# One that belongs to another user is not.
mkdir -p "$work/theirs"
cp "$work/netrc-file" "$work/theirs/.netrc"
chown nobody "$work/theirs/.netrc"

# -j reads several messages at a time, each job over a connection of its own: the same files,
# the same names.
"$bin" -q -j 4 -o "$work/jobs" "${trust[@]}" "${pass[@]}" "imaps://$account" >/dev/null 2>&1 || true
[ "$(ls "$work/jobs")" = "$(ls "$work/net")" ] || fail "-j 4 gave other names"
[ "$(digests "$work/jobs")" = "$(digests "$work/net")" ] || fail "-j 4 gave other files"
"$bin" -q -j 1 -o "$work/many-1" "${trust[@]}" "${pass[@]}" "imaps://$account/Many" >/dev/null ||
  fail "-j 1, Many: $?"
logins=$(grep -c 'Login: user=<tester>' "$work/dovecot.log")
"$bin" -q -j 4 -o "$work/many-4" "${trust[@]}" "${pass[@]}" "imaps://$account/Many" >/dev/null ||
  fail "-j 4, Many: $?"
connections=$(($(grep -c 'Login: user=<tester>' "$work/dovecot.log") - logins))
[ "$(find "$work/many-1" -name '*.mid' | wc -l)" -eq 450 ] || fail "Many: not 450 files"
[ "$(ls "$work/many-4")" = "$(ls "$work/many-1")" ] || fail "-j 4, Many: other names"
[ "$(cd "$work/many-4" && sha256sum ./*)" = "$(cd "$work/many-1" && sha256sum ./*)" ] ||
  fail "-j 4, Many: other files"
[ "$connections" -ge 2 ] && [ "$connections" -le 4 ] || fail "-j 4, Many: $connections connections"

# --new: a second run reads nothing; a message delivered since is the only one read; a folder
# whose UIDVALIDITY changed is new again.
# (A message whose file failed is read again, on disk as here.)
messages_read() { tail -n 1 | grep -o '^tonbrix-extract: [0-9]* message' | grep -o '[0-9]*'; }
new_run() {
  "$bin" --new -o "$work/new" "${trust[@]}" "${pass[@]}" "imaps://$account" 2>"$work/new-err" \
    >/dev/null || true
  messages_read <"$work/new-err"
}
# How many times the last --new run said that the folder was renewed.
renewed_notes() {
  grep -c -F "imaps://$account/INBOX: the folder was renewed on the server (UIDVALIDITY changed); its messages are read again" \
    "$work/new-err" || true
}
total=$(ls "$maildir/cur" | wc -l)
"$bin" --new -o "$work/disk-new" "$local" >/dev/null 2>&1 || true
again=$("$bin" --new -o "$work/disk-new" "$local" 2>&1 >/dev/null | messages_read)
[ "$again" -lt 5 ] || fail "on disk, a second --new run read $again messages"
# The bytes the server sent since the log had $1 lines, once every connection logged in since
# has logged out (Dovecot's log may lag behind the client's end).
served_all() {
  for _ in $(seq 50); do
    [ "$(tail -n +"$(($1 + 1))" "$work/dovecot.log" | grep -c 'Login: user=<tester>')" -le \
      "$(tail -n +"$(($1 + 1))" "$work/dovecot.log" | grep -c 'Logged out')" ] && break
    sleep 0.1
  done
  served "$1"
}
mark=$(wc -l <"$work/dovecot.log")
[ "$(new_run)" = "$total" ] || fail "first --new run did not read every message"
first_bytes=$(served_all "$mark")
mark=$(wc -l <"$work/dovecot.log")
[ "$(new_run)" = "$again" ] || fail "second --new run read messages again"
again_bytes=$(served_all "$mark")
# Nothing of a message read before is fetched: the second run costs the structures and what
# the messages read again hold, not the parts of every message.
[ "$again_bytes" -gt 0 ] && [ "$again_bytes" -lt $((first_bytes / 2)) ] ||
  fail "the second --new run cost $again_bytes bytes from the server, the first $first_bytes"
[ "$(renewed_notes)" = 0 ] || fail "an ordinary second --new run said the folder was renewed"
cp "$data/tune.eml" "$maildir/new/3000001.M1P1.test"
chown nobody:nogroup "$maildir/new/3000001.M1P1.test"
[ "$(new_run)" = $((again + 1)) ] || fail "--new after a delivery did not read just the new message"
[ -f "$work/new/tune.mid" ] || fail "--new did not write the new message's file"
dovecot -c "$conf" stop
# Dovecot makes a new UIDVALIDITY (from the clock) when its list of UIDs and its index are gone.
rm -f "$maildir"/dovecot-uidlist "$maildir"/dovecot.index*
sleep 1.1
dovecot -c "$conf" || fail "dovecot did not start again"
wait_for_port "$imaps_port"
read_again=$(new_run)
[ "$read_again" = $((total + 1)) ] ||
  fail "--new after a UIDVALIDITY change read $read_again messages, not all $((total + 1))"
[ "$(renewed_notes)" = 1 ] ||
  fail "--new after a UIDVALIDITY change said $(renewed_notes) times that the folder was renewed, not once"
[ "$(new_run)" = "$again" ] || fail "--new after the renewed folder was read read messages again"
[ "$(renewed_notes)" = 0 ] || fail "the run after the renewed folder was read said it was renewed"
rm "$maildir"/*/3000001.M1P1.test*
rm -rf "$work/new"

# A connection cut in the middle is opened once more and the run goes on; cut again, the run
# fails and says so. A proxy of the test's own drops each connection it is told to after
# some bytes from the server.
proxy_port=$(free_port)
start_proxy() {
  rm -f "$work/proxy-ready"
  python3 - "$proxy_port" "$imaps_port" "$1" "$work/proxy-ready" <<'PY' &
import socket, sys, threading
listen, target, cuts = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", listen))
server.listen(8)
open(sys.argv[4], "w").close()
count = 0
def pipe(source, sink, limit):
    sent = 0
    try:
        while True:
            data = source.recv(4096)
            if not data:
                break
            if limit and sent + len(data) > limit:
                sink.sendall(data[:limit - sent])
                break
            sink.sendall(data)
            sent += len(data)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
while True:
    client, _ = server.accept()
    count += 1
    upstream = socket.create_connection(("127.0.0.1", target))
    limit = 60000 if count <= cuts else 0
    threading.Thread(target=pipe, args=(upstream, client, limit), daemon=True).start()
    threading.Thread(target=pipe, args=(client, upstream, 0), daemon=True).start()
PY
  proxy_pid=$!
  for _ in $(seq 50); do
    [ -e "$work/proxy-ready" ] && break
    sleep 0.1
  done
}
start_proxy 1
logins=$(grep -c 'Login: user=<tester>' "$work/dovecot.log")
status=0
"$bin" -q -o "$work/cut" "${trust[@]}" "${pass[@]}" "imaps://tester@127.0.0.1:$proxy_port" >/dev/null \
  2>"$work/err" || status=$?
kill "$proxy_pid"
wait "$proxy_pid" 2>/dev/null || true
[ "$status" -eq "$disk_status" ] || fail "a connection cut once: exit $status: $(cat "$work/err")"
[ "$(digests "$work/cut")" = "$(digests "$work/net")" ] || fail "a connection cut once gave other files: $(cat "$work/err")"
[ "$(grep -c 'Login: user=<tester>' "$work/dovecot.log")" -eq $((logins + 2)) ] ||
  fail "a connection cut once was not opened again"
start_proxy 1000
status=0
"$bin" -q -o "$work/cut-twice" "${trust[@]}" "${pass[@]}" "imaps://tester@127.0.0.1:$proxy_port" \
  >/dev/null 2>"$work/err" || status=$?
kill "$proxy_pid"
wait "$proxy_pid" 2>/dev/null || true
[ "$status" -eq 1 ] || fail "a connection cut twice: exit $status"
grep -q "the connection to 127.0.0.1 was lost" "$work/err" || fail "a connection cut twice: $(cat "$work/err")"

# -r: every folder of the account but Junk and Trash, and those with no messages of their own
# (Parent); with a folder named, that folder and those below it; Junk when it is named.
folders_read() {
  "$bin" -l "${trust[@]}" "${pass[@]}" "$@" 2>/dev/null | cut -f 1 | sed 's|^imaps://[^/]*/||; s|;UID=.*||' |
    sort -u | tr '\n' ' '
}
recursive_cases=(
  "every folder|-r imaps://$account|Archive Archive/2024 INBOX Many Müsik Parent/Child "
  "below a folder|-r imaps://$account/Archive|Archive Archive/2024 "
  "a folder by its UTF-8 name|imaps://$account/Müsik|Müsik "
  "Junk when named|-r imaps://$account/Junk|Junk "
)
for row in "${recursive_cases[@]}"; do
  IFS='|' read -r name arguments expect <<<"$row"
  # shellcheck disable=SC2086
  got=$(folders_read $arguments)
  [ "$got" = "$expect" ] || fail "-r, $name: read '$got', want '$expect'"
done

# What fails: each case gives exit status 1 and an error that says what is wrong, and never
# the password.
chmod 644 "$work/home/.netrc"
printf 'wrong-pw\n' >"$work/wrong"
cases=(
  "wrong password|login as tester refused|--cacert $work/ca.pem --password-command 'cat $work/wrong'|imaps://$account"
  "untrusted certificate|certificate|--password-command 'cat $work/password'|imaps://$account"
  "another CA|certificate|--cacert $work/other-ca.pem --password-command 'cat $work/password'|imaps://$account"
  "another host name|certificate|--cacert $work/ca.pem --password-command 'cat $work/password'|imaps://tester@localhost:$imaps_port"
  "no such folder|cannot open the folder Nowhere: .*exist|--cacert $work/ca.pem --password-command 'cat $work/password'|imaps://$account/Nowhere"
  "netrc readable by others|\\.netrc can be read by others|--cacert $work/ca.pem|imaps://$account"
  "netrc of another user|\\.netrc belongs to another user|--cacert $work/ca.pem|imaps://$account|$work/theirs"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name expect options address home <<<"$row"
  status=0
  eval "HOME=\${home:-\$work/home} \"\$bin\" -l $options \"\$address\"" >/dev/null 2>"$work/err" </dev/null || status=$?
  [ "$status" -eq 1 ] || fail "$name: exit $status: $(cat "$work/err")"
  grep -qE "^tonbrix-extract: imaps?://.*: .*($expect)" "$work/err" || fail "$name: $(cat "$work/err")"
  ! grep -q "s3cret-pw\|wrong-pw" "$work/err" || fail "$name: the password was shown"
  [ -z "${VERBOSE:-}" ] || echo "$name: $(cat "$work/err")"
done

# Nothing on the server changed: no message was marked seen, none moved.
[ "$(ls "$maildir/cur" | wc -l)" -eq "$(ls "$local/cur" | wc -l)" ] || fail "messages moved"
! ls "$maildir/cur" | grep -v ':2,$' >/dev/null || fail "flags changed: $(ls "$maildir/cur" | grep -v ':2,$' | head -n 3)"
doveadm -c "$conf" fetch -u tester flags mailbox INBOX all >"$work/flags" 2>&1 || fail "doveadm: $(cat "$work/flags")"
! grep -q 'Seen' "$work/flags" || fail "a message is \\Seen after the runs"
echo "tonbrix-extract IMAP runs: all passed"
