#!/usr/bin/env python3
"""Delay from the end of a spoken utterance to its final "text" event, for `pellix-listen record`
listening to a PulseAudio microphone.

A private PulseAudio daemon (tests/pulse/pulse_daemon.sh) provides the microphone: real recorded
speech is played into its "mic" null sink, whose monitor is the default source. For each utterance
the delay runs from the moment its last spoken sound reached the sink (paplay returns once the file
has been played; the file's trailing silence is subtracted) to the arrival of the last final text
event it produced. Prints each delay and the median.

  record_latency.py PELLIX_LISTEN [--rounds N] [--engine pocketsphinx|whisper] [--model NAME]
"""

import argparse
import json
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave
from array import array

HERE = os.path.dirname(os.path.abspath(__file__))
DAEMON = os.path.join(HERE, "..", "..", "tests", "pulse", "pulse_daemon.sh")
SPEECH = "/usr/share/pocketsphinx/test/data/librivox"
FILES = [
    "sense_and_sensibility_01_austen_64kb-0870.wav",
    "sense_and_sensibility_01_austen_64kb-0880.wav",
    "sense_and_sensibility_01_austen_64kb-0890.wav",
    "sense_and_sensibility_01_austen_64kb-0920.wav",
    "sense_and_sensibility_01_austen_64kb-0930.wav",
]
QUIET_AFTER_FINAL = 3.0  # seconds without another final: the utterance is done
LONGEST_WAIT = 20.0


def trailing_silence(path):
    """Seconds after the last 10 ms window louder than 5 % of the file's loudest one."""
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1
        rate = w.getframerate()
        samples = array("h", w.readframes(w.getnframes()))
    step = rate // 100
    levels = [max(abs(s) for s in samples[i:i + step]) for i in range(0, len(samples) - step + 1, step)]
    loud = max(levels) * 0.05
    last = max(i for i, level in enumerate(levels) if level > loud)
    return (len(samples) - (last + 1) * step) / rate


def read_events(stream, events):
    for line in stream:
        arrived = time.monotonic()
        try:
            events.put((arrived, json.loads(line)))
        except json.JSONDecodeError:
            events.put((arrived, {"event": "unreadable", "line": line}))
    events.put((time.monotonic(), None))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--rounds", type=int, default=2, help="times each of the five utterances is played")
    parser.add_argument("--engine", default="pocketsphinx")
    parser.add_argument("--model", default=None, help="the Whisper model (PELLIX_LISTEN_MODEL)")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="pellix-bench-")
    daemon_dir = os.path.join(work, "pulse")
    subprocess.run([DAEMON, "start", daemon_dir], check=True)
    env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(daemon_dir, "native"), PELLIX_LISTEN_ENGINE=args.engine)
    if args.model:
        env["PELLIX_LISTEN_MODEL"] = args.model
    tool = subprocess.Popen([args.binary, "record", "--out", os.path.join(work, "bench.m4a")], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    events = queue.Queue()
    threading.Thread(target=read_events, args=(tool.stdout, events), daemon=True).start()

    delays = []
    try:
        while True:
            _, event = events.get(timeout=600)
            if event is None:
                sys.exit("the tool ended before it was ready")
            if event.get("event") == "error":
                sys.exit("the tool failed: " + event.get("message", ""))
            if event.get("event") == "ready":
                break
        time.sleep(1.0)
        for round_ in range(args.rounds):
            for name in FILES:
                path = os.path.join(SPEECH, name)
                subprocess.run(["paplay", "--device=mic", path], env=env, check=True)
                spoken_end = time.monotonic() - trailing_silence(path)
                last_final, text = None, []
                deadline = spoken_end + LONGEST_WAIT
                while True:
                    wait = (last_final + QUIET_AFTER_FINAL if last_final else deadline) - time.monotonic()
                    if wait <= 0:
                        break
                    try:
                        arrived, event = events.get(timeout=wait)
                    except queue.Empty:
                        break
                    if event is None:
                        sys.exit("the tool ended during the benchmark")
                    if event.get("event") == "text" and event.get("final"):
                        last_final = arrived
                        text.append(event.get("text", ""))
                if last_final is None:
                    print(f"{name}: no final text within {LONGEST_WAIT:.0f} s")
                    continue
                delay = last_final - spoken_end
                delays.append(delay)
                print(f"{name} (round {round_ + 1}): {delay:.3f} s  {' | '.join(text)!r}")
    finally:
        if tool.poll() is None:
            tool.stdin.write("stop\n")
            tool.stdin.flush()
            try:
                tool.wait(timeout=30)
            except subprocess.TimeoutExpired:
                tool.kill()
        subprocess.run([DAEMON, "stop", daemon_dir], check=False)
        for leftover in ("bench.m4a",):
            try:
                os.remove(os.path.join(work, leftover))
            except FileNotFoundError:
                pass
        try:
            os.rmdir(work)
        except OSError:
            pass

    if not delays:
        sys.exit("no utterance gave a final text")
    print(f"engine {args.engine}{' ' + args.model if args.model else ''}: {len(delays)} utterances, "
          f"median delay {statistics.median(delays):.3f} s, min {min(delays):.3f} s, max {max(delays):.3f} s "
          f"(a final waits for {QUIET_AFTER_FINAL:.0f} s of quiet before the next utterance)")


if __name__ == "__main__":
    main()
