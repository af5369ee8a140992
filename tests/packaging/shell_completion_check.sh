#!/bin/bash
# SPDX-License-Identifier: MIT
# Completes tonbrix-extract command lines in zsh or fish as Tab does there: the completion
# file is checked by the shell's own syntax check, then found by the shell's own loader
# (zsh's compinit through fpath, fish's autoloading through fish_complete_path) in
# SHARE/zsh/vendor-completions or SHARE/fish/vendor_completions.d (or, given a file, in a
# folder made for it) and asked for the candidates of each line.
# Usage: shell_completion_check.sh zsh|fish SHARE_DIR|COMPLETION_FILE PROGRAM
set -euo pipefail
shell=$1
source=$2
program=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
here=$(dirname "$0")
. "$here/help_options.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $shell: $*" >&2; exit 1; }

case $shell in
  zsh) folder=zsh/vendor-completions file=_tonbrix-extract ;;
  fish) folder=fish/vendor_completions.d file=tonbrix-extract.fish ;;
  *) fail "no such shell" ;;
esac
command -v "$shell" >/dev/null || fail "$shell is not installed"
dir=$source/$folder
if [[ -f $source ]]; then
  dir=$work/share/$folder
  mkdir -p "$dir"
  cp "$source" "$dir/$file"
fi
[[ -f $dir/$file ]] || fail "no $dir/$file"

if [[ $shell == zsh ]]; then
  zsh -n "$dir/$file" || fail "zsh -n: syntax errors"
else
  fish --no-execute "$dir/$file" || fail "fish --no-execute: syntax errors"
fi

# A folder to complete in: a folder, a link to a folder, a mail and a file.
mkdir -p "$work/cwd/midi" "$work/cwd/mails"
ln -s midi "$work/cwd/midi-link"
touch "$work/cwd/letter.eml" "$work/cwd/notes.txt"

# zsh completes only inside its line editor: an interactive zsh on a pseudo-terminal of
# its own is given the line and a Tab, and every match a completion function adds is
# printed as <<MATCH>>.
cat >"$work/complete.zsh" <<'ZSH'
zmodload zsh/zpty || exit 3
dir=$1 cwd=$2 line=$3
# Reads what the shell printed until it holds $1, for 60 seconds at most (a loaded machine).
await() {
  local chunk got= i
  for i in {1..600}; do
    while zpty -r -t z chunk; do got+=$chunk; done
    [[ $got == *$1* ]] && { REPLY=$got; return 0; }
    sleep 0.1
  done
  print -r -- "no '$1' from zsh: $got" >&2
  return 1
}
zpty z zsh -f -i
zpty -w z "PS1=''; PS2=''; cd ${(q)cwd}; fpath=(${(q)dir} \$fpath)"
zpty -w z "autoload -Uz compinit; compinit -u -D -d /dev/null"
# Calls that only ask which matches would fit (-O, -A, -D) are passed on unprinted.
zpty -w z 'compadd() { (( ${@[(I)-[OAD]]} )) && { builtin compadd "$@"; return; }; local -a __h; local __m; builtin compadd -O __h "$@"; for __m in $__h; do print -r -- "<<$__m>>"; done; builtin compadd "$@"; }'
# Tab completes, then says it is done: the next keys are sent only then, as completion
# passes over what it finds typed ahead.
zpty -w z "tab-done() { zle complete-word; print -r -- tab''-done; }; zle -N tab-done"
zpty -w z "zstyle ':completion:*' menu no; bindkey '^I' tab-done; print -r -- ready''-mark"
await 'ready-mark' || exit 3
zpty -n -w z "$line"$'\t'
await 'tab-done' || exit 3
matches=$REPLY
zpty -n -w z $'\C-u'
# Ours, not one that the system has installed.
zpty -w z "print -r -- origin-\${functions_source[_tonbrix-extract]}-end; print -r -- done''-mark"
await 'done-mark' || exit 3
[[ $REPLY == *"origin-$dir/_tonbrix-extract-end"* ]] || { print -r -- "not loaded from $dir" >&2; exit 3; }
zpty -d z
print -r -- "${matches//$'\r'/}" | grep -o '<<[^>]*>>' | sed 's/^<<//; s/>>$//'
ZSH

# Prints the candidates, one per line, for the command line LINE (Tab at its end): a
# folder without its trailing slash, an --option=VALUE as its VALUE.
complete_line() {
  local out attempt status
  if [[ $shell == zsh ]]; then
    # The pseudo-terminal's shell, not our completion, is what a loaded machine upsets (the
    # mark of the function's origin missed): such a run is tried again, four times at most,
    # a little later each time. A wrong candidate is never retried away: it fails below.
    for attempt in 1 2 3 4 5; do
      status=0
      out=$(cd "$work/cwd" &&
        HOME=$work timeout 150 zsh -f "$work/complete.zsh" "$dir" "$work/cwd" "$1") || status=$?
      [[ $status -eq 3 ]] || break
      sleep "$attempt"
    done
    [[ $status -eq 0 ]] || return "$status"
  else
    # fish loads a command's completion only for a command it finds on PATH.
    out=$(cd "$work/cwd" && PATH=$(dirname "$program"):$PATH HOME=$work \
      XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data timeout 60 fish --no-config -c '
        # The folder given comes first, so fish loads ours, not one the system has installed.
        set -g fish_complete_path $argv[1] $fish_complete_path
        complete -C"$argv[2]"
      ' "$dir" "$1" | cut -f1) || return
  fi
  sed 's|^--[a-z-]*=||; s|/$||' <<<"$out" | sort -u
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

got=$(complete_line "tonbrix-extract --o") || fail "'--o': completion did not run"
[[ $got == --output-dir ]] || fail "'--o' completes to '$(tr '\n' ' ' <<<"$got")'"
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
offered=$(complete_line "tonbrix-extract -") || fail "'-': completion did not run"
grep -E '^-' <<<"$offered" >"$work/offered" || true
help_options "$program" >"$work/help"
[[ -s $work/help ]] || fail "$program --help lists no option"
diff -u "$work/help" "$work/offered" >&2 || fail "the options offered differ from --help"
echo "$shell completion: syntax checked; --o gives --output-dir; folders after -o; files as" \
  "mails; $(wc -l <"$work/help") options agree with --help"
