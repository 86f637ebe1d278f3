#!/usr/bin/env bash
# Real-time factor (processing time / sound time) of `pellix-listen file` with the PocketSphinx
# engine beside pocketsphinx_continuous's, on the librivox recordings joined to a few minutes, and
# their ratio (the target is at most 1.05). Each run includes loading the model, as a user's does.
#
#   bench/pocketsphinx/rtf.sh BUILD/src/app/pellix-listen [TIMES [ROUNDS]]
#
# TIMES (default 4: 99 s) is how often the five recordings (24.7 s) are repeated. The programs run
# in turn ROUNDS times (default 3) and the fastest run of each counts, which keeps a busy
# machine's noise out of the ratio. When BUILD also holds bench/pocketsphinx/pocketsphinx_rtf, the
# backend alone is timed too. Without the tool it times the others alone.
#
# With INSTRUCTIONS=1 (and valgrind installed) it also counts the instructions each program runs on
# the five recordings once, under callgrind: a figure that a busy machine doesn't blur.
set -euo pipefail

tool=${1:-}
times=${2:-4}
rounds=${3:-3}
data=/usr/share/pocketsphinx/test/data/librivox
export PELLIX_LISTEN_ENGINE=pocketsphinx
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

backend=
if [ -n "$tool" ]; then
  backend=$(dirname "$tool")/../../bench/pocketsphinx/pocketsphinx_rtf
  [ -x "$backend" ] || backend=
  if [ ! -x "$tool" ]; then
    echo "no pellix-listen at $tool: timing without it"
    tool=
  fi
fi

parts=()
for ((i = 0; i < times; i++)); do
  while read -r id; do parts+=("$data/$id.wav"); done <"$data/fileids"
done
sox "${parts[@]}" "$work/speech.wav"
seconds=$(soxi -D "$work/speech.wav")

names=(continuous)
declare -A command=([continuous]="pocketsphinx_continuous -logfn /dev/null -infile")
declare -A label=([continuous]=pocketsphinx_continuous [backend]="backend (pocketsphinx_rtf)" [tool]="pellix-listen file")
if [ -n "$backend" ]; then names+=(backend); command[backend]="$backend"; fi
if [ -n "$tool" ]; then names+=(tool); command[tool]="$tool file"; fi

# The fastest wall and cpu seconds of each program, and its largest peak memory.
declare -A wall cpu peak
for ((r = 0; r < rounds; r++)); do
  for name in "${names[@]}"; do
    # shellcheck disable=SC2086 # the commands are word lists
    /usr/bin/time -f '%e %U %S %M' -o "$work/$name.time" ${command[$name]} "$work/speech.wav" >"$work/$name.out" 2>/dev/null
    read -r w u s m <"$work/$name.time"
    c=$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')
    if [ -z "${wall[$name]:-}" ] || awk -v a="$w" -v b="${wall[$name]}" 'BEGIN { exit !(a < b) }'; then wall[$name]=$w; fi
    if [ -z "${cpu[$name]:-}" ] || awk -v a="$c" -v b="${cpu[$name]}" 'BEGIN { exit !(a < b) }'; then cpu[$name]=$c; fi
    if [ -z "${peak[$name]:-}" ] || [ "$m" -gt "${peak[$name]}" ]; then peak[$name]=$m; fi
  done
done

printf 'sound: %.1f s (the five librivox recordings, %d times); fastest of %d runs each\n' "$seconds" "$times" "$rounds"
printf '%-26s %8s %8s %9s %9s %8s\n' "" "wall s" "cpu s" "RTF" "RTF cpu" "peak MB"
for name in "${names[@]}"; do
  awk -v l="${label[$name]}" -v w="${wall[$name]}" -v c="${cpu[$name]}" -v p="${peak[$name]}" -v s="$seconds" \
    'BEGIN { printf "%-26s %8.2f %8.2f %9.3f %9.3f %8.0f\n", l, w, c, w / s, c / s, p / 1024 }'
done
if [ -n "$tool" ]; then
  grep -q '"event":"done"' "$work/tool.out" || echo "pellix-listen did not finish: $(tail -n 1 "$work/tool.out")"
fi
for name in "${names[@]}"; do
  [ "$name" = continuous ] && continue
  awk -v l="${label[$name]}" -v t="${wall[$name]}" -v c="${wall[continuous]}" -v tc="${cpu[$name]}" -v cc="${cpu[continuous]}" \
    'BEGIN { printf "ratio %s / pocketsphinx_continuous: %.3f wall, %.3f cpu (target <= 1.05)\n", l, t / c, tc / cc }'
done

if [ "${INSTRUCTIONS:-0}" = 1 ]; then
  command -v valgrind >/dev/null || { echo "INSTRUCTIONS=1 needs valgrind"; exit 1; }
  once=()
  while read -r id; do once+=("$data/$id.wav"); done <"$data/fileids"
  sox "${once[@]}" "$work/once.wav"
  for name in "${names[@]}"; do
    # shellcheck disable=SC2086
    valgrind --tool=callgrind --callgrind-out-file=/dev/null ${command[$name]} "$work/once.wav" \
      >/dev/null 2>"$work/$name.callgrind" &
  done
  wait
  declare -A instructions
  for name in "${names[@]}"; do
    instructions[$name]=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/$name.callgrind")
  done
  printf 'instructions on %.1f s of sound, model loading included:\n' "$(soxi -D "$work/once.wav")"
  for name in "${names[@]}"; do
    awk -v l="${label[$name]}" -v n="${instructions[$name]}" -v c="${instructions[continuous]}" \
      'BEGIN { printf "%-26s %16.0f  %.4f of pocketsphinx_continuous\n", l, n, n / c }'
  done
fi
