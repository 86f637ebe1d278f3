#!/usr/bin/env python3
"""Transcribes one file with faster-whisper on the CPU (float32 unless asked) and prints one line per
segment, "[start end] text", as compare.py reads them. It decodes as pellix-listen does: greedy
(beam 1 unless asked), with temperature fallback, and each window without the earlier text as its
prompt (faster-whisper's default prompts with it, which costs time and, on these recordings,
words: tiny 8.4 % and base 11.4 % word errors on the 10-minute file against 4.0 % and 1.8 %).

usage: faster_whisper_file.py CT2_MODEL_FOLDER FILE THREADS [BEAM [COMPUTE_TYPE]]
"""
import sys

from faster_whisper import WhisperModel

folder, path, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
beam = int(sys.argv[4]) if len(sys.argv) > 4 else 1
compute = sys.argv[5] if len(sys.argv) > 5 else "float32"
model = WhisperModel(folder, device="cpu", compute_type=compute, cpu_threads=threads, num_workers=1)
segments, _ = model.transcribe(path, language="en", beam_size=beam, condition_on_previous_text=False)
for s in segments:
    print(f"[{s.start:.2f} {s.end:.2f}] {s.text.strip()}", flush=True)
