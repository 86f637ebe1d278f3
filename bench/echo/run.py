#!/usr/bin/python3
"""The echo canceller on a made-up call (make_echo.py): far end (LibriVox) as the call, a near-end
espeak-ng voice at the microphone with the far end's echo through a room, 0 to 250 ms late, and
through a clock drifting 100 ppm ("drift") and a softly clipping loudspeaker ("clip").

Prints, for each delay and for the microphone without echo, and for each canceller compared
(WebRTC's as the tool has it, beside WebRTC's own delay search and Speex's):
  - the echo return loss enhancement (ERLE) in the far-end-only stretches, every 0.5 s with echo
    in it, from the echo filter alone (build/bench/echo/echo_bench, the recording path's own
    filter on 0.1 s buffers), and how long it takes to reach 25 dB and stay there;
  - the near end's level and its likeness to the clean near end, alone and in double talk;
  - through the real recording path (`pellix-listen record --input MIC --call-input CALL`, Whisper),
    the far-end words found in the "mic" text with the canceller on and off, and the near end's
    word error rate beside the same recording without echo, alone and in double talk.

  run.py [--build build] [--model openai/whisper-base] [--keep DIR] [--filter-only] [--cancellers A,B]
         [--delays 0,10,20,30,40,120,250]

Run by hand: each recording takes its own length in real time (about 55 s; two at once).
"""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = {
    "webrtc": "as the tool has it (our delay as the module's hint, the microphone untouched while no echo is found, "
              "the user told over the echo band by band, Speex's linear filter while the user talks)",
    "webrtc-banded-suppressed": "and the residual taken 30 dB further down where only the echo plays (off by "
                                "default: PocketSphinx missed the user's words right after the far end)",
    "webrtc-unsuppressed": "the user told by the module's output beside the microphone, the residual as the module "
                           "leaves it (the tool before)",
    "webrtc-suppressed": "told so, the residual taken down where the module's output says the user doesn't talk",
    "webrtc-heard": "the microphone as heard while the user talks (the tool before that)",
    "speex-linear": "Speex's linear filter alone",
    "webrtc-agnostic": "WebRTC's own delay search, always on (earlier still)",
    "speex": "Speex's canceller after our delay, with its residual echo suppression",
}
RATE = 16000


def read(path):
    raw = subprocess.run(["sox", path, "-t", "f32", "-"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.float32).astype(np.float64)


def words(text):
    clean = "".join(c.lower() if c.isalnum() or c == "'" else " " for c in text)
    return [{"mr": "mister", "mrs": "missus"}.get(w, w) for w in clean.split()]


def wer(reference, hypothesis):
    r, h = words(reference), words(hypothesis)
    d = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(h) + 1):
            prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (r[i - 1] != h[j - 1]))
    return d[len(h)] / len(r)


def found(reference, hypothesis, exclude):
    """How many of the reference's words (each as often as it is there) the hypothesis holds,
    leaving out words the other speaker says too."""
    heard = words(hypothesis)
    n = 0
    for w in words(reference):
        if w in exclude:
            continue
        if w in heard:
            heard.remove(w)
            n += 1
    return n, sum(1 for w in words(reference) if w not in exclude)


def lag_of(out, clean):
    """The canceller's own few milliseconds: where the cleaned near end lines up with the clean one."""
    a, b = 0, min(len(clean), 20 * RATE)
    best, at = -1, 0
    for shift in range(0, 400):
        x = np.dot(out[a + shift:b + shift], clean[a:b])
        if x > best:
            best, at = x, shift
    return at


def name_of(case):
    if case is None:
        return "no echo"
    return {"drift": "drift (120 ms, 100 ppm)", "clip": "clip (tanh, 300 ms room, 40 ms)"}.get(case, f"delay {case} ms")


