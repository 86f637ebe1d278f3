#!/usr/bin/env python3
"""Our Whisper engine beside faster-whisper (CTranslate2, float32) on the same long recordings,
and our live delay, speed, memory and word error rate per model. Run by hand, not by CI:

  bench/whisper_compare/compare.py --build BUILD_DIR [--threads 2] [--models tiny,base] [--weights f32,f16,int8]
      [--minutes 10,60] [--live-models tiny,base,small] [--scaling 1,4,8] [--work DIR]
      [--no-file] [--no-live]

Everything it needs goes under --work (default BUILD_DIR/whisper_compare): the recordings, the
models (openai/whisper-* from the model hub), a virtual environment with faster-whisper from
the package index, and the CTranslate2 conversions of the same models. Every process runs
pinned to --threads cores (taskset), and is measured whole, model loading included: wall time,
CPU time (user + system) and peak resident memory of the process.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent


def words(text):
    text = re.sub(r"[^a-z0-9'\u0080-\uffff]+", " ", text.lower())
    return ["mister" if w == "mr" else "missus" if w == "mrs" else w for w in text.split()]


def word_error_rate(reference, hypothesis):
    r, h = words(reference), words(hypothesis)
    previous = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        current = [i] + [0] * len(h)
        for j in range(1, len(h) + 1):
            current[j] = min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (r[i - 1] != h[j - 1]))
        previous = current
    return 100.0 * previous[-1] / len(r)


def measured(command, env=None):
    """Runs a command; its standard output, wall seconds, CPU seconds and peak MB."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                               env={**os.environ, **(env or {})}, text=True)
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed ({status}): {' '.join(command)}")
    return out, wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


FIRST_CPU = 0  # --first-cpu: where the pinned CPUs begin, for two runs side by side


def pinned(threads, command):
    return ["taskset", "-c", f"{FIRST_CPU}-{FIRST_CPU + threads - 1}"] + command


def ensure_model(work, build, name):
    built = build / "models" / f"whisper-{name}"
    if (built / ".complete").exists():
        return built
    folder = work / "models" / name
    subprocess.run([str(ROOT / "tests/whisper/download_model.sh"), name, str(folder)], check=True)
    return folder


def ensure_reference(work, name, folder):
    venv = work / "venv"
    python = venv / "bin/python"
    if not python.exists():
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
        subprocess.run([str(python), "-m", "pip", "install", "-q", "faster-whisper", "safetensors"], check=True)
    converted = work / "ct2" / name
    if not (converted / "model.bin").exists():
        subprocess.run([str(python), str(HERE / "convert_ct2.py"), str(folder), str(converted)], check=True)
    if not (converted / "tokenizer.json").exists():
        subprocess.run([str(python), "-c", "import shutil, sys; from huggingface_hub import hf_hub_download; "
                        "shutil.copy(hf_hub_download(sys.argv[1], 'tokenizer.json'), sys.argv[2])",
                        f"openai/whisper-{name}", str(converted / "tokenizer.json")], check=True)
    return python, converted


def ours_file(build, folder, wav, threads, weights="f32"):
    out, wall, cpu, peak = measured(pinned(threads, [str(build / "src/app/pellix-listen"), "file", str(wav)]),
                                    {"PELLIX_LISTEN_ENGINE": "whisper", "PELLIX_LISTEN_MODEL": str(folder),
                                     "PELLIX_LISTEN_WEIGHTS": weights})
    text = " ".join(e["text"] for e in map(json.loads, out.splitlines()) if e.get("event") == "text")
    return text, wall, cpu, peak


def reference_file(python, converted, wav, threads, compute="float32"):
    out, wall, cpu, peak = measured(pinned(threads, [str(python), str(HERE / "faster_whisper_file.py"),
                                                     str(converted), str(wav), str(threads), "1", compute]))
    text = " ".join(re.sub(r"^\[[0-9. ]+\] ?", "", line) for line in out.splitlines())
    return text, wall, cpu, peak


