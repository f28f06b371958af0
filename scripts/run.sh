#!/usr/bin/env bash
# Installs what is missing, builds Vestrak and starts it. Its settings file, Vestrak.ini, is
# created beside the executable (build/app/Vestrak.ini) at the first browser request.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh default -DBUILD_TESTING=OFF
exec build/app/vestrak
