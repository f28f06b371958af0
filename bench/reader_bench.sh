#!/usr/bin/env bash
# Response reader throughput on 1 MB and 4 MB next to Python's xmlrpc.client.loads, on a release
# build. Goals: at least 3x Python, 4 MB within 4.5x of 1 MB (exit status 1 when one is missed).
# Usage: bench/reader_bench.sh [build folder, default build-release] [runs, default 7]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
ninja -C "$build" bench_reader
"$build"/bench/bench_reader "${2:-7}"
