#!/usr/bin/env bash
# Configures and builds Vestrak into ./build (or the folder given, with extra CMake arguments after
# it). Each --target before the folder limits the build to the targets named; JOBS, when set,
# limits the parallel jobs.
#
# Usage: scripts/build.sh [--target NAME]... [BUILD_DIR [CMAKE_ARGUMENTS...]]
set -euo pipefail
cd "$(dirname "$0")/.."
targets=()
while [[ "${1:-}" == --target ]]; do
  [[ $# -ge 2 ]] || { echo "build.sh: --target needs a name" >&2; exit 2; }
  targets+=("$2")
  shift 2
done
dir="${1:-build}"
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" ${JOBS:+-j "$JOBS"} ${targets[@]+--target "${targets[@]}"}
