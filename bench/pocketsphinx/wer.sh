#!/usr/bin/env bash
# Word error rate of `pellix-listen file` (PocketSphinx engine) on each librivox recording, beside
# pocketsphinx_continuous's on the same files. Ours must be no worse.
#
#   bench/pocketsphinx/wer.sh BUILD/src/app/pellix-listen
#
# Without the tool (or with a path that isn't one) it prints pocketsphinx_continuous's side alone.
set -euo pipefail

tool=${1:-}
data=/usr/share/pocketsphinx/test/data/librivox
export PELLIX_LISTEN_ENGINE=pocketsphinx
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -n "$tool" ] && [ ! -x "$tool" ]; then
  echo "no pellix-listen at $tool: pocketsphinx_continuous's side only"
  tool=
fi

while read -r id; do
  wav=$data/$id.wav
  pocketsphinx_continuous -logfn /dev/null -infile "$wav" 2>/dev/null | tr '\n' ' ' >"$work/$id.continuous"
  if [ -n "$tool" ]; then
    "$tool" file "$wav" 2>/dev/null >"$work/$id.jsonl" || echo "pellix-listen failed on $id" >&2
  fi
done <"$data/fileids"

python3 - "$data" "$work" "${tool:+ours}" <<'PY'
import json, os, re, sys

data, work, ours = sys.argv[1], sys.argv[2], sys.argv[3] == "ours"

def words(text):
    return re.sub(r"[^a-z0-9' ]", " ", text.lower()).split()

def errors(ref, hyp):
    row = list(range(len(hyp) + 1))
    for i in range(1, len(ref) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(hyp) + 1):
            up = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] != hyp[j - 1]))
            diagonal = up
    return row[len(hyp)]

def tool_text(path):
    texts = []
    for line in open(path):
        event = json.loads(line)
        if event.get("event") == "text" and event.get("final"):
            texts.append(event["text"])
        if event.get("event") == "error":
            print("  pellix-listen: " + event.get("message", ""))
    return " ".join(texts)

references = {}
for line in open(os.path.join(data, "transcription")):
    m = re.match(r"<s>\s*(.*?)\s*</s>\s*\((\S+)\)", line.strip())
    if m:
        references[m.group(2)] = m.group(1)

total = {"words": 0, "continuous": 0, "ours": 0}
print(f"{'recording':44} {'words':>5} {'continuous':>10}" + (f" {'pellix-listen':>13}" if ours else ""))
for id in open(os.path.join(data, "fileids")).read().split():
    ref = words(references[id])
    theirs = errors(ref, words(open(os.path.join(work, id + ".continuous")).read()))
    total["words"] += len(ref)
    total["continuous"] += theirs
    line = f"{id:44} {len(ref):5} {theirs / len(ref):10.3f}"
    if ours:
        mine = errors(ref, words(tool_text(os.path.join(work, id + ".jsonl"))))
        total["ours"] += mine
        line += f" {mine / len(ref):13.3f}"
    print(line)
n = total["words"]
line = f"{'all':44} {n:5} {total['continuous'] / n:10.3f}"
if ours:
    line += f" {total['ours'] / n:13.3f}"
print(line)
if ours:
    verdict = "no worse" if total["ours"] <= total["continuous"] else "WORSE"
    print(f"pellix-listen: {verdict} than pocketsphinx_continuous ({total['ours']} against {total['continuous']} word errors)")
    sys.exit(0 if total["ours"] <= total["continuous"] else 1)
PY
