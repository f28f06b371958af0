#!/usr/bin/env bash
# Installs what is missing, builds Vestrak with its tests and runs every test: first the normal
# build (warnings are errors; the fuzz targets replay their seeds once there), then the Debian
# package and its test, then the C++ tests and the fuzz targets (libFuzzer) again under ASan+UBSan,
# then a ThreadSanitizer build and a short soak of the real binary under load and faults.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test

jobs=$(nproc)

echo "== Build (warnings as errors)"
scripts/build.sh default
echo "== Tests"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900)

# The package gets a release build of the program alone (no tests) in build-package/; its test
# unpacks it and runs it as throwaway users in namespaces of its own (see tests/package).
echo "== Debian package"
scripts/package.sh
(cd tests/package && python3 -m unittest -v test_package)

echo "== Build with AddressSanitizer and UndefinedBehaviorSanitizer (clang)"
scripts/build.sh asan
echo "== Tests under the sanitizers"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 900 -L '^(core|text|peer|http|net|rules|system|widgets|xmlrpc|app|dispatch|fuzz)$')

echo "== ThreadSanitizer build and tests (clang)"
scripts/tsan.sh
# The short soak runs on its own, after everything else, so no other test's load blurs its figures.
echo "== Short soak (about 2 minutes)"
(cd tests/soak && PYTHONPATH="$PWD/../support" VESTRAK_BIN="$PWD/../../build/app/vestrak" python3 -m unittest -v test_soak_short)