def filter_figures(args, fixture, layout, delay, late=0, canceller="webrtc"):
    """`delay` names the microphone file: mic_<delay>.wav, or clean.wav (no echo) for None."""
    mic_path = os.path.join(fixture, f"mic_{delay}.wav" if delay is not None else "clean.wav")
    # Each run keeps its own output (the late reference's once overwrote the table's).
    out_path = os.path.join(fixture, f"cleaned_{canceller}_{delay}" + (f"_late{late}" if late else "") + ".f32")
    cost = json.loads(subprocess.run([args.echo_bench, mic_path, os.path.join(fixture, "call.wav"), out_path, "1600",
                                      str(late)], check=True, capture_output=True, text=True,
                                     env=dict(os.environ, ECHO_BENCH_CANCELLER=canceller)).stdout)
    mic = read(mic_path)
    clean = read(os.path.join(fixture, "clean.wav"))
    out = np.fromfile(out_path, dtype=np.float32).astype(np.float64)
    shift = lag_of(out, clean)
    out = np.concatenate([out[shift:], np.zeros(shift)])
    w = RATE // 2
    rows = []
    for s in layout["stretches"]:
        a, b = int(s["start"] * RATE), int(s["end"] * RATE)
        if s["kind"] == "far":
            erle = []
            for at in range(a, b - w + 1, w):
                pm, po = np.mean(mic[at:at + w] ** 2), np.mean(out[at:at + w] ** 2)
                if pm > 1e-5:  # echo there: above -50 dBFS
                    erle.append((at / RATE, 10 * np.log10(pm / max(po, 1e-12))))
            rows.append((s, erle))
        else:
            b = min(b, len(clean) - 400)

            def likeness(x):
                return 10 * np.log10(np.sum(clean[a:b] ** 2) / max(np.sum((x[a:b] - clean[a:b]) ** 2), 1e-12))
            level = 10 * np.log10(np.sum(out[a:b] ** 2) / np.sum(mic[a:b] ** 2))
            rows.append((s, (likeness(out), likeness(mic), level)))
    return cost, shift, rows


