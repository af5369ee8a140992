# SPDX-License-Identifier: MIT
# Sourced by the packaging checks: what a program's --help text declares.

# Prints every option name that PROGRAM --help lists, one per line, sorted: the names
# before the first run of two blanks on each indented line that starts with "-".
help_options() {
  "$1" --help | sed -n 's/^ \{1,\}\(-[^ ].*\)$/\1/p' | sed 's/  .*//' |
    tr ', |' '\n\n\n' | grep -E '^--?[A-Za-z0-9]' | sort -u
}

# Prints the exit statuses that the "Exit status:" paragraph of PROGRAM --help names.
help_exit_statuses() {
  "$1" --help | sed -n '/^Exit status:/,$p' | tr -s ' ,.;:' '\n' | grep -E '^[0-9]+$' | sort -u
}
