#!/usr/bin/env bash
# Builds the tree under a sanitizer set and runs the whole test suite there.
#   scripts/sanitize.sh address,undefined   (into build-asan)
#   scripts/sanitize.sh thread              (into build-tsan)
# More arguments go to ctest. The tool sends its own standard error to /dev/null, so every
# sanitized process reports into a log folder instead; any report there fails the run, whatever
# the tests made of the process that wrote it.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitizers=${1:?"which sanitizers: address,undefined or thread"}
shift
case $sanitizers in
  thread) build=build-tsan ;;
  *) build=build-asan ;;
esac
build=$(realpath -m "${PELLIX_SANITIZE_BUILD:-$build}")

start=$SECONDS
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIX_SANITIZE="$sanitizers"
cmake --build "$build" -j"$(nproc)"
echo "built ($sanitizers) in $((SECONDS - start)) s"

logs=$build/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
# allocator_may_return_null: a request too large to be had fails as it does without ASan (null, or
# std::bad_alloc), which is what the code under test is written for.
export ASAN_OPTIONS="log_path=$logs/asan:exitcode=86:allocator_may_return_null=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="log_path=$logs/tsan:exitcode=86:second_deadlock_stack=1:suppressions=$PWD/scripts/sanitizers/tsan.supp"

# A sanitized Whisper run takes several times its usual memory (TSan about 0.7 GB, a test with
# three decoders twice that), so no more tests run at once than the memory holds.
case $sanitizers in
  thread) per_test_mb=1500 ;;
  *) per_test_mb=1000 ;;
esac
available_mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
jobs=$(( available_mb / per_test_mb ))
[ "$jobs" -le "$(nproc)" ] || jobs=$(nproc)
[ "$jobs" -ge 1 ] || jobs=1
echo "running $jobs tests at once ($available_mb MB available)"

status=0
start=$SECONDS
ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@" || status=$?
echo "tests ($sanitizers) ran in $((SECONDS - start)) s"

reports=$(find "$logs" -type f | sort)
if [ -n "$reports" ]; then
  echo "sanitizer reports ($sanitizers):"
  for report in $reports; do
    echo "== $report"
    cat "$report"
  done
  status=1
else
  echo "sanitizer reports ($sanitizers): none"
fi
exit $status
