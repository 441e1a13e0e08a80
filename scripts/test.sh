#!/usr/bin/env bash
# Sets up, builds and runs every test: the Linux tests natively, the Windows tests under wine, the
# Linux tests again with AddressSanitizer and UndefinedBehaviorSanitizer (preset linux-asan), and
# each fuzz target for a short time (preset fuzz). Extra arguments go to every ctest run (e.g. -L core).
#   scripts/test.sh [ctest args]                    every preset
#   scripts/test.sh --preset P [ctest args]         one preset (linux, windows, linux-asan, fuzz)
# Setting up is skipped when it already ran since scripts/setup.sh or a test lock file last changed.
# The output ends with the closing ctest summaries of all runs, a failed run's last; the exit status
# is non-zero when a build or any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=(linux windows linux-asan fuzz)
if [ "${1:-}" = "--preset" ]; then
  [ $# -ge 2 ] || { echo "test.sh: --preset needs a name: ${presets[*]}" >&2; exit 2; }
  case " ${presets[*]} " in
    *" $2 "*) presets=("$2") ;;
    *) echo "test.sh: unknown preset $2 (one of: ${presets[*]})" >&2; exit 2 ;;
  esac
  shift 2
fi

stamp=build/.setup-all
if [ ! -f "$stamp" ] || [ scripts/setup.sh -nt "$stamp" ] || [ tests/web/package-lock.json -nt "$stamp" ] ||
   [ tests/wine-tools/package-lock.json -nt "$stamp" ]; then
  bash scripts/setup.sh --all
  mkdir -p build && touch "$stamp"
fi

for preset in "${presets[@]}"; do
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

# The Linux tests run one per core at a time, the end-to-end and browser runs alone. Under wine they
# run one at a time: wine's processes of one prefix slow each other down far more than they gain.
par=(-j "$(nproc)")

run_linux() { run linux --preset linux "${par[@]}" "${long[@]}" "$@"; }

run_windows() {
  echo "== Windows tests (wine)"
  (
    # winedbg off: a test that crashes then ends at once with an error instead of waiting, with its
    # output redirected, for a debugger that never finishes.
    export WINEPREFIX="$PWD/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d" WINEARCH=win64
    unset DISPLAY
    if [ ! -f "$WINEPREFIX/.pelorin-ready" ]; then
      wineboot -i >/dev/null 2>&1
      # No display here: wine's null graphics driver.
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
      # The desktop wineboot started went without a graphics driver (there is no display): until it
      # restarts with the null driver, no program of the prefix can make a window.
      wineserver -k >/dev/null 2>&1 || true
      touch "$WINEPREFIX/.pelorin-ready"
    fi
    status=0
    ctest --preset windows "$@" 2>&1 | tee "$logs/windows" || status=1
    wineserver -k >/dev/null 2>&1 || true
    exit $status
  ) && passed+=(windows) || failed+=(windows)
}

run_asan() {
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
  run linux-asan --preset linux-asan "${par[@]}" -LE 'e2e|web|package' "$@"
}

run_fuzz() { run fuzz --preset fuzz "${par[@]}" "$@"; }

for preset in "${presets[@]}"; do
  case $preset in
    linux) run_linux "$@" ;;
    windows) run_windows "$@" ;;
    linux-asan) run_asan "$@" ;;
    fuzz) run_fuzz "$@" ;;
  esac
done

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
