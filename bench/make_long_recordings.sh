#!/usr/bin/env bash
# Builds long test recordings for the engines' benchmarks from the LibriVox speech that
# pocketsphinx-testdata ships: its five utterances over and over, with pauses of 0.8, 1.2 and
# 1.6 s between them, as 16 kHz mono 16-bit WAV, each with its reference transcript beside it.
#
#   bench/make_long_recordings.sh FOLDER [MINUTES ...]     (default: 10 60)
#
# Makes FOLDER/speech_<MINUTES>min.wav and .txt, and leaves files that are already there. Both
# engines' benchmarks use it, so that their figures are on the same sound.
set -euo pipefail

folder=${1:?usage: make_long_recordings.sh FOLDER [MINUTES ...]}
shift
minutes=("$@")
[ ${#minutes[@]} -gt 0 ] || minutes=(10 60)
mkdir -p "$folder"

python3 - "$folder" "${minutes[@]}" <<'PY'
import re, sys, wave
from pathlib import Path

LIBRIVOX = Path("/usr/share/pocketsphinx/test/data/librivox")
PAUSES = (0.8, 1.2, 1.6)

speech = []
for line in (LIBRIVOX / "transcription").read_text().splitlines():
    m = re.match(r"<s> (.*) </s> \((.*)\)", line.strip())
    if m:
        with wave.open(str(LIBRIVOX / (m.group(2) + ".wav"))) as w:
            assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (16000, 1, 2)
            speech.append((w.readframes(w.getnframes()), m.group(1)))

folder = Path(sys.argv[1])
for minutes in (int(m) for m in sys.argv[2:]):
    wav, txt = folder / f"speech_{minutes}min.wav", folder / f"speech_{minutes}min.txt"
    if wav.exists() and txt.exists():
        continue
    target, frames, words, i = minutes * 60 * 16000, 0, [], 0
    partial = wav.with_suffix(".wav.partial")
    with wave.open(str(partial), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(16000)
        while frames < target:
            audio, text = speech[i % len(speech)]
            pause = int(PAUSES[i % len(PAUSES)] * 16000)
            out.writeframes(audio + b"\0\0" * pause)
            frames += len(audio) // 2 + pause
            words.append(text)
            i += 1
    partial.rename(wav)
    txt.write_text(" ".join(words) + "\n")
    print(f"{wav}: {frames / 16000:.0f} s, {i} utterances")
PY
