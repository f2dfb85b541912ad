#!/usr/bin/env bash
# Builds and runs the tests under a sanitizer, in a build directory of its own.
#
#   scripts/sanitize.sh asan    the whole suite with AddressSanitizer + UndefinedBehaviorSanitizer
#                               (build-asan/)
#   scripts/sanitize.sh tsan    the concurrent parts with ThreadSanitizer: the delay worker's
#                               wait set, wake queue, deadline records and DelayExec over gRPC,
#                               the job worker, Redis, the API client, the script engine, the
#                               metrics and the admin listener (build-tsan/)
#
# Extra arguments go to ctest (for example -R WaitSet). BUILD_DIR overrides the directory;
# SANITIZE_TARGETS (blank-separated) builds only those test programs, and the run is then
# limited to their tests.
# Both builds are RelWithDebInfo-like at -O1 without benchmarks, to keep a build on an empty
# compiler cache short. Any report fails the run: the sanitizers halt on the first error.
# What is left out of each run, and why, is listed below and in docs/reliability.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
kind=${1:-}
shift || true

case "$kind" in
  asan)
    build_dir="${BUILD_DIR:-build-asan}"
    # Duktape (C) gets AddressSanitizer only: undefined-behaviour checks inside the vendored
    # interpreter are not ours to fix, and its heap is our arena either way.
    c_flags="-O1 -g1 -fno-omit-frame-pointer -fsanitize=address"
    cxx_flags="-O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
    link_flags="-fsanitize=address,undefined"
    targets=(all)
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0:${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
    export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:${LSAN_OPTIONS:-}"
    # Tests left out of this run (see docs/reliability.md for the reasons). The image
    # recipe's check resolves the shared libraries of the binary built here, which under the
    # sanitizers also links their runtimes (libasan, libubsan) that the image rightly does
    # not carry; the normal suite runs it on the normal binary.
    exclude="^dockerfile$"
    ;;
  tsan)
    build_dir="${BUILD_DIR:-build-tsan}"
    c_flags="-O1 -g1 -fno-omit-frame-pointer -fsanitize=thread"
    cxx_flags="-O1 -g1 -fno-omit-frame-pointer -fsanitize=thread"
    link_flags="-fsanitize=thread"
    # The test programs of the parts whose synchronisation is ours.
    targets=(delay_test delay_exec_test deadline_store_test zeebe_test redis_test api_test
             script_test metrics_test admin_test)
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/sanitizers/tsan.supp:${TSAN_OPTIONS:-}"
    # Test programs not built for this run appear to ctest as <program>_NOT_BUILT.
    # The two memory-limit tests need a script to allocate 16 MiB within its 5 s time limit;
    # the interpreter runs several times slower under ThreadSanitizer and reaches the time
    # limit first. That outcome is right, the test's expectation is a speed one; both run in
    # the other two suites. The console test writes 60,000 lines within the same 5 s limit:
    # about 3 s alone under ThreadSanitizer, over 5 s beside delay_exec_test's gRPC threads.
    # Likewise the linear-time test of exact integers
    # compares the times of one thread's hash look-ups, which ThreadSanitizer's instrumentation
    # of every access and the other programs running beside it blur. The unit file check
    # and the image recipe's check need the marrick executable, which this run does not build. The arena test forces a
    # thousand jumps of the script time-limit backstop, each far slower under
    # ThreadSanitizer; it checks the arena's memory bookkeeping on one thread, which the other
    # suites cover.
    exclude="_NOT_BUILT$|ScriptLimitsTest.MemoryLimitEndsAGrowingScript|ScriptEngineTest.ConsoleAndDebugLinesStayOneLineEachAndBounded|ScriptLimitsTest.MemoryLimitCountsLiveDataNotTheCopiesLeftByGrowth|ScriptLimitsTest.ManyExactIntegersAreMatchedInLinearTime|^systemd_unit$|^dockerfile$|ArenaTest.RestoreAfterAnyJumpGivesBackEveryMappedBlock"
    ;;
  *)
    echo "usage: scripts/sanitize.sh asan|tsan [ctest arguments]" >&2
    exit 2
    ;;
esac

scripts/setup.sh
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd .. && pwd)}" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build_dir" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Sanitize \
  -DMARRICK_BUILD_BENCH=OFF -DCMAKE_C_FLAGS_SANITIZE="$c_flags" \
  -DCMAKE_CXX_FLAGS_SANITIZE="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS_SANITIZE="$link_flags" \
  -DCMAKE_SHARED_LINKER_FLAGS_SANITIZE="$link_flags" >/dev/null
if [ -n "${SANITIZE_TARGETS:-}" ]; then
  read -r -a targets <<<"$SANITIZE_TARGETS"
  exclude='_NOT_BUILT$'"${exclude:+|$exclude}"
fi
echo "sanitize: building $kind in $build_dir (${targets[*]})"
cmake --build "$build_dir" --target "${targets[@]}"

cd "$build_dir"
ctest --output-on-failure --timeout 900 -j "$(nproc)" ${exclude:+-E "$exclude"} "$@"
