#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs each for a bounded number of inputs, starting from its corpus and the inputs that once
# crashed it. A crash, a leak, a failed check, a timeout or running out of memory fails the run;
# the input that did it lands in <build>/fuzz-crashes/ (keep it in fuzz/regression/<target>/).
#   scripts/fuzz.sh [scale]   runs per target are multiplied by scale (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."
scale=${1:-1}
build=$(realpath -m "${PELLIX_FUZZ_BUILD:-build-fuzz}")

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPELLIX_FUZZ=ON -DPELLIX_SANITIZE=address,undefined -DBUILD_TESTING=OFF
cmake --build "$build" -j"$(nproc)" --target fuzz_sound_file fuzz_control_lines fuzz_model_folder

mkdir -p "$build/fuzz-crashes"
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# target, runs, longest input: a few minutes in all on two cores.
while read -r target runs max_len; do
  runs=$((runs * scale))
  found="$build/fuzz-found/$target"  # new inputs land here; the committed corpus stays as it is
  mkdir -p "$found"
  dict=()
  [ -f "fuzz/$target.dict" ] && dict=("-dict=fuzz/$target.dict")
  echo "== $target: $runs runs"
  start=$(date +%s)
  log="$build/fuzz-$target.log"
  status=0
  "$build/fuzz/fuzz_$target" -runs="$runs" -max_len="$max_len" -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-crashes/$target-" "${dict[@]}" \
      "$found" "fuzz/corpus/$target" "fuzz/regression/$target" > "$log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$log" || true
  echo "$target: $(( $(date +%s) - start )) s, exit $status"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    exit "$status"
  fi
done <<'TARGETS'
sound_file 10000 16384
control_lines 50000 4096
model_folder 60000 16384
TARGETS
