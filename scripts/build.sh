#!/usr/bin/env bash
# Configures and builds one of the builds in CMakePresets.json (default: "default", into build/),
# with extra CMake arguments after the preset's name. Each --target before the name limits the
# build to the targets named; JOBS, when set, limits the parallel jobs. ccache is used when
# installed.
#
# Usage: scripts/build.sh [--target NAME]... [PRESET [CMAKE_ARGUMENTS...]]
set -euo pipefail
cd "$(dirname "$0")/.."
targets=()
while [[ "${1:-}" == --target ]]; do
  [[ $# -ge 2 ]] || { echo "build.sh: --target needs a name" >&2; exit 2; }
  targets+=("$2")
  shift 2
done
preset="${1:-default}"
shift || true
extra=()
if command -v ccache >/dev/null; then extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake --preset "$preset" "${extra[@]}" "$@" >/dev/null
cmake --build --preset "$preset" ${JOBS:+-j "$JOBS"} ${targets[@]+--target "${targets[@]}"}
