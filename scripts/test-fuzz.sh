#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for
# SECONDS (default 30) on a copy of its seed corpus: test-fuzz.sh [SECONDS].
# Fails when any target finds a crash or a broken property; the input that
# did it is left in build-fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
targets=(fuzz_exchange fuzz_typed_number fuzz_number_display fuzz_scpi_parser)

scripts/install-deps.sh --tests clang libclang-rt-14-dev

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKVTRN5_FUZZ=ON -DKVTRN5_BUILD_TESTS=OFF -DKVTRN5_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzz_targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for target in "${targets[@]}"; do
  # The runs grow their own corpus; the one in the repository stays the seeds.
  corpus=build-fuzz/corpus/$target
  findings=build-fuzz/findings/$target
  rm -rf "$corpus"
  mkdir -p "$corpus" "$findings"
  cp fuzz/corpus/"$target"/* "$corpus"/
  echo "== $target: ${seconds}s"
  if ! build-fuzz/fuzz/"$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$findings"/ "$corpus" 2>build-fuzz/"$target".log; then
    tail -n 40 build-fuzz/"$target".log >&2
    failed+=("$target")
  else
    grep -E '^(Done|stat::number_of_executed_units)' build-fuzz/"$target".log || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "Failed: ${failed[*]} (inputs in build-fuzz/findings/, logs in build-fuzz/*.log)" >&2
  exit 1
fi
