#!/usr/bin/env python3
"""Builds long test recordings from the LibriVox test speech that PocketSphinx ships: its five
utterances over and over with pauses of 0.8, 1.2 and 1.6 s between them, as 16 kHz mono WAV,
each with its reference transcript beside it (NAME.wav, NAME.txt).

usage: make_recordings.py OUTPUT_FOLDER [MINUTES ...]   (default: 2 10 60)
"""
import re
import sys
import wave
from pathlib import Path

LIBRIVOX = Path("/usr/share/pocketsphinx/test/data/librivox")
PAUSES = (0.8, 1.2, 1.6)


def utterances():
    found = []
    for line in (LIBRIVOX / "transcription").read_text().splitlines():
        m = re.match(r"<s> (.*) </s> \((.*)\)", line.strip())
        if m:
            with wave.open(str(LIBRIVOX / (m.group(2) + ".wav"))) as w:
                assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
                found.append((w.readframes(w.getnframes()), m.group(1)))
    return found


def build(folder, minutes, speech):
    target = int(minutes * 60 * 16000)
    wav, txt = folder / f"speech_{minutes}min.wav", folder / f"speech_{minutes}min.txt"
    if wav.exists() and txt.exists():
        return
    words, frames, i = [], 0, 0
    with wave.open(str(wav), "wb") as out:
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
    txt.write_text(" ".join(words) + "\n")


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    speech = utterances()
    for minutes in [int(m) for m in sys.argv[2:]] or [2, 10, 60]:
        build(folder, minutes, speech)


if __name__ == "__main__":
    main()
