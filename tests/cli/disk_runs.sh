#!/bin/bash
# SPDX-License-Identifier: MIT
# Writing onto the disks MIDI files are copied to: FAT, exFAT and NTFS through FUSE, as a USB
# stick is mounted (fusefat, exfat-fuse, ntfs-3g with and without windows_names), in images
# this test makes and mounts itself, and a folder of another machine through sshfs (here one
# of this machine, from a private sshd on 127.0.0.1). None of them has nameless files or
# renames that refuse to replace, FAT and exFAT have no hard links either, and they refuse
# characters in names; sshfs has hard links, renames that replace, and names that differ in
# case, and keeps a file removed while open under a hidden name until it is closed.
# On each: every part is written and what is on disk is kept; -l lists exactly the names the
# run then gives; -f replaces; Ctrl-C, SIGTERM and SIGHUP leave no temporary file, and what
# SIGKILL leaves is removed by the next run (nothing else is).
# Usage: disk_runs.sh TONBRIX_EXTRACT DATA_DIR
set -eu
bin=$1
data=$2
work=$(mktemp -d)
mounts=()
loops=()
sshd_pid=
cleanup() {
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  if [ -n "$sshd_pid" ]; then
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Mails: parts whose names collide by case, hold characters Windows refuses, or repeat.
python3 - "$work" "$data/tune.mid" <<'PY'
import base64, sys
work, tune = sys.argv[1:]
midi = open(tune, "rb").read()
def part(name, body=midi):
    b64 = base64.encodebytes(body).decode().replace("\n", "\r\n")
    return ("--b\r\nContent-Type: audio/midi\r\nContent-Disposition: attachment; "
            f'filename="{name}"\r\nContent-Transfer-Encoding: base64\r\n\r\n{b64}')
def mail(path, names, body=midi):
    with open(path, "w") as f:
        f.write('MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="b"\r\n\r\n')
        for name in names:
            f.write(part(name, body))
        f.write("--b--\r\n")
mail(f"{work}/names.eml", ["Song.mid", "song.mid", "SONG-2.mid", "a:b?.mid", "a:b?.mid",
                           "plain.mid", "x*y.mid", "tune.mid", "Ωmega.mid", "ωmega.mid",
                           "con.mid", "AUX", "Élan.mid"])
# Two parts whose names differ in a letter whose case the disks of Windows' families fold
# (and the run does not know to).
mail(f"{work}/alias.eml", ["\u0182ob.mid"])
mail(f"{work}/alias2.eml", ["\u0183ob.mid"], midi + b"x")
# Many parts of long names into one folder: fusefat damages FAT16 folders when it renames
# such files.
mail(f"{work}/many.eml", [f"A rather long name of song {i}.mid" for i in range(60)])
mail(f"{work}/short.eml", [f"S{i}.MID" for i in range(60)])
mail(f"{work}/short2.eml", [f"S{i}.MID" for i in range(60)], midi + b"x")
# Large enough that a run writing it onto a FUSE file system can be caught in the middle.
mail(f"{work}/large.eml", ["large.mid"], midi + bytes(range(256)) * (96 * 1024))
PY

# Starts an sshd of this test's own, on a free port of 127.0.0.1 and with keys made here, that
# lets in root with that key only; sets sshd_port.
start_sshd() {
  local ssh=$work/ssh
  mkdir -p "$ssh"
  ssh-keygen -q -t ed25519 -N '' -f "$ssh/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$ssh/user_key"
  cp "$ssh/user_key.pub" "$ssh/authorized_keys"
  # Where sshd's unprivileged half runs: fixed in sshd, and gone with /run after a reboot.
  [ -d /run/sshd ] || mkdir -m 0755 /run/sshd
  # A port free now may be taken before sshd binds it (other tests, other workers): a few tries.
  for _ in 1 2 3; do
    sshd_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$ssh/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $sshd_port
HostKey $ssh/host_key
PidFile $ssh/sshd.pid
AuthorizedKeysFile $ssh/authorized_keys
AllowUsers root@127.0.0.1
PermitRootLogin prohibit-password
AuthenticationMethods publickey
StrictModes no
UsePAM no
X11Forwarding no
AllowTcpForwarding no
Subsystem sftp internal-sftp
EOF
    /usr/sbin/sshd -f "$ssh/sshd_config" -D -e 2>"$ssh/sshd.log" &
    sshd_pid=$!
    for _ in $(seq 1 100); do
      grep -q 'Server listening' "$ssh/sshd.log" && return 0
      kill -0 "$sshd_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
    sshd_pid=
  done
  fail "sshd did not start: $(cat "$ssh/sshd.log")"
}

# Mounts a new file system of kind $1 at $work/$1 and prints the mount point.
mount_disk() {
  local kind=$1 image=$work/$1.img dir=$work/$1
  mkdir -p "$dir"
  [ "$kind" = sshfs ] || truncate -s 96M "$image"
  case $kind in
    fat)
      mkfs.fat "$image" >/dev/null
      fusefat -o rw+ "$image" "$dir" >/dev/null
      ;;
    # A stick is a block device: so are these (and, as root, exfat-fuse mounts nothing else).
    exfat)
      mkfs.exfat "$image" >/dev/null
      local loop
      loop=$(losetup -f --show "$image")
      loops+=("$loop")
      mount.exfat-fuse "$loop" "$dir" >/dev/null
      ;;
    ntfs | ntfs-windows-names)
      mkntfs -F -Q -q "$image" >/dev/null 2>&1
      local loop options=()
      loop=$(losetup -f --show "$image")
      loops+=("$loop")
      [ "$kind" = ntfs-windows-names ] && options=(-o windows_names)
      ntfs-3g "${options[@]}" "$loop" "$dir"
      ;;
    sshfs)
      [ -n "$sshd_pid" ] || start_sshd
      mkdir -p "$work/remote"
      sshfs -o "IdentityFile=$work/ssh/user_key,port=$sshd_port,BatchMode=yes" \
        -o StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,LogLevel=ERROR \
        "root@127.0.0.1:$work/remote" "$dir"
      ;;
  esac
  mounts+=("$dir")
  mountpoint -q "$dir" || fail "$kind: could not be mounted"
}

