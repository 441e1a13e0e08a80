#!/usr/bin/env bash
# zip_test.sh SOURCE_DIR VERSION: scripts/package.sh windows around a stand-in Pelorin.exe: the
# archive's files (no ffmpeg among them, though the tests' Windows ffmpeg lies in the build folder),
# the exact trailer for a site URL that needs JSON escaping, no trailer without
# --site, and refusal of a site URL that the program would ignore.
set -euo pipefail
src=$1
version=$2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$tmp/build/bin" "$tmp/build/wine-tools/bin"
exe="$tmp/build/bin/Pelorin.exe"
printf 'MZ' > "$tmp/build/wine-tools/bin/ffmpeg.exe"
printf 'MZ' > "$tmp/build/wine-tools/bin/ffprobe.exe"
{ printf 'not an executable'; head -c 20000 /dev/urandom; } > "$exe"
cp "$exe" "$tmp/original.exe"
zip="$tmp/dist/Pelorin-$version-windows-x64.zip"

pack() { PL_BUILD_DIR="$tmp/build" PL_DIST_DIR="$tmp/dist" bash "$src/scripts/package.sh" windows "$@"; }

# check ZIP TRAILER: the archive holds the exe (the original bytes followed by TRAILER), the
# quick-start and every licence text.
check() {
  python3 - "$1" "$tmp/original.exe" "$2" <<'PY'
import sys, zipfile
archive, original, trailer = sys.argv[1], sys.argv[2], sys.argv[3].encode()
with zipfile.ZipFile(archive) as z:
    bad = z.testzip()
    if bad:
        sys.exit(f"{bad} is damaged in the archive")
    names = set(z.namelist())
    want = {"Pelorin.exe", "README-windows.txt"} | {f"licenses/{n}.txt" for n in (
        "README", "gcc-runtime", "GPL-3", "mingw-w64", "winpthreads", "zlib", "minizip",
        "boost", "nlohmann-json", "cpp-httplib", "stb")}
    if want - names:
        sys.exit(f"missing from the archive: {sorted(want - names)}; it holds {sorted(names)}")
    if names - want:
        sys.exit(f"the archive holds more than it should: {sorted(names - want)}")
    # The program fetches its own ffmpeg at first start; the tests' Windows builds stay out.
    tools = [n for n in names if n.lower().rsplit("/", 1)[-1] in ("ffmpeg.exe", "ffprobe.exe")]
    if tools:
        sys.exit(f"the archive holds {tools}")
    exe = z.read("Pelorin.exe")
    base = open(original, "rb").read()
    if exe != base + trailer:
        sys.exit(f"Pelorin.exe ends with {exe[len(base) - 8:]!r}, want the original bytes and {trailer!r}")
    readme = z.read("README-windows.txt").decode()
    for text in ("Pelorin.exe", "http://127.0.0.1:47321/", "%APPDATA%\\Pelorin", "%LOCALAPPDATA%\\Pelorin"):
        if text not in readme:
            sys.exit(f"README-windows.txt does not mention {text}")
    if "\r\n" not in readme or "\n" in readme.replace("\r\n", ""):
        sys.exit("README-windows.txt must have Windows line ends")
    if "GCC RUNTIME LIBRARY EXCEPTION" not in z.read("licenses/gcc-runtime.txt").decode():
        sys.exit("gcc-runtime.txt lacks the runtime library exception")
PY
}

# A site with a quote and a backslash, which must come out JSON-escaped.
pack --site 'https://example.org/a"b\c'
check "$zip" '#PLCONFIG#{"site":"https://example.org/a\"b\\c"}#END#' || fail "archive with --site"
cmp -s "$exe" "$tmp/original.exe" || fail "the build's own Pelorin.exe was changed"

rm -rf "$tmp/dist"
pack
check "$zip" '' || fail "archive without --site"

# Sites that the program would not accept are refused, and leave no archive.
for bad in 'http://example.org/' 'HTTPS://example.org/' 'ftp://example.org/' ''; do
  rm -rf "$tmp/dist"
  if pack --site "$bad" 2>/dev/null; then fail "--site '$bad' was accepted"; fi
  [ ! -e "$zip" ] || fail "--site '$bad' left an archive"
done
echo "package_windows_zip: ok"
