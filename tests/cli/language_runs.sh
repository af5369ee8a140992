#!/bin/bash
# SPDX-License-Identifier: MIT
# The messages of tonbrix-extract in the user's language: a table of failures run under
# C.UTF-8, where every byte printed must be ASCII (the names the test chose are), and under
# ja_JP.UTF-8, where each must come from the Japanese catalogue. The Japanese locale is
# compiled into a folder of the test's own (LOCPATH): nothing of the system is changed.
# Usage: language_runs.sh TONBRIX_EXTRACT DATA_DIR CATALOGUE_DIR
set -euo pipefail
bin=$1
data=$2
catalogues=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir "$work/locales"
localedef -i ja_JP -f UTF-8 "$work/locales/ja_JP.UTF-8" ||
  fail "localedef could not make ja_JP.UTF-8"

cd "$work"
cp "$data/tune.eml" tune.eml
printf 'Subject: hi\n\nno attachment\n' >plain.eml
printf '%s\n' 'MIME-Version: 1.0' 'Content-Type: multipart/mixed; boundary=b' '' '--b' \
  'Content-Type: audio/midi; name=song.mid' 'Content-Transfer-Encoding: x-unknown' '' 'TVRoZA==' \
  '--b--' >odd.eml
printf 'not a folder' >file
mkdir folder

# name | exit status | arguments (split on blanks) | English | Japanese, in the text printed
cases=(
  "missing mail|1|missing.eml|missing.eml: cannot open: |missing.eml: 開けません: "
  "output under a file|1|-o file/out tune.eml|file/out: cannot use the output folder: |出力フォルダーを使えません"
  "-j not a number|2|-j abc tune.eml|: -j needs a number of jobs from 1 to 1024|ジョブ数が必要です"
  "-j out of range|2|-j 0 tune.eml|: -j needs a number of jobs from 1 to 1024|ジョブ数が必要です"
  "-o without DIR|2|tune.eml -o|: -o needs a DIR, the folder to write into|書き込み先のフォルダー DIR が必要です"
  "unknown option|2|--frobnicate tune.eml|: unknown option --frobnicate|不明なオプションです: --frobnicate"
  "no MAIL|2||: no MAIL given (- reads standard input)|MAIL が指定されていません"
  "no MIDI|0|-o out plain.eml|plain.eml: no MIDI attachment|plain.eml: MIDI の添付ファイルがありません"
  "folder without -r|2|folder|folder: is a folder; add -r to read the mails in it|フォルダーです。中のメールを読むには -r"
  "a device|1|/dev/zero|/dev/zero: a device or a socket, not a mail|デバイスかソケットです"
  "bad --since|2|--since yesterday tune.eml|: --since needs a date as YYYY-MM-DD, not yesterday|YYYY-MM-DD 形式の日付が必要です"
  "bad --name|2|--name {foo} tune.eml|: --name {foo}: no field {foo}; the fields are|{foo} という項目はありません"
  "unknown encoding|1|-o out odd.eml|odd.eml: skipped song.mid: unknown transfer encoding x-unknown|song.mid を飛ばしました: 不明な転送エンコーディング"
)

# Runs a case under the language given; what it printed on both streams is in $work/text.
run() {
  local language=$1 arguments=$2 expected=$3 status=0
  # shellcheck disable=SC2086 # the arguments are split on purpose
  LANG=$language LC_ALL= LANGUAGE= LOCPATH="$work/locales" TONBRIX_LOCALEDIR=$catalogues \
    "$bin" $arguments >"$work/text" 2>&1 </dev/null || status=$?
  [ "$status" -eq "$expected" ] || fail "$language $arguments: exit $status, want $expected"
}

for entry in "${cases[@]}"; do
  IFS='|' read -r name status arguments english japanese <<<"$entry"
  rm -rf out
  run C.UTF-8 "$arguments" "$status"
  LC_ALL=C grep -q '[^ -~]' "$work/text" && fail "$name: not ASCII under C.UTF-8: $(cat "$work/text")"
  grep -qF -- "$english" "$work/text" || fail "$name: '$english' not in: $(cat "$work/text")"
  rm -rf out
  run ja_JP.UTF-8 "$arguments" "$status"
  grep -qF -- "$japanese" "$work/text" || fail "$name: '$japanese' not in: $(cat "$work/text")"
done

# Installed, the program finds its catalogues beside itself, whatever prefix it went to.
mkdir -p prefix/bin prefix/share/locale/ja/LC_MESSAGES
cp "$bin" prefix/bin/
cp "$catalogues/ja/LC_MESSAGES/tonbrix-extract.mo" prefix/share/locale/ja/LC_MESSAGES/
status=0
env -u TONBRIX_LOCALEDIR LANG=ja_JP.UTF-8 LC_ALL= LANGUAGE= LOCPATH="$work/locales" \
  prefix/bin/tonbrix-extract missing.eml >"$work/text" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "installed: exit $status"
grep -qF "missing.eml: 開けません: " "$work/text" || fail "installed: $(cat "$work/text")"

# --help in both languages: CLI11's own headings too.
LANG=C.UTF-8 LC_ALL= "$bin" --help >"$work/text"
LC_ALL=C grep -q '[^ -~]' "$work/text" && fail "--help not ASCII under C.UTF-8"
LANG=ja_JP.UTF-8 LC_ALL= LOCPATH="$work/locales" TONBRIX_LOCALEDIR=$catalogues "$bin" --help \
  >"$work/text"
grep -qF "使い方: tonbrix-extract" "$work/text" || fail "--help: $(cat "$work/text")"
grep -qF "オプション:" "$work/text" || fail "--help headings: $(cat "$work/text")"
echo "tonbrix-extract languages: all runs passed"
