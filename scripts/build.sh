#!/usr/bin/env bash
# Configures and builds into ./build: the tool alone, or with --tests the whole tree (the tests,
# the benchmarks, the man page), as the test command and CI need.
#   scripts/build.sh            build/src/app/pellix-listen only
#   scripts/build.sh --tests    everything
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") targets=(--target pellix-listen) ;;
  --tests) targets=() ;;
  *)
    echo "usage: scripts/build.sh [--tests]" >&2
    exit 2
    ;;
esac
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" "${targets[@]}"
