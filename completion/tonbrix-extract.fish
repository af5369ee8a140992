# SPDX-License-Identifier: MIT
# fish completion for tonbrix-extract: every option of --help (the packaging tests check the
# two lists agree), folders after -o, any file as a mail.

complete -c tonbrix-extract -s h -l help -d 'Print a summary of the options and exit'
complete -c tonbrix-extract -l version -d 'Print the version and exit'
complete -c tonbrix-extract -l classic -d 'Read mail by the rules of the window'
complete -c tonbrix-extract -s o -l output-dir -x -a '(__fish_complete_directories (commandline -ct))' -d 'Folder to write into'
complete -c tonbrix-extract -s f -l force -d 'Replace files present before the run'
complete -c tonbrix-extract -s l -l list -d 'Write nothing; list every MIDI part'
complete -c tonbrix-extract -s r -l recursive -d 'Read the folders given and their subfolders'
complete -c tonbrix-extract -s j -l jobs -x -d 'Read N messages at a time'
complete -c tonbrix-extract -s q -l quiet -d 'Print no notes'
# A mail is any file, whatever its name; "-" is standard input. Files are fish's default.
# After --help or --version nothing more is read.
complete -c tonbrix-extract -n '__fish_contains_opt -s h help version' -f
