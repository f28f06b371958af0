#!/usr/bin/env bash
# Base64 throughput next to coreutils base64, on a release build.
# Usage: bench/base64_bench.sh [build folder, default build-release] [megabytes] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
ninja -C "$build" bench_base64
"$build"/bench/bench_base64 "${2:-16}" "${3:-5}"
