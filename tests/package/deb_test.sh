#!/usr/bin/env bash
# deb_test.sh SOURCE_DIR BUILD_DIR VERSION: makes the .deb with scripts/package.sh linux from
# BUILD_DIR and checks it without installing it: control fields, every shared library the programs
# need is provided by a package in Depends, the file list, the trailer, and the packaged program runs.
set -euo pipefail
src=$1
build=$2
version=$3
site="https://example.org/pelorin"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

PL_BUILD_DIR="$build" PL_DIST_DIR="$tmp/dist" bash "$src/scripts/package.sh" linux --site "$site"
arch=$(dpkg --print-architecture)
deb="$tmp/dist/pelorin_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb; dist holds: $(ls "$tmp/dist")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pelorin ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = games ] || fail "Section: $(field Section)"
[ "$(field Homepage)" = "$site" ] || fail "Homepage: $(field Homepage)"
[[ "$(field Maintainer)" == *"<"*"@"*">" ]] || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description)" ] || fail "no Description"

# The package names in Depends, without versions or alternatives' bars.
depends=$(field Depends)
names=" $(echo "$depends" | tr ',|' '\n' | sed -e 's/(.*)//' -e 's/:any//' -e 's/ //g' | grep -v '^$' | tr '\n' ' ') "
for p in ffmpeg libpulse0; do
  [[ "$names" == *" $p "* ]] || fail "Depends lacks $p: $depends"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/pelorin ./usr/bin/pelorin-detect ./usr/share/man/man1/pelorin.1.gz ./usr/share/doc/pelorin/copyright \
         ./usr/share/applications/pelorin.desktop ./usr/share/icons/hicolor/64x64/apps/pelorin.png; do
  grep -qxF "$f" <<<"$contents" || fail "$f is not in the package: $contents"
done

root="$tmp/root"
dpkg-deb -x "$deb" "$root"

# Every NEEDED library of the packaged programs must come from a package named in Depends.
ldconfig -p > "$tmp/ldcache"
for exe in "$root/usr/bin/pelorin" "$root/usr/bin/pelorin-detect"; do
  needed=$(objdump -p "$exe" | awk '$1 == "NEEDED" {print $2}')
  [ -n "$needed" ] || fail "$exe needs no shared library?"
  for lib in $needed; do
    path=$(awk -v l="$lib" '$1 == l && /x86-64/ {print $NF; exit}' "$tmp/ldcache")
    [ -n "$path" ] || fail "$lib (needed by $exe) is not known to ldconfig"
    owner=""
    for p in "$path" "${path#/usr}" "/usr$path" "$(readlink -f "$path")"; do
      owner=$(dpkg -S "$p" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || fail "no package owns $path ($lib)"
    [[ "$names" == *" $owner "* ]] || fail "$lib comes from $owner, which is not in Depends: $depends"
  done
done

# The trailer is the very end of the packaged program, after stripping.
want="#PLCONFIG#{\"site\":\"$site\"}#END#"
got=$(tail -c ${#want} "$root/usr/bin/pelorin")
[ "$got" = "$want" ] || fail "the packaged program ends with '$got', not '$want'"

# The manual page is gzip'd roff of section 1 that formats without warnings.
gzip -t "$root/usr/share/man/man1/pelorin.1.gz" || fail "pelorin.1.gz is not gzip"
zcat "$root/usr/share/man/man1/pelorin.1.gz" | grep -q "^\.TH PELORIN 1 .*$version" || fail "pelorin.1 has no .TH line of $version"
if command -v groff >/dev/null; then
  warnings=$(zcat "$root/usr/share/man/man1/pelorin.1.gz" | groff -man -ww -z -Tutf8 2>&1) || true
  [ -z "$warnings" ] || fail "pelorin.1: $warnings"
fi
# The menu entry starts the program on the PATH with the installed icon.
entry="$root/usr/share/applications/pelorin.desktop"
grep -qx "Exec=pelorin" "$entry" && grep -qx "Icon=pelorin" "$entry" || fail "pelorin.desktop: $(cat "$entry")"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "pelorin.desktop does not validate"
fi
grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$root/usr/share/doc/pelorin/copyright" ||
  fail "copyright is not in Debian's format"

# The packaged programs start; --help and --version end at once (a time limit, and a private home,
# in case they do not).
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" XDG_DATA_HOME="$tmp/home/data" PL_NO_BROWSER=1
out=$(timeout 60 "$root/usr/bin/pelorin" --help) || fail "pelorin --help: status $?"
[[ "$out" == *"--replace"* && "$out" == *"http://127.0.0.1:47321/"* ]] || fail "pelorin --help printed: $out"
out=$(timeout 60 "$root/usr/bin/pelorin" --version) || fail "pelorin --version: status $?"
[ "$out" = "Pelorin $version" ] || fail "pelorin --version printed '$out', not 'Pelorin $version'"
[ ! -e "$tmp/home/config/Pelorin/log.txt" ] || fail "--help or --version started the program"
out=$(timeout 60 "$root/usr/bin/pelorin-detect" --help) || fail "pelorin-detect --help: status $?"
[[ "$out" == *"pelorin-detect"* ]] || fail "pelorin-detect --help printed: $out"
echo "package_deb: $(basename "$deb") ok; Depends: $depends"
