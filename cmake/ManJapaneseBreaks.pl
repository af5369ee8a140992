#!/usr/bin/perl
# SPDX-License-Identifier: MIT
# Lets groff break lines of Japanese text, which has no blanks between words: a break point
# (\:) follows every kana, kanji and full-width sign, except an opening bracket and one that
# comes before a character that may not begin a line (、。」ー and small kana, as Japanese
# typesetting rules). groff 1.22 breaks such text nowhere else. A line of the source
# ending between two Japanese characters, or in a Japanese sign (、。）」：), adds no blank
# before the next. Reads roff (a page scdoc
# made) on standard input and writes it on standard output.
use strict;
use warnings;
binmode STDIN, ':encoding(UTF-8)';
binmode STDOUT, ':encoding(UTF-8)';

my $wide = qr/[\x{3000}-\x{30FF}\x{3400}-\x{9FFF}\x{F900}-\x{FAFF}\x{FF01}-\x{FF60}\x{FFE0}-\x{FFE6}]/;
my $noStart = qr/[\x{3001}\x{3002}\x{FF0C}\x{FF0E}\x{30FB}\x{FF1A}\x{FF1B}\x{FF1F}\x{FF01}\x{FF09}\x{300D}\x{300F}\x{3011}\x{3015}\x{3009}\x{300B}\x{30FC}\x{3041}\x{3043}\x{3045}\x{3047}\x{3049}\x{3063}\x{3083}\x{3085}\x{3087}\x{308E}\x{30A1}\x{30A3}\x{30A5}\x{30A7}\x{30A9}\x{30C3}\x{30E3}\x{30E5}\x{30E7}\x{30EE}\x{30F5}\x{30F6}\x{3005}]/;
my $punctuation = qr/[\x{3001}\x{3002}\x{FF09}\x{300D}\x{300F}\x{3011}\x{FF1A}]/;
my $opening = qr/[\x{FF08}\x{300C}\x{300E}\x{3010}\x{3014}\x{3008}\x{300A}]/;
# Font changes between two characters do not part them.
my $fonts = qr/(?:\\f(?:\[[^\]]*\]|\(..|.))*/;

my @lines = <STDIN>;
for my $i (0 .. $#lines) {
  my $line = $lines[$i];
  next if $line =~ /^\.TH /;
  # A line ending between two Japanese characters, or in a Japanese sign, is no space
  # before the next line's text (\c joins it on).
  my $next = $i < $#lines ? $lines[$i + 1] : '';
  my $joined = $next =~ /^(?:[^.'\n]|\\f)/ &&
               ($line =~ /^[^.'].*$wide$fonts\n\z/ && $next =~ /^$fonts$wide/ ||
                $line =~ /^[^.'].*$punctuation$fonts\n\z/);
  $line =~ s/(?!$opening)($wide)(?!$fonts$noStart)/$1\\:/g;
  $line =~ s/\n\z/\\c\n/ if $joined;
  $lines[$i] = $line;
}
print @lines;
