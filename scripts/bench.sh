#!/usr/bin/env bash
# The benchmark suite in one command: sets up, builds the service and the benchmarks in
# Release mode (into build-release/, or the directory in BUILD_DIR), runs every figure
# with its baseline in the same run and prints one table. Each program's full report is
# kept in <build dir>/bench-logs/. See docs/performance.md for what each figure means.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir="${BUILD_DIR:-build-release}"
started=$SECONDS

# --bench: the official Node client that node_bench compares marrick with (bench/node).
scripts/setup.sh --bench

echo "bench: building in $build_dir (Release)"
build_start=$SECONDS
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARRICK_BUILD_TESTS=OFF \
  -DMARRICK_BUILD_BENCH=ON >/dev/null
# Only what the figures run: the e2e driver brings marrick and the minimal worker along.
cmake --build "$build_dir" -j "$(nproc)" --target e2e_bench jobpath_bench json_bench template_bench \
  script_bench
cmake --build "$build_dir" -j "$(nproc)" --target fail_jobs_bench node_bench roll_bench waits_bench
build_seconds=$((SECONDS - build_start))

logs="$root/$build_dir/bench-logs"
mkdir -p "$logs"
rows="$logs/rows.tsv"
: >"$rows"

# Runs one benchmark program: its table rows are kept, everything else goes to its log.
run() {
  local name=$1
  shift
  echo "bench: running $name"
  local run_start=$SECONDS
  if ! "$@" >"$logs/$name.out" 2>"$logs/$name.err"; then
    echo "bench: $name failed; its output:" >&2
    tail -n 30 "$logs/$name.out" "$logs/$name.err" >&2
    exit 1
  fi
  grep '^ROW' "$logs/$name.out" | cut -f2- >>"$rows"
  echo "bench: $name took $((SECONDS - run_start)) s"
}

# The end-to-end figures first: on the machines this was written on, the first minutes after
# a build ran micro-benchmarks up to 1.7 times slower than later.
run e2e_bench "$build_dir/bench/e2e/e2e_bench"
run jobpath_bench "$build_dir/bench/e2e/jobpath_bench"
run node_bench "$build_dir/bench/e2e/node_bench"
run roll_bench "$build_dir/bench/e2e/roll_bench"
run fail_jobs_bench "$build_dir/bench/zeebe/fail_jobs_bench"
run waits_bench "$build_dir/bench/waits/waits_bench"
run json_bench "$build_dir/bench/json/json_bench"
run template_bench "$build_dir/bench/flow/template_bench"
run script_bench "$build_dir/bench/flow/script_bench"

echo
echo "| figure | measured | baseline (same run) | ratio | goal | met |"
echo "|---|---|---|---|---|---|"
while IFS=$'\t' read -r figure value baseline ratio goal met; do
  echo "| $figure | $value | $baseline | $ratio | $goal | $met |"
done <"$rows"
echo
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
memory=$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
echo "machine: $(nproc) cores, $cpu, $memory, Linux $(uname -r)"
echo "build: $build_seconds s; whole run: $((SECONDS - started)) s"
