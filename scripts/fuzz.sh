#!/usr/bin/env bash
# The fuzz targets (libFuzzer, clang 16), built into build-fuzz/ (or BUILD_DIR) with
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options]
#       fuzzes one target for that long, starting from its seed corpus fuzz/corpus/TARGET/;
#       inputs that reach new code are kept in build-fuzz/corpus/TARGET/, a crashing input is
#       written to build-fuzz/crashes/ and ends the run with a failure.
#   scripts/fuzz.sh replay
#       runs every target once over its seed corpus (the regression inputs included) and over
#       the crash inputs left in build-fuzz/crashes/ by earlier runs.
#   scripts/fuzz.sh all SECONDS
#       replays every corpus, then fuzzes each target for SECONDS (what CI runs).
#   scripts/fuzz.sh list
#
# A crash is reproduced with: build-fuzz/fuzz/TARGET build-fuzz/crashes/crash-...
# Every crash found is fixed and its input added to fuzz/corpus/TARGET/ as a regression input.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir="${BUILD_DIR:-build-fuzz}"
# In the order of what each needs built, the least first.
targets=(json_fuzz url_fuzz redis_reply_fuzz template_fuzz envelope_fuzz delay_time_fuzz
         config_fuzz)

usage() {
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options] | replay | all SECONDS | list" >&2
  exit 2
}
[ $# -ge 1 ] || usage
if [ "$1" = list ]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi

scripts/setup.sh >/dev/null
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd .. && pwd)}" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# libstdc++ 12 declares std::expected only when __cpp_concepts says C++20 concepts are
# complete (202002L); clang 16 implements them but still announces 201907L.
san="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined"
cxx_flags="-O1 -gline-tables-only -fno-omit-frame-pointer $san -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L"
c_flags="-O1 -gline-tables-only -fno-omit-frame-pointer -fsanitize=address,fuzzer-no-link"
cmake -S . -B "$build_dir" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Fuzz \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DMARRICK_BUILD_TESTS=OFF -DMARRICK_BUILD_BENCH=OFF -DMARRICK_BUILD_FUZZ=ON \
  -DCMAKE_C_FLAGS_FUZZ="$c_flags" -DCMAKE_CXX_FLAGS_FUZZ="$cxx_flags" \
  -DCMAKE_EXE_LINKER_FLAGS_FUZZ="-fsanitize=address,undefined" >/dev/null

export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
mkdir -p "$build_dir/crashes"

# One target over its seed corpus, each input once, then over the crash inputs earlier runs
# left in $build_dir/crashes/ for it: a crash stays a failure until it is fixed (and its input
# moved into the corpus as a regression input) or its file removed.
replay() {
  local target=$1
  local log="$build_dir/$target.replay.log"
  echo "fuzz: replaying fuzz/corpus/$target"
  local crashes=()
  mapfile -t crashes < <(find "$build_dir/crashes" -maxdepth 1 -type f -name "$target-*" | sort)
  ((${#crashes[@]} == 0)) || echo "fuzz: replaying ${#crashes[@]} crash input(s) of $target"
  local status=0
  {
    "$build_dir/fuzz/$target" -runs=0 -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="$build_dir/crashes/$target-replay-" "fuzz/corpus/$target" &&
      { ((${#crashes[@]} == 0)) ||
        "$build_dir/fuzz/$target" -rss_limit_mb=2048 -timeout=10 \
          -artifact_prefix="$build_dir/$target.replayed-" "${crashes[@]}"; }
  } >"$log" 2>&1 || status=$?
  if ((status != 0)); then
    tail -n 40 "$log" >&2
    echo "fuzz: $target fails on its corpus or a crash input (log: $log)" >&2
  fi
  return "$status"
}

# One target for `seconds`, new inputs kept apart from the seed corpus. The fuzzer's status
# is the function's: a crash, a broken property, a time-out or the memory limit fails it.
run() {
  local target=$1 seconds=$2
  local log="$build_dir/$target.log"
  shift 2
  mkdir -p "$build_dir/corpus/$target"
  echo "fuzz: $target for $seconds s"
  local status=0
  "$build_dir/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$build_dir/crashes/$target-" "$@" \
    "$build_dir/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|==[0-9]+==|SUMMARY|fuzz check)' \
    "$log" || true
  if ((status != 0)); then
    tail -n 40 "$log" >&2
    echo "fuzz: $target failed with status $status (log: $log)" >&2
  fi
  return "$status"
}

case "$1" in
  replay | all)
    [ "$1" = replay ] || [ $# -eq 2 ] || usage
    # Every target runs even when an earlier one failed; the command fails if any did.
    failed=()
    for t in "${targets[@]}"; do
      cmake --build "$build_dir" --target "$t"
      replay "$t" || failed+=("$t (replay)")
    done
    if [ "$1" = all ]; then
      for t in "${targets[@]}"; do run "$t" "$2" || failed+=("$t (fuzzing)"); done
    fi
    if ((${#failed[@]})); then
      echo "fuzz: failed: ${failed[*]}" >&2
      exit 1
    fi
    ;;
  *)
    [ $# -ge 2 ] || usage
    target=$1
    seconds=$2
    shift 2
    printf '%s\n' "${targets[@]}" | grep -qx "$target" || {
      echo "fuzz: no target $target (scripts/fuzz.sh list)" >&2
      exit 2
    }
    cmake --build "$build_dir" --target "$target"
    run "$target" "$seconds" "$@"
    ;;
esac
