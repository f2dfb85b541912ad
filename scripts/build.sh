#!/usr/bin/env bash
# Configures and builds marrick into build/ (or the directory in BUILD_DIR).
# Extra arguments go to CMake, for example -DCMAKE_BUILD_TYPE=Release.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
cmake --build "$build_dir"
