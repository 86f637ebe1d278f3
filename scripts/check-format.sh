#!/usr/bin/env bash
# The tree's one style is .clang-format's. Without arguments: lists every tracked C/C++ file that
# clang-format would change and fails when there is one. With --fix: formats them all in place.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if [ $# -gt 0 ]; then
  echo "usage: scripts/check-format.sh [--fix]"
  exit 2
fi

differ=()
for file in "${files[@]}"; do
  clang-format "$file" | cmp -s - "$file" || differ+=("$file")
done
if [ ${#differ[@]} -gt 0 ]; then
  echo "Not formatted as .clang-format says (scripts/check-format.sh --fix formats them):"
  printf '  %s\n' "${differ[@]}"
  exit 1
fi
echo "All ${#files[@]} C/C++ files are formatted."