# Waits until the run $1 waits on its standard input, a pipe: its main thread reads that
# only after it has looked at its output folder.
wait_reading() {
  for _ in $(seq 1 2000); do
    grep -qs pipe_read /proc/"$1"/wchan && return 0
    sleep 0.01
  done
  touch "$work/go"
  fail "a run never came to read its mail: $(cat /proc/"$1"/wchan 2>&1)"
}

no_temporaries() {
  local left
  left=$(find "$1" -name '.tonbrix-*' | head -n 3)
  [ -z "$left" ] || fail "$2: temporary files left: $left"
}

# The runs and what they leave, on a file system of kind $1 mounted at $work/$1.
check_disk() {
  local kind=$1 disk=$work/$1 listed written out signal pid status want name run attempt

  # A file that was there keeps its content; the new part takes the next name.
  printf keep >"$disk/tune.mid"
  mkdir "$disk/out"
  printf keep >"$disk/out/TUNE.MID"

  # The listing says beforehand what the run writes, name for name.
  listed=$("$bin" -l -o "$disk/out" "$work/names.eml" | cut -f4) || fail "$kind: -l failed"
  written=$("$bin" -o "$disk/out" "$work/names.eml" 2>"$work/err") ||
    fail "$kind: the run failed: $(cat "$work/err")"
  written=$(printf '%s\n' "$written" | sed "s|^$disk/out/||")
  [ "$listed" = "$written" ] || fail "$kind: listed
$listed
but wrote
$written"
  [ "$(printf '%s\n' "$written" | wc -l)" -eq 13 ] || fail "$kind: not every part was written"
  for name in $written; do
    cmp -s "$disk/out/$name" "$data/tune.mid" || fail "$kind: $name differs from the part"
  done
  # Names that differ only in case are one name on every disk.
  [ "$(printf '%s\n' "$written" | tr 'A-Z' 'a-z' | sort | uniq -d)" = "" ] ||
    fail "$kind: names that differ only in case: $written"
  [ "$(cat "$disk/out/TUNE.MID")" = keep ] || fail "$kind: a file that was there changed"
  mkdir "$disk/many"
  head -c 4096 /dev/urandom >"$work/keep.bin"
  cp "$work/keep.bin" "$disk/many/keep.bin"
  out=$("$bin" -o "$disk/many" "$work/many.eml" 2>"$work/err") ||
    fail "$kind: 60 parts: $(cat "$work/err")"
  [ "$(printf '%s\n' "$out" | wc -l)" -eq 60 ] || fail "$kind: 60 parts: not every part was written"
  while IFS= read -r name; do
    cmp -s "$name" "$data/tune.mid" || fail "$kind: $name differs from the part"
  done <<<"$out"
  cmp -s "$work/keep.bin" "$disk/many/keep.bin" || fail "$kind: a file beside the parts was damaged"

  # Names with folders: each folder is made on the disk, in a form the disk takes; folders
  # whose names differ only in case are one.
  mkdir "$disk/tree"
  out=$("$bin" -o "$disk/tree" --name '{stem}/{n}-{name}' "$work/names.eml" 2>"$work/err") ||
    fail "$kind: names with folders: $(cat "$work/err")"
  [ "$(printf '%s\n' "$out" | wc -l)" -eq 13 ] ||
    fail "$kind: names with folders: not every part was written: $out"
  while IFS= read -r name; do
    cmp -s "$name" "$data/tune.mid" || fail "$kind: $name differs from the part"
  done <<<"$out"
  [ "$(printf '%s\n' "$out" | tr 'A-Z' 'a-z' | sort | uniq -d)" = "" ] ||
    fail "$kind: names with folders: one name twice: $out"
  no_temporaries "$disk" "$kind, names with folders"

  # With -f, a part never takes the place of one this run wrote, also when two names of
  # folders lead to one folder.
  mkdir "$disk/alias"
  "$bin" -f -o "$disk/alias" --name '{stem}/song.mid' "$work/alias.eml" "$work/alias2.eml" \
    >"$work/out" 2>"$work/err" || fail "$kind: folders of one name: $(cat "$work/err")"
  [ "$(find "$disk/alias" -type f -exec cat {} + | wc -c)" -eq $((2 * $(stat -c %s "$data/tune.mid") + 1)) ] ||
    fail "$kind: folders of one name: a part was lost: $(cat "$work/out")"

  # Four runs with -f at once, over names all there before: each replaces what was there
  # before, never another's files; every part of each is kept under a name of its own. (On
  # fusefat, which cannot remove a file while it is open, a run that looked at a name, let go
  # of it and removed it, removed another run's new file.)
  # The runs have all looked at the folder before any writes: each reads its mail from a pipe
  # that gives it only once all wait on it (a run that started after another had written
  # would rightly take that run's files, once ended, for files that were there before).
  # Short names: fusefat itself damages entries of long names removed and made again.
  mkdir "$disk/both" "$disk/after"
  for i in $(seq 0 59); do printf old >"$disk/both/S$i.MID"; done
  printf old >"$disk/after/S0.MID"
  # Older than the disk's clock may lag: files there before for certain.
  sleep 2.1
  rm -f "$work/go"
  local pids=()
  for run in 1 2 3 4; do
    { until [ -e "$work/go" ]; do sleep 0.01; done; cat "$work/short.eml"; } |
      "$bin" -f -j 2 -o "$disk/both" - >"$work/both$run" 2>"$work/err$run" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait_reading "$pid"; done
  touch "$work/go"
  for run in 1 2 3 4; do
    wait "${pids[run - 1]}" || fail "$kind: runs with -f at once: $(cat "$work/err$run")"
  done
  # A part may find another run's file of its name with its bytes already there: then it is
  # not written again, and says so.
  out=$(cat "$work"/both[1-4])
  [ -z "$(printf '%s\n' "$out" | sort | uniq -d)" ] ||
    fail "$kind: runs with -f at once gave one name twice: $(printf '%s\n' "$out" | sort | uniq -d)"
  written=$(printf '%s\n' "$out" | wc -l)
  there=$(cat "$work"/err[1-4] | grep -c ': already there$' || true)
  [ $((written + there)) -eq 240 ] || fail "$kind: runs with -f at once: a part was lost"
  # Every file there before was replaced, and nothing else is in the folder.
  [ "$(ls "$disk/both" | wc -l)" -eq "$written" ] || fail "$kind: runs with -f at once: a stray file"
  while IFS= read -r name; do
    cmp -s "$name" "$data/tune.mid" || fail "$kind: runs with -f at once: $name differs from the part"
  done <<<"$out"
  no_temporaries "$disk" "$kind"

  # A run with -f that looked at the folder before another run wrote there never replaces
  # what that one wrote, also once it has ended, and also when both fall in one tick of the
  # disk's clock (FAT's times move in two seconds).
  rm -f "$work/go"
  { until [ -e "$work/go" ]; do sleep 0.01; done; cat "$work/short2.eml"; } |
    "$bin" -f -o "$disk/after" - >"$work/late" 2>"$work/err1" &
  pid=$!
  wait_reading "$pid"
  status=0
  "$bin" -f -o "$disk/after" "$work/short.eml" >"$work/early" 2>"$work/err2" || status=$?
  touch "$work/go"
  [ "$status" -eq 0 ] || fail "$kind: a run beside a waiting one: $(cat "$work/err2")"
  wait "$pid" || fail "$kind: a run that waited: $(cat "$work/err1")"
  [ -z "$(cat "$work/early" "$work/late" | sort | uniq -d)" ] ||
    fail "$kind: a run replaced files another wrote after it started: $(cat "$work/early" "$work/late" | sort | uniq -d)"
  [ "$(cat "$work/early" "$work/late" | wc -l)" -eq 120 ] || fail "$kind: a run that waited: a part was lost"
  while IFS= read -r name; do
    cmp -s "$name" "$data/tune.mid" || fail "$kind: $name, written before, was replaced"
  done <"$work/early"

  # -f replaces a file that was there.
  out=$("$bin" -f -o "$disk" "$data/tune.eml" 2>"$work/err") ||
    fail "$kind: -f failed: $(cat "$work/err")"
  [ "$out" = "$disk/tune.mid" ] || fail "$kind: -f wrote $out"
  cmp -s "$disk/tune.mid" "$data/tune.mid" || fail "$kind: -f did not replace"
  no_temporaries "$disk" "$kind -f"

  # A run ended by a signal while it writes leaves nothing of its own behind.
  for signal in INT TERM HUP; do
    mkdir "$disk/$signal"
    # On a loaded machine the run may end before it is seen writing: then it is run again.
    for attempt in 1 2 3 4 5; do
      # A shell starts background commands with SIGINT ignored; a terminal's Ctrl-C finds it
      # not.
      env --default-signal=INT "$bin" -o "$disk/$signal" "$work/large.eml" >/dev/null 2>&1 &
      pid=$!
      for _ in $(seq 1 400); do
        # A temporary file, or on fusefat the final one being copied into place.
        [ -n "$(find "$disk/$signal" -type f -size +0 | head -n 1)" ] && break
        sleep 0.01
      done
      kill -s "$signal" "$pid" 2>/dev/null && break
      wait "$pid" || fail "$kind: SIG$signal: the run failed before the signal"
      [ "$attempt" -lt 5 ] || fail "$kind: SIG$signal: the run always ended before the signal"
      rm -f "$disk/$signal/large.mid"
    done
    status=0
    wait "$pid" || status=$?
    case $signal in INT) want=130 ;; TERM) want=143 ;; HUP) want=129 ;; esac
    [ "$status" -eq "$want" ] || fail "$kind: SIG$signal gave exit $status"
    # Through FUSE the files go a moment after the process (see RemoveRunTemporaries).
    for _ in $(seq 1 400); do [ -z "$(ls -A "$disk/$signal")" ] && break; sleep 0.05; done
    [ -z "$(ls -A "$disk/$signal")" ] || fail "$kind: SIG$signal left $(ls -A "$disk/$signal")"
  done

  # SIGKILL cannot be caught: what it leaves goes with the next run into that folder, and
  # only that.
  mkdir "$disk/kill"
  printf other >"$disk/kill/.tonbrix-notes.part"
  printf live >"$disk/kill/.tonbrix-$$-1.part"
  "$bin" -o "$disk/kill" "$work/large.eml" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 400); do
    [ -n "$(find "$disk/kill" -type f -size +0 ! -name .tonbrix-notes.part \
      ! -name ".tonbrix-$$-1.part" | head -n 1)" ] && break
    sleep 0.01
  done
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  "$bin" -o "$disk/kill" "$data/tune.eml" >/dev/null || fail "$kind: the run after SIGKILL failed"
  [ -z "$(find "$disk/kill" -name ".tonbrix-$pid-*")" ] || fail "$kind: SIGKILL's leftovers stayed"
  [ "$(cat "$disk/kill/.tonbrix-notes.part")" = other ] || fail "$kind: another file was removed"
  [ "$(cat "$disk/kill/.tonbrix-$$-1.part")" = live ] || fail "$kind: a live run's file was removed"
  cmp -s "$disk/kill/tune.mid" "$data/tune.mid" || fail "$kind: the run after SIGKILL wrote no tune.mid"
}

for kind in fat exfat ntfs ntfs-windows-names sshfs; do
  mount_disk "$kind"
  check_disk "$kind"
done
# What was written left the file system sound.
umount "$work/fat"
fsck.fat -n "$work/fat.img" >"$work/fsck" 2>&1 || fail "fat: damaged: $(cat "$work/fsck")"
echo "disk runs: all passed"
