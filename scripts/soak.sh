#!/usr/bin/env bash
# The crash test of several instances, for longer than the test suite runs it:
#   scripts/soak.sh [--cluster] MINUTES
# Three marrick instances on one gateway test server and one redis-server; one-minute periods
# and dates created in waves; an instance killed (SIGKILL) and a new one started every 7 s;
# CompleteJob blips; Redis faults longer than the heartbeat's expiry in turn, one every 20 s:
# a stall, a read-only episode, a restart without its data. With --cluster the instances use
# a cluster of three masters with a replica each, whose masters are killed in turn instead
# (each comes back as a replica). Builds into build/ (or BUILD_DIR), runs
# tests/shell/marrick_crash_test with that schedule stretched to MINUTES, and writes the
# report (jobs, kills, faults, lost, early, late beyond each class's bound, failed, second
# completions, lateness percentiles by class) to <build dir>/soak-report.txt. Exits non-zero
# when a job was lost, early, too late or failed.
set -euo pipefail
cd "$(dirname "$0")/.."
cluster=0
if [ "${1:-}" = "--cluster" ]; then
  cluster=1
  shift
fi
minutes=${1:-}
if ! [[ "$minutes" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/soak.sh [--cluster] MINUTES   (a whole number above 0)" >&2
  exit 2
fi
build_dir="${BUILD_DIR:-build}"
scripts/setup.sh
BUILD_DIR="$build_dir" scripts/build.sh
log="$build_dir/soak.log"
report="$build_dir/soak-report.txt"
echo "soak: running $minutes minutes; the log goes to $log"
status=0
MARRICK_SOAK_MINUTES="$minutes" MARRICK_SOAK_CLUSTER="$cluster" \
  "$build_dir/tests/shell/marrick_crash_test" --gtest_color=no \
  --gtest_filter='MarrickCrashTest.InstancesKilled*' >"$log" 2>&1 || status=$?
{
  echo "soak: $minutes minutes$([ "$cluster" = 1 ] && echo ", cluster"), ended $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  grep '^crash report:' "$log" || echo "crash report: none (the run did not get that far)"
  grep -E 'was never completed| s early| s late|Failure' "$log" | head -n 20 || true
  if ((status == 0)); then echo "result: passed"; else echo "result: FAILED (status $status)"; fi
} | tee "$report"
exit "$status"