def live(build, folder, wav, threads, listeners, weights="f32"):
    mode = "paced2" if listeners == 2 else "paced"
    blas = max(1, threads // listeners)
    out, wall, cpu, peak = measured(pinned(threads, [str(build / "bench/whisper/whisper_bench"), str(folder), str(wav),
                                                     str(blas), mode, weights]))
    delays = [(float(m.group(1)), float(m.group(2))) for m in
              re.finditer(r"median ([0-9.]+) s, worst ([0-9.]+) s", out)]
    text = " ".join(m.group(1) for m in re.finditer(r"^final \[[0-9. ]+\] after [-0-9.]+ s: (.*)$", out, re.M))
    return text, max(d[0] for d in delays), max(d[1] for d in delays), cpu, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=Path, default=ROOT / "build")
    parser.add_argument("--work", type=Path)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--first-cpu", type=int, default=0)
    parser.add_argument("--models", default="tiny,base")
    parser.add_argument("--minutes", default="10,60")
    parser.add_argument("--weights", default="f32,f16,int8", help="our precisions (PELLIX_LISTEN_WEIGHTS)")
    parser.add_argument("--live-models", default="tiny,base,small")
    parser.add_argument("--live-weights", default="f32", help="the precision of the live rows")
    parser.add_argument("--scaling", default="", help="core counts (the first 1) for our speed-up on the first recording, first model")
    parser.add_argument("--no-file", action="store_true")
    parser.add_argument("--no-live", action="store_true")
    args = parser.parse_args()
    global FIRST_CPU
    FIRST_CPU = args.first_cpu
    build = args.build.resolve()
    work = (args.work or build / "whisper_compare").resolve()
    minutes = [int(m) for m in args.minutes.split(",")]
    subprocess.run([str(HERE.parent / "make_long_recordings.sh"), str(work / "recordings"), "2", *map(str, minutes)],
                   check=True, stdout=subprocess.DEVNULL)
    recording = lambda m: (work / "recordings" / f"speech_{m}min.wav",
                           (work / "recordings" / f"speech_{m}min.txt").read_text())
    weights = args.weights.split(",")
    print(f"# Whisper on {args.threads} cores ({os.cpu_count()} on the machine), greedy decoding\n")
    path = build / "bench/whisper/whisper_kernels"
    if path.exists():
        print(f"Our kernels: {subprocess.run([str(path), '--path'], capture_output=True, text=True).stdout.strip()}\n")

    if not args.no_file:
        print("## Files: pellix-listen file at each precision beside faster-whisper float32 and int8 (beam 1, same "
              "threads); ratios against faster-whisper at the same precision (int8 for int8, float32 otherwise)\n")
        print("| model | recording | engine | weights | wall s | CPU s | peak MB | WER % | wall ours/ref | CPU ours/ref "
              "| peak ours/ref |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for name in args.models.split(","):
            folder = ensure_model(work, build, name)
            python, converted = ensure_reference(work, name, folder)
            for m in minutes:
                wav, reference = recording(m)
                refs = {c: reference_file(python, converted, wav, args.threads, c) for c in ("float32", "int8")}
                for w in weights:
                    a = ours_file(build, folder, wav, args.threads, w)
                    b = refs["int8" if w == "int8" else "float32"]
                    print(f"| {name} | {m} min | pellix-listen | {w} | {a[1]:.1f} | {a[2]:.1f} | {a[3]:.0f} | "
                          f"{word_error_rate(reference, a[0]):.2f} | {a[1] / b[1]:.2f} | {a[2] / b[2]:.2f} | "
                          f"{a[3] / b[3]:.2f} |", flush=True)
                for c, b in refs.items():
                    print(f"| {name} | {m} min | faster-whisper | {c} | {b[1]:.1f} | {b[2]:.1f} | {b[3]:.0f} | "
                          f"{word_error_rate(reference, b[0]):.2f} | | | |", flush=True)

    if args.scaling:
        counts = [int(n) for n in args.scaling.split(",")]
        name, m = args.models.split(",")[0], minutes[0]
        folder = ensure_model(work, build, name)
        wav, reference = recording(m)
        print(f"\n## Speed-up of pellix-listen file over one core ({name}, {m} min; target at least 0.6 x cores on 4 or more)\n")
        print("| cores | wall s | CPU s | peak MB | WER % | speed-up | target |")
        print("|---|---|---|---|---|---|---|")
        base = None
        for n in counts:
            r = ours_file(build, folder, wav, n)
            base = base or r[1]
            speedup = base / r[1] * counts[0]
            target = f"{0.6 * n:.1f} {'ok' if speedup >= 0.6 * n else 'MISSED'}" if n >= 4 else ""
            print(f"| {n} | {r[1]:.1f} | {r[2]:.1f} | {r[3]:.0f} | {word_error_rate(reference, r[0]):.2f} | "
                  f"{speedup:.2f} | {target} |", flush=True)

    if not args.no_live:
        wav, reference = recording(2)
        long_wav, long_reference = recording(minutes[0])
        print("\n## Models: live delay of final results after the sound ends (2 min, real time), and files\n")
        print("| model | listeners | delay median s | delay worst s | live CPU per listener % | live peak MB | live WER % "
              "| file real-time factor | file CPU s | file peak MB | file WER % |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for name in args.live_models.split(","):
            folder = ensure_model(work, build, name)
            f = ours_file(build, folder, long_wav, args.threads, args.live_weights)
            audio = 2 * 60
            for listeners in (1, 2):
                text, median, worst, cpu, peak = live(build, folder, wav, args.threads, listeners, args.live_weights)
                print(f"| {name} | {listeners} | {median:.2f} | {worst:.2f} | {100 * cpu / listeners / audio:.0f} | "
                      f"{peak:.0f} | {word_error_rate(reference, text):.2f} | {f[1] / (minutes[0] * 60):.3f} | "
                      f"{f[2]:.1f} | {f[3]:.0f} | {word_error_rate(long_reference, f[0]):.2f} |", flush=True)


if __name__ == "__main__":
    main()
