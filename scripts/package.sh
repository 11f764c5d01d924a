#!/usr/bin/env bash
# Builds the Debian package: a Release build, stripped, packed by CPack from the same install
# rules as `cmake --install`. Prints the package's path.
#   bash scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --package >&2
build=build-package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELANTO_TESTS=OFF -DVELANTO_BENCH=OFF >&2
cmake --build "$build" >&2
(cd "$build" && rm -f ./*.deb && cpack -G DEB >&2)
ls "$PWD/$build"/*.deb
