#!/bin/bash
# SPDX-License-Identifier: MIT
# Builds the Debian package from a build's install, then checks it as a system would
# receive it: its name, its fields (dependencies found by dpkg-shlibdeps), the files it
# holds and their owners, lintian, and the programs, manual pages and completion run
# from a copy unpacked into a folder of its own.
# Usage: deb_check.sh CPACK_CONFIG VERSION SOURCE_DIR [DEB]
# With DEB, that package is checked instead of one built from CPACK_CONFIG.
set -euo pipefail
config=$1
version=$2
source=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=${4-}
if [[ -z $deb ]]; then
  # A strict umask, so that any mode the package leaves to it shows.
  (umask 077 && cpack -G DEB --config "$config" -B "$work/out") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  deb=$work/out/tonbrix_${version}_amd64.deb
  [[ -f $deb ]] || fail "no $(basename "$deb"); cpack made: $(ls "$work/out")"
fi

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == tonbrix ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), want $version"
[[ $(field Architecture) == amd64 ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# Only dpkg-shlibdeps writes versioned library packages such as these.
for library in 'libc6 (>= ' 'libqt6widgets6 (>= ' 'libqt6core6 (>= '; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks '$library': $depends"
done
[[ $(field Recommends) == *fonts-ipafont-gothic* ]] || fail "Recommends: $(field Recommends)"

dpkg-deb -c "$deb" >"$work/contents"
awk '{ print $2 }' "$work/contents" | sort -u >"$work/owners"
[[ $(cat "$work/owners") == root/root ]] || fail "owners: $(tr '\n' ' ' <"$work/owners")"
awk '{ print $6 }' "$work/contents" | grep -v '/$' | sort >"$work/files"
# Folders and programs 0755, every other file 0644.
awk '$1 != ($6 ~ /\/$/ ? "drwxr-xr-x" : $6 ~ /^\.\/usr\/bin\// ? "-rwxr-xr-x" : "-rw-r--r--")' \
  "$work/contents" >"$work/modes"
[[ ! -s $work/modes ]] || { cat "$work/modes" >&2; fail "modes other than 0755 and 0644"; }
sort >"$work/expected" <<EOF2
./usr/bin/tonbrix
./usr/bin/tonbrix-extract
./usr/share/applications/org.tonbrix.Tonbrix.desktop
./usr/share/bash-completion/completions/tonbrix-extract
./usr/share/fish/vendor_completions.d/tonbrix-extract.fish
./usr/share/doc/tonbrix/changelog.gz
./usr/share/doc/tonbrix/copyright
./usr/share/icons/hicolor/16x16/apps/org.tonbrix.Tonbrix.png
./usr/share/icons/hicolor/24x24/apps/org.tonbrix.Tonbrix.png
./usr/share/icons/hicolor/32x32/apps/org.tonbrix.Tonbrix.png
./usr/share/icons/hicolor/48x48/apps/org.tonbrix.Tonbrix.png
./usr/share/icons/hicolor/64x64/apps/org.tonbrix.Tonbrix.png
./usr/share/icons/hicolor/128x128/apps/org.tonbrix.Tonbrix.png
./usr/share/icons/hicolor/256x256/apps/org.tonbrix.Tonbrix.png
./usr/share/icons/hicolor/scalable/apps/org.tonbrix.Tonbrix.svg
./usr/share/locale/ja/LC_MESSAGES/tonbrix-extract.mo
./usr/share/man/man1/tonbrix-extract.1.gz
./usr/share/man/man1/tonbrix.1.gz
./usr/share/man/ja/man1/tonbrix-extract.1.gz
./usr/share/man/ja/man1/tonbrix.1.gz
./usr/share/metainfo/org.tonbrix.Tonbrix.metainfo.xml
./usr/share/zsh/vendor-completions/_tonbrix-extract
EOF2
diff -u "$work/expected" "$work/files" >&2 || fail "the package's files differ from the list"

# Errors and warnings fail; infos (the hardening flags of a build without Debian's
# build flags, for one) are shown.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning --display-info "$deb" >"$work/lintian" 2>&1 ||
    { cat "$work/lintian" >&2; fail "lintian"; }
  grep -v 'root privileges' "$work/lintian" || true
fi

root=$work/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin

# The desktop entry starts a program of the package and names an icon it holds; the
# metainfo launches that entry.
entry=$root/usr/share/applications/org.tonbrix.Tonbrix.desktop
exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
[[ -n $exec && -x $bin/$exec ]] || fail "Exec=$exec is no program of the package"
icon=$(sed -n 's/^Icon=//p' "$entry")
for size in 16x16 32x32 48x48 64x64 128x128 256x256; do
  [[ -f $root/usr/share/icons/hicolor/$size/apps/$icon.png ]] || fail "no $size icon '$icon'"
done
grep -q "<launchable type=\"desktop-id\">$(basename "$entry")</launchable>" \
  "$root/usr/share/metainfo/org.tonbrix.Tonbrix.metainfo.xml" || fail "metainfo launches no $entry"
[[ $("$bin/tonbrix-extract" --version) == "tonbrix-extract $version" ]] ||
  fail "--version printed '$("$bin/tonbrix-extract" --version)'"
out=$("$bin/tonbrix-extract" -o "$work/midi" "$source/tests/data/tune.eml")
[[ $out == "$work/midi/tune.mid" ]] || fail "extraction printed '$out'"
cmp "$work/midi/tune.mid" "$source/tests/data/tune.mid" || fail "extracted bytes differ"

# The window starts and stays in its message loop until stopped.
status=0
QT_QPA_PLATFORM=offscreen timeout 3 "$bin/tonbrix" >"$work/window.log" 2>&1 || status=$?
[[ $status -eq 124 ]] || { cat "$work/window.log" >&2; fail "tonbrix ended with $status"; }

[[ $(changelog=$(zcat "$root/usr/share/doc/tonbrix/changelog.gz") &&
  dpkg-parsechangelog -l- -S Version <<<"$changelog") == "$version" ]] ||
  fail "the changelog's newest entry is not $version"
for page in tonbrix tonbrix-extract; do
  MANPATH=$root/usr/share/man man "$page" 2>&1 | grep -q "^NAME" || fail "man $page"
  # Japanese is shown only in a locale that can show it.
  LC_ALL=C.UTF-8 MANPATH=$root/usr/share/man man -L ja "$page" 2>&1 | grep -q "^名前" ||
    fail "man -L ja $page"
done
sh "$here/man_check.sh" "$root/usr/share/man/man1/tonbrix-extract.1.gz" "$bin/tonbrix-extract"
sh "$here/man_check.sh" "$root/usr/share/man/ja/man1/tonbrix-extract.1.gz" "$bin/tonbrix-extract"
bash "$here/completion_check.sh" "$root/usr/share" "$bin/tonbrix-extract"
bash "$here/shell_completion_check.sh" zsh "$root/usr/share" "$bin/tonbrix-extract"
bash "$here/shell_completion_check.sh" fish "$root/usr/share" "$bin/tonbrix-extract"
echo "package $(basename "$deb"): fields, files, lintian, programs, manual pages and completions pass"
