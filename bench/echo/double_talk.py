#!/usr/bin/python3
"""The user talking over the far end, a dozen times: what each echo canceller leaves of the user's
words. Each clip is a made-up call (make_echo.py's room, 6 dB down, 40, 120 and 250 ms late): some
7 s of the far end alone, for the canceller to find the echo and converge, then one of twelve
sentences in one of four espeak-ng voices over the far end's next utterance. The canceller's output
(build/bench/echo/echo_bench, the recording path's own filter) over the sentence goes through
`pellix-listen file` (Whisper, greedy, so the same sound gives the same words), and its word error
rate is printed beside the same sentence without echo and the microphone as heard.

  double_talk.py [--build build] [--model openai/whisper-base] [--cancellers webrtc,webrtc-heard] [--keep DIR]
"""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_echo  # noqa: E402
import run  # noqa: E402

SENTENCES = [
    "the weather station reports strong winds over the northern harbor this evening",
    "please send the quarterly budget figures to the finance team by friday",
    "our new office printer keeps jamming whenever someone prints color pages",
    "the train to the airport leaves every twenty minutes from the second platform",
    "remember to water the plants on the balcony before you leave on monday",
    "we should move the design review to thursday afternoon if everyone agrees",
    "the customer asked for a detailed estimate before signing the contract",
    "my laptop battery died during the presentation this morning",
    "could you share the slides with the rest of the marketing group",
    "the new hire starts on the first of march in the london office",
    "i think the second option is cheaper but it takes longer to build",
    "please check whether the invoice was paid before the end of the month",
]
VOICES = ["en-us+f3", "en+m3", "en-gb+f2", "en-us+m1"]
FAR = ["0870", "0890", "0920", "0930", "0880"]
DELAYS = (40, 120, 250)
RATE = make_echo.RATE


def make(fixture):
    """Writes call_<i>.wav, clean_<i>.wav, mic_<i>_<delay>.wav and clips.json (the sentences' spans)."""
    rng = np.random.default_rng(11)
    room = make_echo.room(0.2, rng)
    clips = []
    for i, sentence in enumerate(SENTENCES):
        make_echo.NEAR_VOICE = VOICES[i % len(VOICES)]
        first = make_echo.loud(make_echo.read(make_echo.LIBRIVOX.format(FAR[i % len(FAR)])))
        second = make_echo.loud(make_echo.read(make_echo.LIBRIVOX.format(FAR[(i + 2) % len(FAR)])))
        voice = make_echo.loud(make_echo.speak(sentence))
        gap = int(0.3 * RATE)
        far = np.concatenate([first, np.zeros(gap), second])
        at = len(first) + 2 * gap  # the user starts 0.3 s into the far end's second utterance
        length = max(len(far), at + len(voice)) + RATE
        far = np.concatenate([far, np.zeros(length - len(far))])
        near = np.zeros(length)
        near[at:at + len(voice)] = voice
        heard = np.convolve(far, room)[:length] * 0.5
        make_echo.write(os.path.join(fixture, f"call_{i}.wav"), far)
        make_echo.write(os.path.join(fixture, f"clean_{i}.wav"), near)
        for d in DELAYS:
            shift = d * RATE // 1000
            echo = np.concatenate([np.zeros(shift), heard[:length - shift]])
            make_echo.write(os.path.join(fixture, f"mic_{i}_{d}.wav"), near + echo)
        clips.append({"i": i, "from": at / RATE - 0.2, "to": (at + len(voice)) / RATE + 0.3, "words": sentence})
    return clips


def normal(text):
    return text.replace("twenty", "20")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--model", default="openai/whisper-base", help="the tool's default model")
    parser.add_argument("--cancellers", default="webrtc,webrtc-heard", help="echo_bench's cancellers")
    parser.add_argument("--keep")
    args = parser.parse_args()
    tool = os.path.join(args.build, "src", "app", "pellix-listen")
    bench = os.path.join(args.build, "bench", "echo", "echo_bench")
    fixture = args.keep or tempfile.mkdtemp(prefix="pellix-double-talk-")
    os.makedirs(fixture, exist_ok=True)
    clips = make(fixture)
    env = dict(os.environ, PELLIX_LISTEN_ENGINE="whisper", PELLIX_LISTEN_MODEL=args.model, LC_ALL="en_US.UTF-8")

    def error_rate(job):
        name, clip, delay = job
        i = clip["i"]
        source = os.path.join(fixture, f"clean_{i}.wav" if name == "no echo" else f"mic_{i}_{delay}.wav")
        out = os.path.join(fixture, f"{name.replace(' ', '-')}_{i}_{delay}")
        if name in ("no echo", "as heard"):
            sound = run.read(source).astype(np.float32)
        else:
            subprocess.run([bench, source, os.path.join(fixture, f"call_{i}.wav"), out + ".f32", "1600", "0"],
                           check=True, capture_output=True, env=dict(os.environ, ECHO_BENCH_CANCELLER=name))
            sound = np.fromfile(out + ".f32", dtype=np.float32)
        sound[int(clip["from"] * RATE):int(clip["to"] * RATE)].tofile(out + ".cut")
        subprocess.run(["sox", "-t", "f32", "-r", str(RATE), "-c", "1", out + ".cut", out + ".wav"], check=True)
        lines = subprocess.run([tool, "file", out + ".wav"], capture_output=True, text=True, env=env).stdout
        text = " ".join(json.loads(l).get("text", "") for l in lines.splitlines() if '"final":true' in l)
        return run.wer(normal(clip["words"]), normal(text))

    names = ["no echo", "as heard"] + [c for c in args.cancellers.split(",") if c]
    jobs = [(n, c, d) for n in names for c in clips for d in ((0,) if n == "no echo" else DELAYS)]
    with concurrent.futures.ThreadPoolExecutor(max(1, os.cpu_count() // 2)) as pool:
        rates = list(pool.map(error_rate, jobs))
    table = {}
    for (name, _, delay), rate in zip(jobs, rates):
        table.setdefault(name, {}).setdefault(delay, []).append(rate)
    print(f"The user's WER over the far end, {len(clips)} sentences (Whisper {args.model}, the file mode):")
    print(f"{'':16}" + "".join(f"{f'{d} ms echo':>14}" for d in DELAYS))
    for name in names:
        row = table[name]
        if name == "no echo":
            print(f"{name:16}{100 * np.mean(row[0]):>13.1f}%  (no echo at all)")
        else:
            print(f"{name:16}" + "".join(f"{100 * np.mean(row[d]):>13.1f}%" for d in DELAYS))
    if not args.keep:
        subprocess.run(["rm", "-rf", fixture])


if __name__ == "__main__":
    sys.exit(main())
