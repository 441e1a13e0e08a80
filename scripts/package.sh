#!/usr/bin/env bash
# Makes the release packages in dist/.
#   scripts/package.sh windows [--site URL]   dist/Pelorin-VERSION-windows-x64.zip: Pelorin.exe, a
#                                             quick-start text and the licences of what it contains
#   scripts/package.sh linux [--site URL]     dist/pelorin_VERSION_ARCH.deb (cpack)
# --site stamps the companion website's URL into the packaged program as its configuration trailer,
# #PLCONFIG#{"site":"URL"}#END# at the very end of the file (the Linux package also takes it as its
# Homepage). The program accepts only https:// sites (and http://127.0.0.1 for tests).
# Environment: PL_BUILD_DIR, the build folder (default build/windows or build/linux, configured with
# its preset when missing; another folder must already be configured, or hold bin/Pelorin.exe);
# PL_DIST_DIR, where the package goes (default dist).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: scripts/package.sh windows|linux [--site URL]" >&2; exit 2; }
[ $# -ge 1 ] || usage
target=$1
shift
site=""
has_site=0
while [ $# -gt 0 ]; do
  case $1 in
    --site) [ $# -ge 2 ] || usage; site=$2; has_site=1; shift 2 ;;
    *) usage ;;
  esac
done
case $target in windows|linux) ;; *) usage ;; esac

version=$(sed -n 's/^project(Pelorin VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "package: no project version in CMakeLists.txt" >&2; exit 1; }

trailer=""
if [ $has_site -eq 1 ]; then
  case $site in
    https://?*|http://127.0.0.1*) ;;
    *) echo "package: the site must be an https:// URL (the program ignores any other): '$site'" >&2; exit 1 ;;
  esac
  trailer=$(python3 -c 'import json, sys; print("#PLCONFIG#" + json.dumps({"site": sys.argv[1]}, separators=(",", ":")) + "#END#")' "$site")
  # The program looks for the trailer in the last 4,096 bytes of its file.
  [ ${#trailer} -le 4096 ] || { echo "package: the site URL is too long" >&2; exit 1; }
fi

build=${PL_BUILD_DIR:-build/$target}
case $build in /*) ;; *) build="$root/$build" ;; esac
dist=${PL_DIST_DIR:-dist}
case $dist in /*) ;; *) dist="$root/$dist" ;; esac

# build TARGETS...: brings the build folder up to date (a default folder is configured first).
build() {
  if [ ! -f "$build/build.ninja" ] && [ "$build" = "$root/build/$target" ]; then
    (cd "$root" && cmake --preset "$target" >/dev/null)
  fi
  if [ -f "$build/build.ninja" ]; then
    cmake --build "$build" --target "$@"
  fi
}

mkdir -p "$dist"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

if [ "$target" = windows ]; then
  build pelorin
  exe="$build/bin/Pelorin.exe"
  [ -f "$exe" ] || { echo "package: $exe is missing" >&2; exit 1; }
  mkdir -p "$stage/licenses"
  # A real executable (MZ) goes without its symbols; the trailer comes after that.
  if [ "$(head -c 2 "$exe")" = MZ ]; then
    x86_64-w64-mingw32-strip -o "$stage/Pelorin.exe" "$exe"
  else
    cp "$exe" "$stage/Pelorin.exe"
  fi
  printf '%s' "$trailer" >> "$stage/Pelorin.exe"
  sed 's/$/\r/' "$root/packaging/README-windows.txt" > "$stage/README-windows.txt"
  for f in "$root"/packaging/licenses/*.txt; do
    sed 's/$/\r/' "$f" > "$stage/licenses/$(basename "$f")"
  done
  out="$dist/Pelorin-$version-windows-x64.zip"
  python3 - "$stage" "$out.part" <<'PY'
import os, sys, zipfile
stage, out = sys.argv[1], sys.argv[2]
names = ["Pelorin.exe", "README-windows.txt"] + sorted(
    "licenses/" + n for n in os.listdir(os.path.join(stage, "licenses")))
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for n in names:
        z.write(os.path.join(stage, n), n)
PY
  mv "$out.part" "$out"
else
  build pelorin pelorin-detect
  [ -f "$build/CPackConfig.cmake" ] || { echo "package: $build is not a configured Linux build" >&2; exit 1; }
  opts=()
  [ -z "$site" ] || opts+=(-D "CPACK_DEBIAN_PACKAGE_HOMEPAGE=$site")
  PL_PACKAGE_TRAILER="$trailer" cpack --config "$build/CPackConfig.cmake" -B "$stage" "${opts[@]}" >&2
  debs=("$stage"/pelorin_"$version"_*.deb)
  [ -f "${debs[0]}" ] || { echo "package: cpack made no pelorin_${version}_*.deb" >&2; exit 1; }
  out="$dist/$(basename "${debs[0]}")"
  mv "${debs[0]}" "$out"
fi
echo "$out"
