#!/usr/bin/env bash
# Configures and builds marrick into build/ (or the directory in BUILD_DIR).
# Extra arguments go to CMake, for example -DCMAKE_BUILD_TYPE=Release.
# With ccache installed (scripts/setup.sh installs it) compilations are cached across build
# directories and clones: paths are hashed relative to the clone's parent directory.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd .. && pwd)}" CCACHE_NOHASHDIR=1
  ccache --max-size=20G >/dev/null 2>&1 || true
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build_dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
cmake --build "$build_dir"
