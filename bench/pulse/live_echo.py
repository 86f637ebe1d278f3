#!/usr/bin/env python3
"""The echo canceller live, on private PulseAudio and PipeWire daemons (tests/pulse/*_daemon.sh).

The far end (LibriVox speech) plays into the default sink "speakers"; module-loopback carries the
speakers' monitor into the microphone's sink at each latency asked for, and the near end (an
espeak-ng voice) is played into that sink too. At 0 ms there is no loopback: the speakers' monitor
is the default source, as PulseAudio makes it when the last real source goes, and the microphone
stream reads the very sound the call does. `pellix-listen record --call` runs on each with the
canceller on and off (PELLIX_LISTEN_ECHO), each run:

  far end alone (12.4 s) | near end alone (two sentences) | the same two sentences over the far end

and prints, on and off:
  - far-end words in the "mic" text, and of them those starting in the call's first 0.5 s;
  - "mic" words while only the far end talks;
  - near-end recall alone and over the far end (double talk), and their ratio.

With --changes A:B,... each pair also runs a call whose echo moves while it goes on, as a device
switch or a Bluetooth headset makes it: the far end alone over a loopback of A ms, the loopback
loaded again at B ms, the far end alone again, then the near end alone. It prints the far-end words
in the "mic" text after the change, of them those in texts that end more than 2 s into the far
end's sound after it, and the near end's recall after it.

The listener is Whisper base by default (PocketSphinx reads the espeak-ng voice too poorly for its
recall to mean much). Each run takes its length in real time (about 40 s), two per server and delay.

  live_echo.py PELLIX_LISTEN [--servers pulse,pipewire] [--delays 0,20,40,120,250,400] [--jobs 4]
               [--engine whisper|pocketsphinx] [--runs 1] [--keep DIR] [--changes 40:250,250:40]
               [--echo on,off]
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "tests", "pulse")
SPEECH = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-{}.wav"
FAR_ALONE = ["0870", "0890"]
FAR_UNDER = ["0920", "0930"]
FAR_WORDS = {
    "0870": "and mister john dashwood had then leisure to consider how much there might be prudently in his power "
            "to do for them",
    "0890": "unless to be rather cold hearted and rather selfish is to be ill disposed",
    "0920": "had he married a more amiable woman he might have been made still more respectable than he was",
    "0930": "he might even have been made amiable himself",
}
NEAR = [
    "please send the quarterly budget figures to the finance team by friday",
    "the train to the airport leaves every twenty minutes from the second platform",
]
NEAR_VOICE = "en-us+m3"
GAP = 1.5  # seconds of quiet between the parts
EARLY = 0.5  # the call's first half second
SETTLED = 2.0  # after a change of the echo's delay, the canceller's time to find it again


def words(text):
    clean = "".join(c.lower() if c.isalnum() or c == "'" else " " for c in text)
    return [{"mr": "mister", "mrs": "missus"}.get(w, w) for w in clean.split()]


NEAR_SET = {w for s in NEAR for w in words(s)}
FAR_SET = {w for s in FAR_WORDS.values() for w in words(s)} - NEAR_SET


class Server:
    """A private daemon of the bench's own, started on entry and ended on exit."""

    def __init__(self, kind, root):
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix=f"lv-{kind[:2]}-", dir=root)
        self.script = os.path.join(TESTS, "pulse_daemon.sh" if kind == "pulse" else "pipewire_daemon.sh")
        self.socket = f"unix:{self.dir}/native" if kind == "pulse" else f"unix:{self.dir}/pulse/native"
        self.mic_sink = "mic" if kind == "pulse" else "micA"
        self.mic_source = "mic.monitor" if kind == "pulse" else "voiceA"
        self.env = dict(os.environ, PULSE_SERVER=self.socket)

    def __enter__(self):
        subprocess.run([self.script, "start", self.dir], check=True, stdout=subprocess.DEVNULL)
        why = os.path.join(self.dir, "why")
        if os.path.exists(why):
            raise RuntimeError(f"{self.kind}: " + open(why).read().strip())
        return self

    def __exit__(self, *rest):
        subprocess.run([self.script, "stop", self.dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, check=True, capture_output=True, text=True).stdout

    def play(self, path, sink):
        return subprocess.Popen(["paplay", f"--device={sink}", path], env=self.env)

    def loopback(self, delay):
        """The speakers' echo in the microphone `delay` ms late; a loopback loaded before goes."""
        if getattr(self, "module", None):
            self.pactl("unload-module", self.module)
        self.module = self.pactl("load-module", "module-loopback", "source=speakers.monitor",
                                 f"sink={self.mic_sink}", f"latency_msec={delay}", "source_dont_move=true",
                                 "sink_dont_move=true").strip()


def make_sounds(root):
    far_alone = os.path.join(root, "far_alone.wav")
    far_under = os.path.join(root, "far_under.wav")
    subprocess.run(["sox", *[SPEECH.format(f) for f in FAR_ALONE], far_alone], check=True)
    subprocess.run(["sox", *[SPEECH.format(f) for f in FAR_UNDER], far_under], check=True)
    parts = []
    for i, sentence in enumerate(NEAR):
        raw = os.path.join(root, f"near{i}_raw.wav")
        subprocess.run(["espeak-ng", "-v", NEAR_VOICE, "-s", "150", "-w", raw, sentence], check=True)
        parts.append(raw)
    near = os.path.join(root, "near.wav")
    # 16 kHz like the far end, at about the far end's loudness, 0.5 s between the sentences.
    subprocess.run(f"sox '{parts[0]}' -r 16000 -c 1 {root}/n0.wav pad 0 0.5 && "
                   f"sox '{parts[1]}' -r 16000 -c 1 {root}/n1.wav && "
                   f"sox {root}/n0.wav {root}/n1.wav '{near}' norm -6", shell=True, check=True)
    return far_alone, far_under, near


def duration(path):
    return float(subprocess.run(["soxi", "-D", path], check=True, capture_output=True, text=True).stdout)


def one_run(tool, server, echo, sounds, engine, keep, change=None):
    far_alone, far_under, near = sounds
    out = os.path.join(tempfile.mkdtemp(dir=server.dir), "meeting.m4a")
    env = dict(server.env, PELLIX_LISTEN_ENGINE=engine, PELLIX_LISTEN_ECHO=echo)
    child = subprocess.Popen([tool, "record", "--out", out, "--call"], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    events, ready = [], threading.Event()

    def read():
        for line in child.stdout:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            events.append(e)
            if e.get("event") == "ready":
                ready.set()

    reader = threading.Thread(target=read)
    reader.start()
    if not ready.wait(120):
        child.kill()
        raise RuntimeError("no ready")
    t0 = time.monotonic()
    marks = {}

    def at(name):
        marks[name] = time.monotonic() - t0

    at("far")
    server.play(far_alone, "speakers").wait()
    at("far_end")
    if change is not None:
        # The echo's path changes between two sentences of the far end, as a call goes on; the texts
        # after the move are told apart by their start, so the far end pauses there.
        server.loopback(change[1])
        time.sleep(GAP)
        at("changed")
        server.play(far_under, "speakers").wait()
        at("far2_end")
        time.sleep(GAP)
        at("near")
        server.play(near, server.mic_sink).wait()
        at("near_end")
        time.sleep(GAP)
    else:
        time.sleep(GAP)
        at("near")
        server.play(near, server.mic_sink).wait()
        at("near_end")
        time.sleep(GAP)
        at("double")
        far = server.play(far_under, "speakers")
        time.sleep(0.5)
        server.play(near, server.mic_sink).wait()
        far.wait()
        at("double_end")
        time.sleep(GAP)
    child.stdin.write("stop\n")
    child.stdin.close()
    reader.join(120)
    child.wait(60)
    if keep:
        name = f"{server.kind}_{server.delay}_{echo}" + (f"_to_{change[1]}" if change else "")
        shutil.copy(out, os.path.join(keep, name + ".m4a"))
        with open(os.path.join(keep, name + ".json"), "w") as f:
            json.dump({"marks": marks, "events": events}, f)
    return marks, events


def texts(events, source, start, end):
    """The final texts of a source whose start falls in [start, end) seconds."""
    return " ".join(e.get("text", "") for e in events
                    if e.get("event") == "text" and e.get("final") and e.get("source") == source
                    and start <= e.get("start", 0) < end)


def recall(text, sentences):
    heard = words(text)
    wanted = [w for s in sentences for w in words(s)]
    found = 0
    for w in wanted:
        if w in heard:
            heard.remove(w)
            found += 1
    return found / len(wanted)


def far_words(text):
    return sum(1 for w in words(text) if w in FAR_SET)


def measure(marks, events, delay):
    m = {}
    everything = texts(events, "mic", -1, 1e9)
    m["far"] = far_words(everything)
    m["far_early"] = far_words(texts(events, "mic", -1, marks["far"] + EARLY))
    # Words the speech engine put in the microphone while only the far end talked.
    m["mic_far_alone"] = len(words(texts(events, "mic", -1, marks["far_end"] + 0.7)))
    if delay == 0:
        return m  # the near end is the far end's sound there: nothing to tell apart
    m["near_alone"] = recall(texts(events, "mic", marks["near"] - 0.3, marks["double"] - 0.3), NEAR)
    m["near_double"] = recall(texts(events, "mic", marks["double"] - 0.3, 1e9), NEAR)
    return m


def measure_change(marks, events):
    m = {}
    # A text's start may come a little before the mark: the pause before it is 1.5 s.
    after = texts(events, "mic", marks["changed"] - 0.7, marks["far2_end"] + 0.7)
    m["far"] = far_words(after)
    # A text runs on over the move's first seconds when the far end goes on: those that end after them.
    m["far_settled"] = far_words(" ".join(
        e.get("text", "") for e in events
        if e.get("event") == "text" and e.get("final") and e.get("source") == "mic"
        and marks["changed"] - 0.7 <= e.get("start", 0) < marks["far2_end"] + 0.7
        and e.get("end", 0) > marks["changed"] + SETTLED))
    m["near_alone"] = recall(texts(events, "mic", marks["near"] - 0.3, 1e9), NEAR)
    return m


def bench_one(tool, kind, delay, sounds, root, engine, runs, keep, change=None, echoes=("on", "off")):
    results = {"on": [], "off": []}
    with Server(kind, root) as server:
        server.delay = delay
        if delay == 0:
            server.pactl("set-default-source", "speakers.monitor")
        else:
            server.loopback(delay)
            time.sleep(1.0)  # the loopback settles
        for _ in range(runs):
            for echo in echoes:
                if change:
                    server.loopback(change[0])
                    time.sleep(1.0)
                marks, events = one_run(tool, server, echo, sounds, engine, keep, change)
                results[echo].append(measure_change(marks, events) if change else measure(marks, events, delay))
    return kind, delay, results


def show_change(kind, change, results):
    def col(echo, key, fmt="{}"):
        return ", ".join(fmt.format(r[key]) for r in results[echo] if key in r) or "-"

    return (f"| {kind} | {change[0]} → {change[1]} ms | {col('on', 'far')} ({col('on', 'far_settled')}) "
            f"/ {col('off', 'far')} ({col('off', 'far_settled')}) "
            f"| {col('on', 'near_alone', '{:.2f}')} / {col('off', 'near_alone', '{:.2f}')} |")


def show(kind, delay, results):
    def col(echo, key, fmt="{}"):
        return ", ".join(fmt.format(r[key]) for r in results[echo] if key in r) or "-"

    line = (f"| {kind} | {delay} ms | {col('on', 'far')} ({col('on', 'far_early')}) / {col('off', 'far')} "
            f"| {col('on', 'mic_far_alone')} / {col('off', 'mic_far_alone')} ")
    if delay:
        ratio = ", ".join("{:.2f}".format(r["near_double"] / r["near_alone"] if r["near_alone"] else 0)
                          for r in results["on"]) or "-"
        line += (f"| {col('on', 'near_alone', '{:.2f}')} / {col('off', 'near_alone', '{:.2f}')} "
                 f"| {col('on', 'near_double', '{:.2f}')} / {col('off', 'near_double', '{:.2f}')} | {ratio} |")
    else:
        line += "| - | - | - |"
    return line


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tool")
    parser.add_argument("--servers", default="pulse,pipewire")
    parser.add_argument("--delays", default="0,20,40,120,250,400")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--engine", default="whisper")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--keep")
    parser.add_argument("--changes", default="", help="A:B,... echoes that move from A to B ms mid-call")
    parser.add_argument("--echo", default="on,off", help="the canceller on, off or both")
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    root = tempfile.mkdtemp(prefix="pellix-live-echo-", dir="/tmp")
    try:
        sounds = make_sounds(root)
        far_total = sum(len(words(FAR_WORDS[f])) for f in FAR_ALONE)
        print(f"far end alone {duration(sounds[0]):.1f} s ({far_total} words), near end {duration(sounds[2]):.1f} s, "
              f"far end under it {duration(sounds[1]):.1f} s; engine {args.engine}", flush=True)
        jobs = [(k, int(d)) for k in args.servers.split(",") for d in args.delays.split(",") if d]
        changes = [(k, tuple(int(x) for x in c.split(":"))) for k in args.servers.split(",")
                   for c in args.changes.split(",") if c]
        rows, change_rows = {}, {}
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            echoes = tuple(args.echo.split(","))
            futures = {pool.submit(bench_one, tool, k, d, sounds, root, args.engine, args.runs, args.keep, None,
                                   echoes): (k, d) for k, d in jobs}
            futures.update({pool.submit(bench_one, tool, k, c[0], sounds, root, args.engine, args.runs, args.keep,
                                        c, echoes): (k, c) for k, c in changes})
            for f in concurrent.futures.as_completed(futures):
                key = futures[f]
                try:
                    kind, _, results = f.result()
                except Exception as error:  # a server that can't start: say so, go on
                    print(f"failed: {key}: {error}", file=sys.stderr, flush=True)
                    continue
                if isinstance(key[1], tuple):
                    change_rows[key] = show_change(kind, key[1], results)
                    print(change_rows[key], file=sys.stderr, flush=True)
                else:
                    rows[key] = show(kind, key[1], results)
                    print(rows[key], file=sys.stderr, flush=True)
        if jobs:
            print("| server | echo | far-end words in \"mic\" on (first 0.5 s) / off | \"mic\" words, far end alone, "
                  "on / off | near recall alone, on / off | near recall in double talk, on / off | on: double / alone |")
            print("|---|---|---|---|---|---|---|")
            for key in jobs:
                if key in rows:
                    print(rows[key])
        if changes:
            print(f"| server | echo moved | far-end words in \"mic\" after the move (in texts ending {SETTLED:.0f} s or more "
                  "after it), "
                  "on / off | near recall after it, on / off |")
            print("|---|---|---|---|")
            for key in changes:
                if key in change_rows:
                    print(change_rows[key])
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
