#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default: build), Release unless told.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
type=${BUILD_TYPE:-Release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" "$@"
