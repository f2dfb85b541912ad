#!/usr/bin/env bash
# Installs everything marrick needs to build, test and run, from Debian's archive and npm.
# Idempotent: packages already present are not fetched again. Run as root (or with sudo).
#   scripts/setup.sh [--bench]
# --bench also installs the official Node client that the benchmarks compare marrick with
# (bench/node); scripts/bench.sh asks for it, the build and the tests do not need it.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=false
case "${1:-}" in
  "") ;;
  --bench) bench=true ;;
  *) echo "usage: scripts/setup.sh [--bench]" >&2; exit 2 ;;
esac

packages=(
  # build
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  # libraries
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc libssl-dev
  libhiredis-dev libcurl4-openssl-dev libre2-dev libyaml-cpp-dev libtomlplusplus-dev
  nlohmann-json3-dev libcli11-dev libfmt-dev libasio-dev duktape-dev libcpp-httplib-dev
  prometheus-cpp-dev
  # tests, benchmarks and the demo
  libgtest-dev libgmock-dev libbenchmark-dev redis-server redis-tools openssl nodejs npm
  procps curl
  # sanitizer runs and fuzzing (scripts/sanitize.sh, scripts/fuzz.sh)
  clang-16 libfuzzer-16-dev libclang-rt-16-dev
  # the check of the systemd unit (systemd-analyze verify)
  systemd
  # the checks of packaging/: promtool (alert unit tests, dashboard queries, a live scrape),
  # yamllint (every YAML file), kubectl kustomize (the Kubernetes base), the time zones
  prometheus yamllint kubernetes-client tzdata util-linux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian's archive; any node and npm on PATH will do.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}")
  missing=("${missing[@]/npm}")
fi
# Any kubectl on PATH renders the Kubernetes base (kubectl kustomize); Debian's comes with
# kubernetes-client.
if command -v kubectl >/dev/null; then
  missing=("${missing[@]/kubernetes-client}")
fi
read -r -a missing <<<"${missing[*]}"

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The script libraries, at the exact versions of package-lock.json.
if [ ! -f node_modules/moment/package.json ] || [ ! -f node_modules/lodash/package.json ] ||
   ! grep -q '"version": "2.29.1"' node_modules/moment/package.json ||
   ! grep -q '"version": "4.17.15"' node_modules/lodash/package.json; then
  npm ci --no-audit --no-fund --loglevel=error
fi
# The benchmark's Node client, at the exact version of bench/node/package-lock.json.
if $bench; then
  wanted=$(node -p "require('./bench/node/package.json').dependencies['zeebe-node']")
  installed=$(node -p "try { require('./bench/node/node_modules/zeebe-node/package.json').version } catch (e) { '' }")
  if [ "$installed" != "$wanted" ]; then
    npm ci --prefix bench/node --no-audit --no-fund --loglevel=error
  fi
fi
echo "setup: done"
