#!/usr/bin/env bash
# A soak run, by hand (not in CI): one long recording from a microphone file and a call file as long
# as the run, its resident memory read every minute. Memory must stay flat: no sample after the
# first minute more than 10 % above the first minute's. Then a short recording under valgrind's
# memcheck must leak nothing (definitely or indirectly lost).
#   scripts/soak.sh [minutes] [build folder] [valgrind seconds]    defaults: 30, build, 20
# (0 minutes: the valgrind run alone)
# The engine is PELLIX_LISTEN_ENGINE's, PocketSphinx when it is unset.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-30}
build=$(realpath "${2:-build}")
leak_seconds=${3:-20}
tool=$build/src/app/pellix-listen
[ -x "$tool" ] || { echo "no $tool: build first (scripts/build.sh)"; exit 2; }
export PELLIX_LISTEN_ENGINE=${PELLIX_LISTEN_ENGINE:-pocketsphinx}
# The locale the tool takes its language from (it need not be installed for that).
locale=(env LC_ALL=en_US.UTF-8)
data=/usr/share/pocketsphinx/test/data/librivox
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The recorded speech over and over: the microphone from its start, the call 20 s further on, so
# the two never say the same thing at once.
seconds=$((minutes * 60 + 30))
for wav in "$data"/*.wav; do echo "file '$wav'"; done > "$work/list"
ffmpeg -nostdin -v error -f concat -safe 0 -i "$work/list" -ar 16000 -ac 1 "$work/speech.wav"
ffmpeg -nostdin -v error -stream_loop -1 -i "$work/speech.wav" -t "$seconds" "$work/mic.wav"
ffmpeg -nostdin -v error -stream_loop -1 -ss 20 -i "$work/speech.wav" -t "$seconds" -ar 44100 -ac 2 "$work/call.wav"

# Runs one recording with a parent that holds its standard input open; stops it after $2 seconds,
# calling $3 with the tool's pid once a minute meanwhile.
record() {
  local prefix=$1 length=$2 every_minute=$3
  shift 3
  mkfifo "$work/$prefix.in"
  "$@" record --out "$work/$prefix.m4a" --input "$work/mic.wav" --call-input "$work/call.wav" \
    < "$work/$prefix.in" > "$work/$prefix.events" &
  local pid=$!
  exec 3> "$work/$prefix.in"
  local waited=0
  while [ "$waited" -lt "$length" ]; do
    local step=$(( length - waited < 60 ? length - waited : 60 ))
    sleep "$step"
    waited=$((waited + step))
    [ "$step" -eq 60 ] && "$every_minute" "$pid" "$((waited / 60))"
  done
  echo stop >&3
  exec 3>&-
  local status=0
  wait "$pid" || status=$?
  return "$status"
}

samples=()
sample() {
  local pid=$1 minute=$2
  # The tool is the child of valgrind's launcher or of this shell; either way the pid reads its own.
  local kb
  kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  samples+=("$kb")
  local events
  events=$(wc -l < "$work/soak.events")
  awk -v m="$minute" -v kb="$kb" -v e="$events" 'BEGIN { printf "minute %3d: resident %7.1f MB, %d event lines so far\n", m, kb / 1024, e }'
}
nothing() { :; }

verdict=0
if [ "$minutes" -gt 0 ]; then
  echo "soak: $minutes minutes on $PELLIX_LISTEN_ENGINE, microphone and call files"
  record soak $((minutes * 60)) sample "${locale[@]}" "$tool"
  done_line=$(grep '"event":"done"' "$work/soak.events" || true)
  errors=$(grep -c '"event":"error"' "$work/soak.events" || true)
  echo "done: $done_line; error lines: $errors"
  echo "file: $(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/soak.m4a") s"

  if [ -z "$done_line" ] || [ "$errors" -ne 0 ]; then verdict=1; fi
  if [ "${#samples[@]}" -ge 2 ]; then
    first=${samples[0]}
    highest=$first
    for kb in "${samples[@]:1}"; do [ "$kb" -gt "$highest" ] && highest=$kb; done
    awk -v a="$first" -v b="$highest" 'BEGIN {
      printf "resident memory: %.1f MB after the first minute, at most %.1f MB later (%+.1f %%)\n", a / 1024, b / 1024, (b - a) * 100 / a }'
    if [ "$highest" -gt $((first + first / 10)) ]; then
      echo "memory grew by more than 10 %"
      verdict=1
    fi
  fi
fi

echo "leaks: a ${leak_seconds} s recording under valgrind memcheck"
leak_status=0
record leak "$leak_seconds" nothing "${locale[@]}" valgrind --leak-check=full --show-leak-kinds=definite,indirect \
  --suppressions="$PWD/scripts/sanitizers/valgrind.supp" \
  --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --log-file="$work/valgrind.log" "$tool" ||
  leak_status=$?
grep -E 'definitely lost|indirectly lost|possibly lost|still reachable|ERROR SUMMARY' "$work/valgrind.log" || true
if [ "$leak_status" -ne 0 ]; then
  cat "$work/valgrind.log"
  echo "valgrind found errors or leaks (status $leak_status)"
  verdict=1
fi
[ "$verdict" -eq 0 ] && echo "soak: passed" || echo "soak: FAILED"
exit "$verdict"
