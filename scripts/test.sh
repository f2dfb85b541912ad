#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite. Tests start the servers they need
# (redis-server, the gateway test server, a local platform API) on free loopback ports.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure --timeout 600 -j "$(nproc)"
