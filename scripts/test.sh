#!/usr/bin/env bash
# Sets up, builds and runs every test: the Linux tests natively, the Windows tests under wine, the
# Linux tests again with AddressSanitizer and UndefinedBehaviorSanitizer (preset linux-asan), and
# each fuzz target for a short time (preset fuzz). Extra arguments go to every ctest run (e.g. -L core).
# The output ends with the closing ctest summaries of all runs, a failed run's last; the exit status
# is non-zero when a build or any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --all

for preset in linux windows linux-asan fuzz; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
passed=()
failed=()
# run NAME ARGS...: one ctest run, its output kept for the closing summary.
run() {
  local name=$1
  shift
  echo "== $name"
  if ctest "$@" 2>&1 | tee "$logs/$name"; then passed+=("$name"); else failed+=("$name"); fi
}

# The long end-to-end evening (label e2e-long, about 35 minutes) runs only when asked for by name
# (scripts/test.sh -L e2e-long); it skips itself without PL_E2E_LONG.
long=(-LE '^e2e-long$')
case " $* " in
  *e2e-long*) export PL_E2E_LONG=1; long=() ;;
esac
run linux --preset linux "${long[@]}" "$@"

echo "== Windows tests (wine)"
export WINEPREFIX="$PWD/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY
if [ ! -f "$WINEPREFIX/.pelorin-ready" ]; then
  wineboot -i >/dev/null 2>&1
  # No display here: wine's null graphics driver.
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  touch "$WINEPREFIX/.pelorin-ready"
fi
run windows --preset windows "$@"
wineserver -k >/dev/null 2>&1 || true

# LeakSanitizer stops the threads it scans through ptrace; where that is not allowed it cannot run
# at all, and every test would fail for it.
printf 'int main() { return 0; }\n' > "$logs/probe.cpp"
if g++ -fsanitize=address "$logs/probe.cpp" -o "$logs/probe" && ! ASAN_OPTIONS=detect_leaks=1 "$logs/probe" 2>/dev/null; then
  echo "test.sh: LeakSanitizer cannot run on this machine; leak checks are off" >&2
  export ASAN_OPTIONS=detect_leaks=0
fi
# The end-to-end and browser runs are left out here: the whole program under the sanitizers cannot
# keep up with live recording on two cores, and its parts are covered by the other tests. The
# package tests would only package the sanitizer build.
run linux-asan --preset linux-asan -LE 'e2e|web|package' "$@"
run fuzz --preset fuzz "$@"

echo "== Summary"
for name in "${passed[@]}" "${failed[@]}"; do
  echo "-- $name"
  if grep -q 'tests passed, ' "$logs/$name"; then
    sed -n '/tests passed, /,$p' "$logs/$name"
  else
    tail -n 3 "$logs/$name"
  fi
done
[ ${#failed[@]} -eq 0 ]
