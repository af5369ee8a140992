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
complete -c tonbrix-extract -s q -l quiet -d 'Print no notes and no summary'
complete -c tonbrix-extract -l manifest -r -F -d 'Write a JSON Lines record of every MIDI file found'
complete -c tonbrix-extract -l json -d 'With -l, print the listing as JSON Lines'
complete -c tonbrix-extract -l unique -d 'Write no file whose bytes were written already'
complete -c tonbrix-extract -l new -d 'Read only messages no earlier --new run has read'
complete -c tonbrix-extract -l no-dates -d 'Leave files the time of writing, not the mail Date'
complete -c tonbrix-extract -l name -x -d 'Name the files by a template ({name} {date:FORMAT} ...)'
complete -c tonbrix-extract -l since -x -d 'Read only messages of this day (YYYY-MM-DD) or later'
complete -c tonbrix-extract -l before -x -d 'Read only messages before this day (YYYY-MM-DD)'
complete -c tonbrix-extract -l from -x -d 'Read only messages whose From address holds this'
complete -c tonbrix-extract -l min-size -x -d 'Write only MIDI files of at least this many bytes'
complete -c tonbrix-extract -l cacert -r -F -d 'With imaps://, trust the certificates of this PEM file too'
complete -c tonbrix-extract -l password-command -x -d 'With imaps://, the command that prints the password'
# A mail is any file, whatever its name; "-" is standard input. Files are fish's default.
# After --help or --version nothing more is read.
complete -c tonbrix-extract -n '__fish_contains_opt -s h help version' -f
