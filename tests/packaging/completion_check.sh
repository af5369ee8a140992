#!/bin/bash
# SPDX-License-Identifier: MIT
# Completes tonbrix-extract command lines the way bash does on Tab: the completion is found
# by bash-completion's own loader in SHARE/bash-completion/completions (or, given a file,
# in a folder made for it), then its function is called with COMP_WORDS set.
# Usage: completion_check.sh SHARE_DIR|COMPLETION_FILE PROGRAM
set -euo pipefail
source=$1
program=$2
here=$(dirname "$0")
. "$here/help_options.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

share=$source
if [[ -f $source ]]; then
  share=$work/share
  mkdir -p "$share/bash-completion/completions"
  cp "$source" "$share/bash-completion/completions/tonbrix-extract"
fi
main=${BASH_COMPLETION_MAIN:-/usr/share/bash-completion/bash_completion}
[[ -r $main ]] || fail "bash-completion is not installed ($main)"

# A folder to complete in: a folder, a link to a folder, a mail and a file.
mkdir -p "$work/cwd/midi" "$work/cwd/mails"
ln -s midi "$work/cwd/midi-link"
touch "$work/cwd/letter.eml" "$work/cwd/notes.txt"

# Prints the candidates, one per line, for the command line LINE (Tab at its end).
complete_line() {
  (cd "$work/cwd" && XDG_DATA_DIRS=$share BASH_COMPLETION_USER_DIR=$work/none \
    bash --norc --noprofile -c '
      source "$1" || exit 3
      __load_completion tonbrix-extract || { echo "no completion found" >&2; exit 3; }
      registered=$(complete -p tonbrix-extract) || exit 3
      function=$(sed -n "s/.*-F \([^ ]*\).*/\1/p" <<<"$registered")
      # Ours, not one that the system has installed.
      origin=$(shopt -s extdebug && declare -F "$function" | cut -d" " -f3-)
      [[ $origin == "$3"/* ]] || { echo "completion loaded from $origin" >&2; exit 3; }
      COMP_LINE=$2
      COMP_POINT=${#COMP_LINE}
      COMP_TYPE=9
      COMP_KEY=9
      # The words as readline splits them, the colon and equals sign included.
      read -ra COMP_WORDS <<<"$(sed "s/=/ = /g" <<<"$COMP_LINE")"
      [[ $COMP_LINE == *" " || $COMP_LINE == *= ]] && COMP_WORDS+=("")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      "$function" tonbrix-extract "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
      printf "%s\n" "${COMPREPLY[@]}"
    ' check "$main" "$1" "$share") | sort -u
}

# Each row: the line, the candidates it must offer, the ones it must not (blank-separated).
check() {
  local line=$1 want=$2 refuse=${3-} got
  got=$(complete_line "$line") || fail "'$line': completion did not run"
  for word in $want; do
    grep -qxF -- "$word" <<<"$got" ||
      fail "'$line' does not offer '$word'; offers: $(tr '\n' ' ' <<<"$got")"
  done
  for word in $refuse; do
    if grep -qxF -- "$word" <<<"$got"; then
      fail "'$line' offers '$word'; offers: $(tr '\n' ' ' <<<"$got")"
    fi
  done
}

[[ $(complete_line "tonbrix-extract --o") == --output-dir ]] ||
  fail "'--o' completes to '$(complete_line "tonbrix-extract --o" | tr '\n' ' ')'"
check "tonbrix-extract --f" "--force" "--output-dir"
check "tonbrix-extract -o " "midi mails midi-link" "letter.eml notes.txt"
check "tonbrix-extract --output-dir " "midi mails" "letter.eml notes.txt"
check "tonbrix-extract --output-dir=m" "midi mails midi-link" "letter.eml"
check "tonbrix-extract -f " "letter.eml notes.txt midi" "--force"
check "tonbrix-extract -o midi l" "letter.eml" "midi notes.txt"
check "tonbrix-extract --version " "" "letter.eml"
check "tonbrix-extract --manifest " "letter.eml midi" "--force"
check "tonbrix-extract --since " "" "letter.eml midi"
check "tonbrix-extract --name " "" "letter.eml midi"

# The options offered after "-" are exactly those of --help.
complete_line "tonbrix-extract -" | grep -E '^-' >"$work/offered" || true
help_options "$program" >"$work/help"
[[ -s $work/help ]] || fail "$program --help lists no option"
diff -u "$work/help" "$work/offered" >&2 || fail "the options offered differ from --help"
echo "completion: --o gives --output-dir; folders after -o; files as mails;" \
  "$(wc -l <"$work/help") options agree with --help"
