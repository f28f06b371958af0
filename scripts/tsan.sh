#!/usr/bin/env bash
# ThreadSanitizer build (clang) of the binary and of the tests of the endpoint (its server and
# event loop), the settings file, the HTTP client's cancellation and the study opener's worker
# thread; every run must end without a report. Qt and the system libraries are not instrumented:
# scripts/tsan.supp names the few reports that come from inside them, and nothing else.
#
# Usage: scripts/tsan.sh   (the "tsan" build of CMakePresets.json, in build-tsan/)
# As root the black-box part runs in a private network namespace, so port 3000 stays free.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# The black-box tests and the soak share the helpers in tests/support.
export PYTHONPATH="$root/tests/support"
dir=build-tsan

echo "== ThreadSanitizer build (clang) in $dir"
tests=(http_test_server http_test_epoll_loop text_test_ini_file net_test_http_client app_test_settings
       app_test_settings_watch
       app_test_study_opener)
targets=(--target vestrak)
for t in "${tests[@]}"; do targets+=(--target "$t"); done
scripts/build.sh "${targets[@]}" tsan

# halt_on_error: the first report fails the run with exit code 66, in a test program and in the
# binary alike (the black-box tests expect exit code 0 after SIGTERM).
export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp halt_on_error=1 exitcode=66 second_deadlock_stack=1 print_suppressions=0"
export QT_QPA_PLATFORM=offscreen

echo "== Endpoint and settings tests under ThreadSanitizer"
for t in "${tests[@]}"; do
  echo "-- $t"
  "$dir/tests/$t"
done

echo "== Hand-over to the main thread under ThreadSanitizer (the real binary)"
# The browser requests run on the endpoint's threads and arm the study timer on the main thread,
# whose runs talk to the viewer stand-in on the opener's worker thread; the soak driver adds 64 concurrent clients,
# hostile requests, faulty viewer answers and settings edits. The binary is slower under TSan, so
# the latency goal is not judged there; a report stops the binary and fails the run.
blackbox() {
  cd "$root/tests/blackbox"
  VESTRAK_BIN="$root/$dir/app/vestrak" python3 -m unittest test_endpoint test_open_study
  python3 "$root/tests/soak/soak.py" --bin "$root/$dir/app/vestrak" --minutes 1 --seed 7 --tsan
}
if [[ $(id -u) -eq 0 && -z "${VESTRAK_TSAN_NETNS:-}" ]]; then
  export VESTRAK_TSAN_NETNS=1 VESTRAK_SOAK_NETNS=1 root dir
  export -f blackbox
  unshare -n bash -c 'ip link set lo up && blackbox'
else
  blackbox
fi
echo "== ThreadSanitizer: no reports"
