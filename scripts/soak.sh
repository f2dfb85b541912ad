#!/usr/bin/env bash
# The crash test of several instances, for longer than the test suite runs it:
#   scripts/soak.sh MINUTES
# Three marrick instances on one gateway test server and one redis-server; one-minute periods
# and dates created in waves; an instance killed (SIGKILL) and a new one started every 7 s;
# CompleteJob blips; one 15-second Redis stall per 90 s. Builds into build/ (or BUILD_DIR),
# runs tests/shell/marrick_crash_test with that schedule stretched to MINUTES, and writes
# the report (jobs, kills, duplicates, lateness percentiles, failures) to
# <build dir>/soak-report.txt. Exits non-zero when a job was lost, early, too late,
# completed twice or failed.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-}
if ! [[ "$minutes" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/soak.sh MINUTES   (a whole number above 0)" >&2
  exit 2
fi
build_dir="${BUILD_DIR:-build}"
scripts/setup.sh
BUILD_DIR="$build_dir" scripts/build.sh
log="$build_dir/soak.log"
report="$build_dir/soak-report.txt"
echo "soak: running $minutes minutes; the log goes to $log"
status=0
MARRICK_SOAK_MINUTES="$minutes" "$build_dir/tests/shell/marrick_crash_test" --gtest_color=no \
  >"$log" 2>&1 || status=$?
{
  echo "soak: $minutes minutes, ended $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  grep '^crash report:' "$log" || echo "crash report: none (the run did not get that far)"
  grep -E 'was never completed| early$| late$|completed again|Failure' "$log" | head -n 20 || true
  if ((status == 0)); then echo "result: passed"; else echo "result: FAILED (status $status)"; fi
} | tee "$report"
exit "$status"
