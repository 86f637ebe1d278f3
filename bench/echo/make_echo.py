#!/usr/bin/python3
"""Makes the sound of a call heard through a room: the far end (LibriVox speech) as the call file,
and microphone files that hold a near-end speaker (an espeak-ng voice) plus the far end as the
microphone hears it from the speakers: convolved with a made-up room (a decaying noise tail),
delayed, 6 dB down. Also the microphone without the echo, to compare against, and two harder
speakers: "drift", the echo 120 ms late from a sound card whose clock runs 100 ppm fast (resampled
by 1.0001), and "clip", a loudspeaker that clips softly (tanh) in a room of 300 ms, 40 ms late.

  make_echo.py DIR [--short] [--delays 0,10,20,30,40,120,250] [--no-hard]

Writes DIR/call.wav, DIR/mic_<delay or case>.wav, DIR/clean.wav (16 kHz mono) and DIR/layout.json:
the cases, the stretches (far-end only, near-end only, double talk) in seconds, and the words of
each speaker.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 16000
LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-{}.wav"
FAR_WORDS = {
    "0870": "and mister john dashwood had then leisure to consider how much there might be prudently in his power to do for them",
    "0880": "he was not an ill disposed young man",
    "0890": "unless to be rather cold hearted and rather selfish is to be ill disposed",
    "0920": "had he married a more amiable woman he might have been made still more respectable than he was",
    "0930": "he might even have been made amiable himself",
}
NEAR = [
    "the weather station reports strong winds over the northern harbor this evening",
    "please send the quarterly budget figures to the finance team by friday",
    "our new office printer keeps jamming whenever someone prints color pages",
    "the train to the airport leaves every twenty minutes from the second platform",
    "remember to water the plants on the balcony before you leave on monday",
]
NEAR_VOICE = "en-us+f3"
LEVEL = 0.08  # RMS of each speaker's speech, about -22 dBFS


def read(path):
    raw = subprocess.run(["sox", path, "-t", "f32", "-r", str(RATE), "-c", "1", "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.float32).astype(np.float64)


def speak(text):
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "near.wav")
        subprocess.run(["espeak-ng", "-v", NEAR_VOICE, "-s", "150", "-w", path, text], check=True)
        return read(path)


def loud(x):
    voiced = x[np.abs(x) > 1e-4]
    return x * (LEVEL / np.sqrt(np.mean(voiced ** 2)))


def room(seconds, rng):
    """A room's response: a direct path and a noise tail decaying by 60 dB over `seconds`."""
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    h = rng.standard_normal(n) * np.exp(-6.9 * t / seconds) * 0.3
    h[0] = 1.0
    return h / np.sqrt(np.sum(h ** 2))


def write(path, x):
    pcm = np.clip(np.round(x * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--short", action="store_true", help="far end alone, then near end alone (about 12 s)")
    parser.add_argument("--delays", default="0,10,20,30,40,120,250")
    parser.add_argument("--no-hard", action="store_true", help="leave out the drifting clock and the clipping speaker")
    parser.add_argument("--room", type=float, default=0.2, help="seconds of the room's tail (0.15 to 0.3)")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    rng = np.random.default_rng(7)

    # (start second, speaker, what): the far end's utterances and the near end's sentences.
    if args.short:
        script = [(0.0, "far", "0870"), (8.0, "near", 0)]
        stretches = [("far", 0.0, 7.5), ("near", 7.8, None)]
    else:
        script = [(0.0, "far", "0870"), (7.6, "far", "0890"), (14.0, "near", 0),
                  (19.5, "far", "0920"), (20.0, "near", 1),
                  (27.0, "far", "0930"), (30.6, "far", "0880"), (34.5, "near", 2),
                  (41.0, "far", "0870"), (41.8, "near", 3), (49.0, "far", "0890"), (49.3, "near", 4)]
        stretches = [("far", 0.0, 13.3), ("near", 13.6, 19.3), ("double", 19.5, 26.6),
                     ("far", 27.0, 34.0), ("near", 34.3, 40.6), ("double", 41.0, 48.5), ("double", 49.0, None)]

    pieces = []
    ends = []
    for start, who, what in script:
        sound = loud(read(LIBRIVOX.format(what)) if who == "far" else speak(NEAR[what]))
        pieces.append((int(start * RATE), who, sound))
        ends.append(start + len(sound) / RATE)
    length = max(at + len(s) for at, _, s in pieces) + RATE
    far = np.zeros(length)
    near = np.zeros(length)
    for at, who, sound in pieces:
        (far if who == "far" else near)[at:at + len(sound)] += sound

    h = room(args.room, rng)
    heard = np.convolve(far, h)[:length] * 0.5  # -6 dB
    write(os.path.join(args.dir, "call.wav"), far)
    write(os.path.join(args.dir, "clean.wav"), near)
    delays = [int(d) for d in args.delays.split(",")]

    def late(x, ms):
        shift = int(ms * RATE / 1000)
        return np.concatenate([np.zeros(shift), x[:length - shift]])

    for d in delays:
        write(os.path.join(args.dir, f"mic_{d}.wav"), near + late(heard, d))
    if not args.no_hard:
        t = np.arange(length)
        write(os.path.join(args.dir, "mic_drift.wav"), near + late(np.interp(t * 1.0001, t, heard, right=0), 120))
        # Driven to clip: the far end's peaks (about 0.5) come out a third lower.
        clipped = np.tanh(2 * far) / 2
        big = np.convolve(clipped, room(0.3, rng))[:length] * 0.5
        write(os.path.join(args.dir, "mic_clip.wav"), near + late(big, 40))
        delays += ["drift", "clip"]

    layout = {
        "seconds": length / RATE,
        "delays": delays,
        "stretches": [{"kind": k, "start": s, "end": e if e is not None else length / RATE} for k, s, e in stretches],
        "far": [{"start": start, "end": end, "words": FAR_WORDS[what]}
                for (start, who, what), end in zip(script, ends) if who == "far"],
        "near": [{"start": start, "end": end, "words": NEAR[what]}
                 for (start, who, what), end in zip(script, ends) if who == "near"],
    }
    with open(os.path.join(args.dir, "layout.json"), "w") as f:
        json.dump(layout, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
