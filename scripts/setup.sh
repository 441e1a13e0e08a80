#!/usr/bin/env bash
# Installs what Pelorin needs on Debian 12 (idempotent).
#   scripts/setup.sh          to build and run the Linux program
#   scripts/setup.sh --all    also the Windows cross-build, wine and the test tools
# Third-party sources that Debian ships only as source packages are unpacked into build/_deps.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  cmake ninja-build g++ pkg-config ccache
  googletest nlohmann-json3-dev libstb-dev libboost-dev libssl-dev zlib1g-dev
  dpkg-dev xz-utils curl xdg-utils ffmpeg
  libx11-dev libxrandr-dev libpulse-dev
  libcurl4-openssl-dev libsecret-1-dev libnotify-dev
)
if [ "${1:-}" = "--all" ]; then
  PACKAGES+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine libbenchmark-dev libopencv-dev python3-pil fonts-dejavu-extra)
  # The fuzz targets: clang, its libFuzzer runtime and the symbolizer for their reports.
  PACKAGES+=(clang-14 libclang-rt-14-dev llvm-14)
  # Notification tests: a private session bus.
  PACKAGES+=(dbus-daemon)
  # Capture tests: a private X server with two monitors, a private sound server, and their clients.
  PACKAGES+=(xvfb x11-utils x11-xserver-utils xdotool pulseaudio pulseaudio-utils)
  # Page tests: headless Chromium, and fonts for the page's five languages in its screenshots.
  PACKAGES+=(chromium fonts-noto-cjk fonts-noto-core)
  command -v npm >/dev/null || PACKAGES+=(nodejs npm)
  # Release packages (scripts/package.sh and its tests): the archive and the trailer's JSON, and
  # the manual page's check.
  PACKAGES+=(python3 groff-base)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# cpp-httplib: Debian's -dev package holds declarations only, and the Windows build needs the
# whole single header, so both builds take it from Debian's source package (with its patches). Its
# own split.py cuts it into declarations and one source file, compiled once per build instead of in
# every file that includes it.
DEPS=build/_deps
apt_dir=""
zip_dir=""
trap 'for d in "$apt_dir" "$zip_dir"; do [ -z "$d" ] || rm -rf "$d"; done' EXIT
if [ ! -f "$DEPS/httplib/split/httplib.cc" ]; then
  echo "setup: fetching the cpp-httplib source package"
  apt_dir=$(mktemp -d)
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/src"
  key=/usr/share/keyrings/debian-archive-keyring.gpg
  cat > "$apt_dir/sources.list" <<LIST
deb-src [signed-by=$key] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$key] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$key] http://deb.debian.org/debian-security bookworm-security main
LIST
  opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1
        -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update -qq
  (cd "$apt_dir/src" && apt-get "${opts[@]}" source -qq cpp-httplib >/dev/null 2>&1)
  header=$(find "$apt_dir/src" -maxdepth 2 -name httplib.h | head -n 1)
  [ -n "$header" ] || { echo "setup: cpp-httplib source has no httplib.h" >&2; exit 1; }
  grep -q 'CPPHTTPLIB_VERSION "0\.11\.' "$header" || { echo "setup: unexpected cpp-httplib version" >&2; exit 1; }
  mkdir -p "$DEPS/httplib"
  cp "$header" "$DEPS/httplib/httplib.h"
  python3 "$(dirname "$header")/split.py" -o "$DEPS/httplib/split" >/dev/null
fi

# minizip (ZIP reading, both builds): zlib's contrib/minizip from Debian's zlib source package,
# compiled against the system zlib (Linux) or libz-mingw-w64-dev (Windows).
if [ ! -f "$DEPS/minizip/unzip.c" ]; then
  echo "setup: fetching the zlib source package (minizip)"
  zip_dir=$(mktemp -d)
  mkdir -p "$zip_dir/lists/partial" "$zip_dir/cache/archives/partial" "$zip_dir/src"
  key=/usr/share/keyrings/debian-archive-keyring.gpg
  echo "deb-src [signed-by=$key] http://deb.debian.org/debian bookworm main" > "$zip_dir/sources.list"
  opts=(-o "Dir::Etc::SourceList=$zip_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o "Dir::State::Lists=$zip_dir/lists" -o "Dir::Cache=$zip_dir/cache" -o Debug::NoLocking=1
        -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update -qq
  (cd "$zip_dir/src" && apt-get "${opts[@]}" source -qq zlib >/dev/null 2>&1) || true
  src=$(find "$zip_dir/src" -maxdepth 3 -type d -path '*/contrib/minizip' | head -n 1)
  if [ -z "$src" ] || [ ! -f "$src/unzip.c" ]; then
    echo "setup: zlib source has no contrib/minizip" >&2
    exit 1
  fi
  mkdir -p "$DEPS/minizip"
  cp "$src"/{unzip.c,unzip.h,ioapi.c,ioapi.h,crypt.h} "$DEPS/minizip/"
fi
# Node packages for the tests, each pinned by its lock file: the page tests' playwright-core.
if [ "${1:-}" = "--all" ]; then
  npm ci --prefix tests/web --no-audit --no-fund --loglevel=error
  # Windows ffmpeg and ffprobe for the Windows tests under wine (pinned in tests/wine-tools), in the
  # build tree only (never in the release archive), linked into one folder for wine's search path.
  # Installed again only when the lock file changes.
  wine_tools=build/wine-tools
  if ! cmp -s tests/wine-tools/package-lock.json "$wine_tools/package-lock.json" ||
     [ ! -f "$wine_tools/bin/ffmpeg.exe" ] || [ ! -f "$wine_tools/bin/ffprobe.exe" ]; then
    echo "setup: installing the Windows ffmpeg and ffprobe for the tests under wine"
    rm -rf "$wine_tools"
    mkdir -p "$wine_tools/bin"
    cp tests/wine-tools/package.json tests/wine-tools/package-lock.json "$wine_tools/"
    npm ci --prefix "$wine_tools" --os=win32 --cpu=x64 --no-audit --no-fund --loglevel=error
    for tool in ffmpeg ffprobe; do
      exe=node_modules/@$tool-installer/win32-x64/$tool.exe
      [ -f "$wine_tools/$exe" ] || { echo "setup: $wine_tools/$exe was not installed" >&2; exit 1; }
      ln -sfn "../$exe" "$wine_tools/bin/$tool.exe"
    done
  fi
fi
echo "setup: ready"
