#!/usr/bin/env python3
"""How long after its sound each final result of `pellix-listen record` comes, with the
microphone (and the call) fed from sound files in real time, on the Whisper engine.

usage: tool_live_delay.py BUILD_DIR MODEL [--cpus 0,1] [--call] FILE.wav

The delay of a final result is how much sound the recording had heard when the result came
(its latest "level" event) past the end of the result's sound. The file feeder sleeps 100 ms
after each 100 ms slice, so its sound falls behind the clock by its own work (about 2 %);
against the clock (counted from "ready") the delay would grow by that much. Both are
printed: median and worst for each source.
"""
import argparse
import json
import os
import statistics
import subprocess
import tempfile
import threading
import time
import wave
from pathlib import Path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=Path)
    parser.add_argument("model")
    parser.add_argument("wav", type=Path)
    parser.add_argument("--cpus", default="0,1", help="the cores it may use (taskset)")
    parser.add_argument("--call", action="store_true")
    parser.add_argument("--each", action="store_true", help="print every final's delay too")
    args = parser.parse_args()
    with wave.open(str(args.wav)) as w:
        seconds = w.getnframes() / w.getframerate()
    with tempfile.TemporaryDirectory() as folder:
        command = ["taskset", "-c", args.cpus, str(args.build / "src/app/pellix-listen"), "record",
                   "--out", str(Path(folder) / "out.m4a"), "--input", str(args.wav)]
        if args.call:
            command += ["--call-input", str(args.wav)]
        env = {**os.environ, "PELLIX_LISTEN_ENGINE": "whisper", "PELLIX_LISTEN_MODEL": args.model}
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   env=env, text=True)
        events, ready = [], []

        def read():
            for line in process.stdout:
                now = time.monotonic()
                event = json.loads(line)
                if event.get("event") == "ready":
                    ready.append(now)
                events.append((now, event))

        reader = threading.Thread(target=read)
        reader.start()
        while not ready and process.poll() is None:
            time.sleep(0.05)
        time.sleep(seconds + 4)
        process.stdin.write("stop\n")
        process.stdin.flush()
        process.wait()
        reader.join()
    heard, delays, clock = 0.0, {}, {}
    for at, event in events:
        if event.get("event") == "level":
            heard = max(heard, event["seconds"])
        if event.get("event") == "text" and event.get("final"):
            source = event.get("source", "mic")
            delays.setdefault(source, []).append(heard - event["end"])
            clock.setdefault(source, []).append(at - ready[0] - event["end"])
    for source, d in sorted(delays.items()):
        if args.each:
            print(source, " ".join(f"{x:.2f}" for x in d))
        c = clock[source]
        print(f"{source}: {len(d)} finals, delay after the sound heard: median {statistics.median(d):.2f} s, "
              f"worst {max(d):.2f} s; against the clock: median {statistics.median(c):.2f} s, worst {max(c):.2f} s")


if __name__ == "__main__":
    main()