def record(args, mic, call, echo):
    env = dict(os.environ, PELLIX_LISTEN_ENGINE="whisper", PELLIX_LISTEN_MODEL=args.model,
               PELLIX_LISTEN_ECHO=echo, LC_ALL="en_US.UTF-8")
    with tempfile.TemporaryDirectory() as scratch:
        tool = subprocess.Popen([args.tool, "record", "--out", os.path.join(scratch, "take.m4a"), "--input", mic,
                                 "--call-input", call], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        for line in tool.stdout:
            if json.loads(line)["event"] == "ready":
                break
        time.sleep(read(mic).size / RATE + 1.5)
        rest, _ = tool.communicate("stop\n", timeout=300)
    texts = [json.loads(l) for l in rest.splitlines() if l.strip()]
    return [t for t in texts if t["event"] == "text" and t["final"] and t.get("source") == "mic"]


def spoken(texts, start, end):
    return " ".join(t["text"] for t in texts if t["start"] < end + 0.5 and t["end"] > start - 0.5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--model", default="openai/whisper-base", help="the tool's default model")
    parser.add_argument("--keep")
    parser.add_argument("--delays", help="the echo delays in ms (make_echo.py's default: 0 to 250)")
    parser.add_argument("--filter-only", action="store_true", help="skip the recordings")
    parser.add_argument("--cancellers", default="webrtc,webrtc-banded-suppressed,webrtc-unsuppressed,webrtc-suppressed,webrtc-heard,"
                        "webrtc-agnostic,speex",
                        help="echo_bench's cancellers to compare on the filter alone")
    args = parser.parse_args()
    args.tool = os.path.join(args.build, "src", "app", "pellix-listen")
    args.echo_bench = os.path.join(args.build, "bench", "echo", "echo_bench")
    fixture = args.keep or tempfile.mkdtemp(prefix="pellix-echo-")
    subprocess.run([os.path.join(HERE, "make_echo.py"), fixture] + (["--delays", args.delays] if args.delays else []),
                   check=True)
    layout = json.load(open(os.path.join(fixture, "layout.json")))
    delays = layout["delays"]

    cancellers = [c for c in args.cancellers.split(",") if c]
    summary = {}  # (case, canceller): the first far-end stretch's seconds to 25 dB, steadily, median after 1 s
    for canceller in cancellers:
        print(f"== the echo filter alone (0.1 s buffers), {canceller}: {PEERS.get(canceller, '')}")
        for d in delays + [None]:
            cost, shift, rows = filter_figures(args, fixture, layout, d, canceller=canceller)
            print(f"{name_of(d)}: CPU {cost['cpuPerSecond'] * 1000:.2f} ms per second "
                  f"of sound; the canceller's own lag {shift} samples ({shift / 16:.1f} ms) beside the filter's 160")
            first = True
            for s, figures in rows:
                span = f"{s['start']:5.1f}-{s['end']:5.1f} s"
                if s["kind"] == "far":
                    if not figures:
                        continue
                    values = [v for _, v in figures]
                    steady = next((t for i, (t, _) in enumerate(figures) if all(v >= 25 for _, v in figures[i:])), None)
                    reached = next((t for t, v in figures if v >= 25), None)
                    late = [v for t, v in figures if t >= s["start"] + 2]
                    print(f"  far end only {span}: ERLE every 0.5 s " + " ".join(f"{v:.0f}" for v in values))
                    share = 100 * sum(v >= 25 for v in late) / len(late)
                    print(f"    ERLE after the first 2 s: median {np.median(late):.1f} dB, lowest {min(late):.1f} dB, "
                          f"{share:.0f} % of the 0.5 s windows at 25 dB or more; "
                          + (f"25 dB first {reached - s['start']:.1f} s into the stretch, " if reached is not None
                             else "never 25 dB, ")
                          + (f"at 25 dB and above from {steady - s['start']:.1f} s on"
                             if steady is not None else "not steadily at 25 dB in this stretch")
                          + (" (the first far end of the call)" if first else ""))
                    if first:
                        after = [v for t, v in figures if t >= s["start"] + 1]
                        summary[(d, canceller)] = (reached, steady, np.median(after) if after else float("nan"))
                    first = False
                else:
                    out_likeness, mic_likeness, level = figures
                    name = "near end alone" if s["kind"] == "near" else "double talk"
                    print(f"  {name} {span}: the clean near end beside its difference from the output "
                          f"{out_likeness:.1f} dB (from the microphone {mic_likeness:.1f} dB); output level vs the "
                          f"microphone {level:+.1f} dB")

    print("\n== the call's first far-end stretch: seconds to 25 dB ERLE (first; and from there on), median ERLE "
          "after its first 1 s")
    print(f"{'case':34}" + "".join(f"{c:>26}" for c in cancellers))
    for d in delays:
        cells = []
        for c in cancellers:
            reached, steady, median = summary.get((d, c), (None, None, float("nan")))
            cells.append(f"{'-' if reached is None else f'{reached:.1f}'}; "
                         f"{'never' if steady is None else f'{steady:.1f}'}; {median:.1f} dB")
        print(f"{name_of(d):34}" + "".join(f"{x:>26}" for x in cells))

    # A reference that comes late: 100 ms (as the call queue paired two files when the
    # microphone's feeder started first), so that a 40 ms echo comes before its reference.
    print("\n== the echo filter alone, the reference 0.1 s late (a 40 ms echo then comes before it)")
    for canceller in cancellers:
        for d in delays:
            _, _, rows = filter_figures(args, fixture, layout, d, late=1600, canceller=canceller)
            medians = [np.median([v for t, v in f if t >= s["start"] + 2]) for s, f in rows if s["kind"] == "far"]
            print(f"{canceller:16} {name_of(d)}: ERLE after the first 2 s of each far-end-only stretch, median "
                  + ", ".join(f"{m:.1f} dB" for m in medians))

    if args.filter_only:
        return
    print("\n== through `pellix-listen record --input MIC --call-input CALL` (Whisper " + args.model + ")")
    call = os.path.join(fixture, "call.wav")
    runs = [("no echo (canceller off)", os.path.join(fixture, "clean.wav"), "off"),
            ("no echo (canceller on)", os.path.join(fixture, "clean.wav"), "on")]
    for d in delays:
        runs += [(f"{name_of(d)}, canceller on", os.path.join(fixture, f"mic_{d}.wav"), "on"),
                 (f"{name_of(d)}, canceller off", os.path.join(fixture, f"mic_{d}.wav"), "off")]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        texts = list(pool.map(lambda r: record(args, r[1], call, r[2]), runs))
    far_text = " ".join(f["words"] for f in layout["far"])
    near_text = " ".join(n["words"] for n in layout["near"])
    near_vocabulary, far_vocabulary = set(words(near_text)), set(words(far_text))
    double = [n for n in layout["near"] if any(s["kind"] == "double" and s["start"] <= n["start"] < s["end"]
                                               for s in layout["stretches"])]
    alone = [n for n in layout["near"] if n not in double]
    print(f"{'run':30} {'far-end words in mic':>22} {'near WER alone':>15} {'near WER double talk':>21}")
    base = None
    for (name, _, _), t in zip(runs, texts):
        n, total = found(far_text, " ".join(x["text"] for x in t), near_vocabulary)
        w_alone = np.mean([wer(x["words"], spoken(t, x["start"], x["end"])) for x in alone])
        w_double = np.mean([wer(x["words"], spoken(t, x["start"], x["end"])) for x in double])
        if base is None:
            base = (w_alone, w_double)
        print(f"{name:30} {n:>12} of {total:<7} {100 * w_alone:>13.1f}% {100 * w_double:>19.1f}%"
              f"   ({100 * (w_alone - base[0]):+.1f}, {100 * (w_double - base[1]):+.1f} points)")
        if "--verbose" in sys.argv or os.environ.get("ECHO_BENCH_TEXTS"):
            print("    " + " | ".join(x["text"] for x in t))
    print("far-end words: the far end's words (each as often as it is said, leaving out words the near end says "
          "too) that the \"mic\" text holds;\nnear WER: each near-end sentence against the \"mic\" text around it; "
          "points beside the recording without echo.")
    if not args.keep:
        subprocess.run(["rm", "-rf", fixture])


if __name__ == "__main__":
    sys.exit(main())
