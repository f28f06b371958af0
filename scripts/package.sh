#!/usr/bin/env bash
# Builds the Debian package: installs what is missing, makes a release build of the program alone
# (no tests) in build-package/ with Debian's hardening flags, and leaves
# dist/vestrak_<version>_<arch>.deb. Install it with: apt install ./dist/vestrak_*.deb
# Arguments are passed to CMake (-DVESTRAK_PACKAGE_MAINTAINER="Name <address>").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --package

dir=build-package
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# The "package" build of CMakePresets.json; the optimisation comes from dpkg-buildflags (-O2, as
# Debian builds), not from the build type.
scripts/build.sh package \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" "$@"

rm -f "$dir"/vestrak_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
mkdir -p dist
debs=("$dir"/vestrak_*.deb)
rm -f dist/vestrak_*.deb
cp "${debs[@]}" dist/
echo "dist/${debs[0]##*/}"
