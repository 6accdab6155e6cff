#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default: build), Release unless told.
# When docs/node_modules is there (npm ci in docs/, as scripts/test.sh does),
# the build also renders the API reference page from docs/openapi.yaml;
# without it /docs/api says how to get it. Configuring on each run notices.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
type=${BUILD_TYPE:-Release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" "$@"
