#!/usr/bin/env python3
"""Transcript quality of our Whisper engine beside the transformers reference, on speech this
script makes itself. Run by hand, not by CI:

  bench/quality/quality.py --build BUILD_DIR [--models tiny,base] [--cpus 0-1] [--groups G,...]
      [--tool PATH --label NAME] [--run tool,reference] [--report NAME,transformers] [--work DIR]
      [--live] [--seed N] [--shift MS]

Runs may be split (the tool before and after a change, the reference once, each on its own
cores) and printed together with --run '' --report before,after,transformers.

Under --work (default BUILD_DIR/quality): the sound (espeak-ng voices in twelve languages,
English accents and speeds, white and pink noise mixed at 10 and 0 dB SNR, the LibriVox
readings, long files with 0.3 s and 8 s pauses, and no-speech probes), the models
(openai/whisper-* from the model hub) and a virtual environment with transformers and a CPU
torch from the package index. The reference decodes greedily with the same temperature
fallback, no-speech and log-probability thresholds, one file at a time.

With --live the tool runs in its live mode (record --input, in real time) and its final texts
are scored as segments; a file with an empty final counts as left empty.

Per group it prints: WER (CER for zh and ja), files left empty, files whose text is in the
language spoken (half its words are the reference's) and files whose text a text language
identifier (py3langid, in the virtual environment) takes for the language spoken, seconds of speech no segment covers, files with a repetition loop, words
produced from the no-speech probes, the median and largest segment start and end errors (on
the files whose speech times are known), the runs of 5 or more inserted words, and on the long
files and the 20-minute reading (the five LibriVox readings over and over, 0.3 to 8 s apart),
whose words are known per utterance, the segments (and their words) stamped more than 0.5 s
outside the speech their words came from; then the same for each language of the groups of many
languages ("languages de"). The default precision is the fastest whose figure in every group
and language stays within 0.3 points of f32's.

--shift MS puts MS milliseconds of silence before every file (copies kept under the work folder)
and keeps the results under LABEL-shiftMS: a greedy decoder has no seed, and a few milliseconds
move its mel frames enough to change words; the figures of a few shifts show how far one run's
figure is from another's (report them with the same --shift).

--desktop LOCALE runs the tool without --locale and with LANG=LOCALE ("other": de_DE for
English files, en_US for the rest), as on a desktop in another language. --detect runs the
reference with no language given, on its own detection (no prior): where it too is wrong, the
model is.
"""
import argparse
import json
import math
import os
import random
import re
import statistics
import subprocess
import sys
import threading
import wave
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
RATE = 16000
LIBRIVOX = Path("/usr/share/pocketsphinx/test/data/librivox")

TEXTS = {
    "en": ["The birch canoe slid on the smooth planks, and the boy glued the sheet to the dark blue background.",
           "It is easy to tell the depth of a well. These days a chicken leg is a rare dish, and rice is often served in round bowls."],
    "fr": ["Le petit garçon a traversé la rue pour acheter du pain frais chez le boulanger du quartier.",
           "Nous partirons demain matin vers la montagne, si le temps le permet et si la voiture est réparée."],
    "de": ["Der alte Mann ging jeden Morgen mit seinem Hund im Park spazieren und fütterte die Enten am See.",
           "Im Sommer fahren wir oft an die Nordsee, weil die Kinder gern im Sand spielen und schwimmen."],
    "es": ["La ciudad estaba tranquila aquella noche, y solo se oía el ruido lejano de un tren que pasaba.",
           "Mi hermana trabaja en un hospital y todos los días ayuda a muchas personas enfermas."],
    "it": ["Il treno per Roma parte alle otto di mattina, ma oggi è in ritardo di quasi un'ora.",
           "Mia nonna preparava sempre una torta di mele quando venivamo a trovarla la domenica."],
    "pt": ["O mercado da cidade abre muito cedo, e os pescadores trazem o peixe fresco do mar.",
           "Eu gosto de ler livros antigos numa cadeira confortável perto da janela da sala."],
    "nl": ["De fiets stond achter het huis, maar iemand had de band lek gestoken tijdens de nacht.",
           "Morgen gaan we met de hele familie naar het strand, als het tenminste niet gaat regenen."],
    "ru": ["Вчера вечером мы долго гуляли по набережной и смотрели, как корабли уходят в море.",
           "Моя сестра учится в университете и хочет стать врачом, как наш отец."],
    "pl": ["Wczoraj po południu poszliśmy do lasu na grzyby, ale znaleźliśmy tylko kilka małych kurek.",
           "Mój brat codziennie jeździ do pracy rowerem, nawet kiedy pada deszcz."],
    "sv": ["På sommaren brukar vi åka ut till skärgården och bada i det kalla havet varje morgon.",
           "Min granne har en stor trädgård där han odlar potatis, morötter och jordgubbar."],
    "zh": ["今天天气很好，我们一起去公园散步，看看湖边的花和树。", "我的朋友在北京的一家公司工作，每天早上坐地铁去上班。"],
    "ja": ["今日はとても良い天気なので、友達と一緒に公園へ散歩に行きました。", "私の兄は東京の会社で働いていて、毎朝電車で通勤しています。"],
}
# espeak-ng reads Chinese characters as English letter names and kanji as "Chinese letter":
# these are spoken from pinyin and kana, and scored against the written sentences above.
SPOKEN = {
    "zh": ["jin1 tian1 tian1 qi4 hen3 hao3, wo3 men yi4 qi3 qu4 gong1 yuan2 san4 bu4, kan4 kan4 hu2 bian1 de hua1 he2 shu4.",
           "wo3 de peng2 you3 zai4 bei3 jing1 de yi4 jia1 gong1 si1 gong1 zuo4, mei3 tian1 zao3 shang4 zuo4 di4 tie3 qu4 shang4 ban1."],
    "ja": ["きょうは とても よい てんきなので、ともだちと いっしょに こうえんへ さんぽに いきました。",
           "わたしの あには とうきょうの かいしゃで はたらいていて、まいあさ でんしゃで つうきんしています。"],
}
SPOKEN_VOICES = {"zh": "cmn-latn-pinyin", "ja": "ja"}
VOICES = {"en": "en-us", "fr": "fr-fr", "de": "de", "es": "es", "it": "it", "pt": "pt", "nl": "nl", "ru": "ru",
          "pl": "pl", "sv": "sv", "zh": "cmn", "ja": "ja"}
ACCENTS = ["en-gb", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-us-nyc", "en-gb-x-gbcwmd"]
SPEEDS = [120, 175, 230]
# The languages groups' voices: espeak-ng's variants, each at its own speed.
LANGUAGE_VARIANTS = [("f2", 140), ("m3", 185), ("f4", 165)]


# ---------------------------------------------------------------- sound

def write_wav(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(int(max(-1.0, min(1.0, s)) * 32767).to_bytes(2, "little", signed=True) for s in samples))


def read_wav(path):
    out = subprocess.run(["sox", str(path), "-t", "raw", "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed", "-"],
                         check=True, capture_output=True).stdout
    return [int.from_bytes(out[i:i + 2], "little", signed=True) / 32768 for i in range(0, len(out), 2)]


def speak(voice, text, speed=160):
    raw = subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "--stdout", text], check=True,
                         capture_output=True).stdout
    out = subprocess.run(["sox", "-t", "wav", "-", "-t", "raw", "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed", "-"],
                         input=raw, check=True, capture_output=True).stdout
    return [0.7 * int.from_bytes(out[i:i + 2], "little", signed=True) / 32768 for i in range(0, len(out), 2)]


def noise(n, kind, rng):
    if kind == "white":
        return [rng.gauss(0, 1) for _ in range(n)]
    # Pink: Paul Kellet's filter over white noise.
    b = [0.0] * 7
    out = []
    for _ in range(n):
        w = rng.gauss(0, 1)
        b[0] = 0.99886 * b[0] + w * 0.0555179; b[1] = 0.99332 * b[1] + w * 0.0750759
        b[2] = 0.96900 * b[2] + w * 0.1538520; b[3] = 0.86650 * b[3] + w * 0.3104856
        b[4] = 0.55000 * b[4] + w * 0.5329522; b[5] = -0.7616 * b[5] - w * 0.0168980
        out.append((b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362) * 0.11)
        b[6] = w * 0.115926
    return out


def rms(x):
    return math.sqrt(sum(s * s for s in x) / max(len(x), 1))


def scaled(x, dbfs):
    g = 10 ** (dbfs / 20) / max(rms(x), 1e-12)
    return [s * g for s in x]


def speech_spans(x, gap=0.25):
    """Speech times of a clean made recording: 10 ms frames above -50 dBFS, gaps under `gap` closed."""
    frames = [rms(x[i:i + 160]) > 10 ** (-50 / 20) for i in range(0, len(x) - 159, 160)]
    spans, start, last = [], None, None
    for f, v in enumerate(frames):
        if not v:
            continue
        if start is None or f - last > gap * 100:
            if start is not None:
                spans.append((start / 100, (last + 1) / 100))
            start = f
        last = f
    if start is not None:
        spans.append((start / 100, (last + 1) / 100))
    return spans


def librivox():
    refs = {}
    for line in (LIBRIVOX / "transcription").read_text().splitlines():
        m = re.match(r"<s> (.*) </s> \((.*)\)", line)
        if m:
            refs[m.group(2)] = m.group(1)
    return [(LIBRIVOX / f"{k}.wav", v) for k, v in sorted(refs.items())]


READING_PAUSES = (0.3, 0.8, 1.5, 2.5, 5.0, 8.0)


def make_corpus(work):
    """Every file: (group, name, language, path, reference text or None, speech spans or None,
    and for the long files each utterance's [start, end, text] or None)."""
    data = work / "data"
    data.mkdir(parents=True, exist_ok=True)
    index = data / "index.json"
    files = json.loads(index.read_text()) if index.exists() else []

    def add(group, name, lang, samples, ref, spans, utterances=None):
        path = data / f"{group}-{name}.wav"
        write_wav(path, samples)
        files.append([group, name, lang, str(path), ref, spans, utterances])

    silence = lambda s: [0.0] * int(s * RATE)
    if not files:
        make_first_groups(add, silence)
    # Groups added later are made on their own, so that a work folder keeps its first sound.
    if not any(f[0] == "languages" for f in files):
        make_language_groups(add, silence)
    index.write_text(json.dumps(files, ensure_ascii=False))
    return files


def shifted(files, work, ms):
    """The files with ms milliseconds of silence before their sound, their times moved with it."""
    folder = work / f"shift-{ms}ms"
    folder.mkdir(parents=True, exist_ok=True)
    out, by = [], ms / 1000
    for group, name, lang, path, ref, spans, *more in files:
        copy = folder / Path(path).name
        if not copy.exists():
            with wave.open(path) as r, wave.open(str(copy), "wb") as w:
                w.setparams(r.getparams())
                w.writeframes(bytes(r.getsampwidth() * r.getnchannels() * (ms * r.getframerate() // 1000)) +
                             r.readframes(r.getnframes()))
        moved = [[a + by, b + by, *rest] for a, b, *rest in more[0]] if more and more[0] else None
        out.append([group, name, lang, str(copy), ref, [(a + by, b + by) for a, b in spans or []], moved])
    return out


def utterance(x, s, r):
    """s's first and last speech after x, and its text."""
    own = speech_spans(s) or [(0.0, len(s) / RATE)]
    return [len(x) / RATE + own[0][0], len(x) / RATE + own[-1][1], r]


def language_voice(lang, variant):
    voice = SPOKEN_VOICES.get(lang, VOICES[lang])
    return voice if not variant else f"{voice}+{variant}"


def make_language_groups(add, silence):
    """Each language in three more voices and speeds, and under pink and white noise: two
    sentences a language are too few for a language's own figure."""
    rng = random.Random(20270103)
    for lang, texts in TEXTS.items():
        for i, t in enumerate(texts):
            said = SPOKEN[lang][i] if lang in SPOKEN else t
            for variant, speed in LANGUAGE_VARIANTS:
                x = silence(0.5) + speak(language_voice(lang, variant), said, speed) + silence(1.0)
                add("languages", f"{lang}{i}-{variant or 'plain'}-{speed}", lang, x, t, speech_spans(x))
            s = speak(language_voice(lang, ""), said)
            for snr, kind in ((10, "white"), (0, "pink")):
                x = silence(0.5) + s + silence(1.0)
                spans = speech_spans(x)
                level = 20 * math.log10(rms(s)) - snr
                x = [a + b for a, b in zip(x, scaled(noise(len(x), kind, rng), level))]
                add("languages-noise", f"{lang}{i}-{kind}-{snr}dB", lang, x, t, spans)


def make_first_groups(add, silence):
    rng = random.Random(20261230)
    for lang, texts in TEXTS.items():
        for i, t in enumerate(texts):
            spoken = speak(SPOKEN_VOICES[lang], SPOKEN[lang][i]) if lang in SPOKEN else speak(VOICES[lang], t)
            x = silence(0.5) + spoken + silence(1.0)
            group = "clean-en" if lang == "en" else "clean-zh-ja" if lang in ("zh", "ja") else "clean-other"
            add(group, f"{lang}{i}", lang, x, t, speech_spans(x))
    for accent in ACCENTS:
        for i, t in enumerate(TEXTS["en"]):
            x = silence(0.5) + speak(accent, t) + silence(1.0)
            add("accents", f"{accent}-{i}", "en", x, t, speech_spans(x))
    for speed in SPEEDS:
        for i, t in enumerate(TEXTS["en"]):
            x = silence(0.5) + speak("en-us", t, speed) + silence(1.0)
            add("speeds", f"{speed}-{i}", "en", x, t, speech_spans(x))
    # Noise at a given SNR over the speech's own level, on English voices and LibriVox.
    english = [(f"{a}-{i}", speak(a, t), t) for a in ["en-us", "en-gb", "en-029"] for i, t in enumerate(TEXTS["en"])]
    english += [(p.stem[-4:], read_wav(p), r) for p, r in librivox()[:3]]
    for snr in (10, 0):
        for kind in ("white", "pink"):
            for name, s, t in english:
                x = silence(0.5) + s + silence(1.0)
                spans = speech_spans(x)
                n = noise(len(x), kind, rng)
                level = 20 * math.log10(rms(s)) - snr
                x = [a + b for a, b in zip(x, scaled(n, level))]
                add(f"noise-{snr}dB", f"{kind}-{name}", "en", x, t, spans)
    for p, r in librivox():
        x = read_wav(p)
        add("librivox", p.stem[-4:], "en", x, r, speech_spans(x))
    # Long recordings: readings and voices one after another, 0.3 s or 8 s apart.
    pieces = [(read_wav(p), r) for p, r in librivox()] + [(speak(a, t), t) for a in ACCENTS[:3] for t in TEXTS["en"]]
    for pause in (0.3, 8.0):
        x, refs, utterances = [], [], []
        for _ in range(2):
            for s, r in pieces:
                utterances.append(utterance(x, s, r))
                x += s + silence(pause)
                refs.append(r)
        add("long", f"pauses-{pause}s", "en", x, " ".join(refs), speech_spans(x, gap=min(pause, 0.25)), utterances)
    readings = [(read_wav(p), r) for p, r in librivox()]
    x, refs, utterances, i = [], [], [], 0
    while len(x) < 20 * 60 * RATE:
        s, r = readings[i % len(readings)]
        utterances.append(utterance(x, s, r))
        x += s + silence(READING_PAUSES[i % len(READING_PAUSES)])
        refs.append(r)
        i += 1
    add("reading", "20min", "en", x, " ".join(refs), speech_spans(x, gap=0.25), utterances)
    # No speech at all, or speech followed by none.
    probes = {"silence": silence(30)}
    for level in (-60, -45, -35, -20):
        probes[f"white{level}"] = scaled(noise(20 * RATE, "white", rng), level)
        probes[f"pink{level}"] = scaled(noise(20 * RATE, "pink", rng), level)
    probes["tone440"] = [0.3 * math.sin(2 * math.pi * 440 * i / RATE) for i in range(20 * RATE)]
    clicks = silence(20)
    for k in range(80):
        for j in range(80):
            clicks[int(k * 0.25 * RATE) + j] += 0.6 * math.exp(-j / 15) * (1 if j % 2 else -1)
    probes["clicks"] = clicks
    typing, t = silence(20), 0.0
    while t < 19.9:
        i, f, g = int(t * RATE), rng.uniform(1500, 4000), rng.uniform(0.1, 0.5)
        for j in range(int(RATE * 0.012)):
            typing[i + j] += g * (rng.gauss(0, 1) * math.exp(-j / 48) + 0.5 * math.sin(2 * math.pi * f * j / RATE) * math.exp(-j / 64))
        t += rng.uniform(0.08, 0.35)
    probes["typing"] = typing
    for name, x in probes.items():
        add("no-speech", name, "en", x, "", [])
    s = speak("en-us", TEXTS["en"][0])
    for kind, tail in (("silence", silence(40)), ("pink", scaled(noise(40 * RATE, "pink", rng), -35))):
        x = silence(0.5) + s + tail
        add("speech-then-none", kind, "en", x, TEXTS["en"][0], speech_spans(silence(0.5) + s) )


# ---------------------------------------------------------------- engines

def desktop_locale(desktop, lang):
    """LANG for a file in `lang` when the locale is the desktop's: `other` is another language
    (German for English, English for the rest), else the locale named."""
    if desktop == "other":
        return "de_DE.UTF-8" if lang == "en" else "en_US.UTF-8"
    return desktop


def ours(tool, model, files, cpus, desktop=None):
    results = {}
    for group, name, lang, path, *_ in files:
        env = {**os.environ, "PELLIX_LISTEN_ENGINE": "whisper", "PELLIX_LISTEN_MODEL": str(model)}
        locale = ["--locale", lang]
        if desktop:
            env.update({"LC_ALL": "", "LC_MESSAGES": "", "LANG": desktop_locale(desktop, lang)})
            locale = []
        out = subprocess.run(["taskset", "-c", cpus, str(tool), "file", path] + locale,
                             env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL).stdout
        segs = [(e["start"], e["end"], e["text"]) for e in map(json.loads, out.splitlines()) if e.get("event") == "text"]
        results[path] = segs
    return results


def ours_live(tool, model, files, cpus, work):
    """The live mode: each file as the microphone of a recording (record --input), played in
    real time; the final texts are its segments. An empty final where there was speech counts
    as a file left empty when it is the only one."""
    results = {}
    out_file = work / f"live-recording-{os.getpid()}.m4a"  # runs of other models may share the folder
    for group, name, lang, path, *_ in files:
        env = {**os.environ, "PELLIX_LISTEN_ENGINE": "whisper", "PELLIX_LISTEN_MODEL": str(model)}
        with wave.open(path) as w:
            seconds = w.getnframes() / w.getframerate()
        tool_run = subprocess.Popen(["taskset", "-c", cpus, str(tool), "record", "--out", str(out_file), "--input", path,
                                     "--locale", lang], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        # The sound plays in real time; what follows its end is silence, so the last utterance ends.
        def stop(tool_run=tool_run):
            try:
                tool_run.stdin.write("stop\n")
                tool_run.stdin.close()
            except OSError:  # it ended on its own; said below
                pass
        timer = threading.Timer(seconds + 2.5, stop)
        timer.start()
        out = tool_run.stdout.read()
        tool_run.wait()
        timer.cancel()
        timer.join()
        if tool_run.returncode != 0:
            print(f"{path}: the tool ended with {tool_run.returncode}: {out.splitlines()[-1:]}", file=sys.stderr)
        events = [e for e in map(json.loads, out.splitlines()) if e.get("event") == "text" and e.get("final")]
        results[path] = [(e["start"], e["end"], e["text"]) for e in events]
        results[path + "#empty-finals"] = sum(1 for e in events if not e["text"].strip())
    out_file.unlink(missing_ok=True)
    return results


REFERENCE = r'''
import json, sys, numpy, soundfile, torch
from transformers import WhisperForConditionalGeneration, WhisperProcessor
torch.set_num_threads(int(sys.argv[2]))
if len(sys.argv) > 3:
    torch.manual_seed(int(sys.argv[3]))
processor = WhisperProcessor.from_pretrained(sys.argv[1])
model = WhisperForConditionalGeneration.from_pretrained(sys.argv[1]).eval()
results = {}
for line in sys.stdin:
    path, lang = json.loads(line)
    audio, rate = soundfile.read(path, dtype="float32")
    inputs = processor(audio, sampling_rate=rate, return_tensors="pt", truncation=False, padding="longest",
                       return_attention_mask=True)
    if inputs.input_features.shape[-1] < 3000:
        inputs = processor(audio, sampling_rate=rate, return_tensors="pt", return_attention_mask=True)
    with torch.no_grad():
        out = model.generate(**inputs, **({"language": lang} if lang else {}), task="transcribe", return_timestamps=True, num_beams=1,
                             do_sample=False, temperature=(0.0, 0.2, 0.4, 0.6, 0.8, 1.0), logprob_threshold=-1.0,
                             compression_ratio_threshold=1.35, no_speech_threshold=0.6,
                             condition_on_prev_tokens=False, return_segments=True)
    segs = []
    for s in out["segments"][0]:
        text = processor.decode(s["tokens"], skip_special_tokens=True)
        if text.strip():
            segs.append((float(s["start"]), float(s["end"]), text))
    results[path] = segs
json.dump(results, sys.stdout, ensure_ascii=False)
'''


def reference(python, model, files, cpus, seed=None, detect=False):
    """detect: no language given, the reference finds it itself (one guess per file, no prior)."""
    lines = "".join(json.dumps([f[3], None if detect else f[2]]) + "\n" for f in files)
    threads = len(os.sched_getaffinity(0)) if cpus is None else len(expand(cpus))
    seeded = [] if seed is None else [str(seed)]
    out = subprocess.run(["taskset", "-c", cpus, str(python), "-c", REFERENCE, str(model), str(threads)] + seeded,
                         input=lines, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(out.stderr[-3000:])
    return json.loads(out.stdout)


# ---------------------------------------------------------------- scores

def tokens(text, lang):
    text = text.lower()
    if lang in ("zh", "ja"):
        return [c for c in re.sub(r"[\W_]+", "", text)]
    text = re.sub(r"[^\w']+", " ", text)
    return ["mister" if w == "mr" else w for w in text.split()]


def edits(r, h):
    prev = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        cur = [i] + [0] * len(h)
        for j in range(1, len(h) + 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r[i - 1] != h[j - 1]))
        prev = cur
    return prev[-1]


def has_loop(text):
    w = text.lower().split()
    for n in range(1, 9):
        for i in range(len(w) - 3 * n + 1):
            if w[i:i + n] == w[i + n:i + 2 * n] == w[i + 2 * n:i + 3 * n]:
                return True
    return False


def align(r, h):
    """The edit path between reference and hypothesis words: (i, j) pairs, None on the side
    that has no word there (an insertion or a deletion)."""
    n, m = len(r), len(h)
    cost = [list(range(m + 1))] + [[i] + [0] * m for i in range(1, n + 1)]
    for i in range(1, n + 1):
        a, b = cost[i - 1], cost[i]
        for j in range(1, m + 1):
            b[j] = min(a[j] + 1, b[j - 1] + 1, a[j - 1] + (r[i - 1] != h[j - 1]))
    path, i, j = [], n, m
    while i > 0 or j > 0:
        if i > 0 and j > 0 and cost[i][j] == cost[i - 1][j - 1] + (r[i - 1] != h[j - 1]):
            path.append((i - 1, j - 1)); i -= 1; j -= 1
        elif j > 0 and cost[i][j] == cost[i][j - 1] + 1:
            path.append((None, j - 1)); j -= 1
        else:
            path.append((i - 1, None)); i -= 1
    return path[::-1]


def stamps_and_insertions(utterances, segs, lang, outside=0.5, run=5):
    """Segments (and their words) stamped more than `outside` seconds beyond the speech of the
    utterances their words are aligned to; runs of `run` or more inserted words, and their words.
    utterances: [start, end, text], the times None when not known (only runs are counted)."""
    r, owner = [], []
    for k, (_, _, text) in enumerate(utterances):
        words = tokens(text, lang)
        r += words
        owner += [k] * len(words)
    h, seg_of = [], []
    for k, (_, _, text) in enumerate(segs):
        words = tokens(text, lang)
        h += words
        seg_of += [k] * len(words)
    mine = [set() for _ in segs]
    runs = inserted = length = 0
    for i, j in align(r, h) + [(-1, None)]:
        if i is None:
            length += 1
            continue
        if length >= run:
            runs += 1
            inserted += length
        length = 0
        if j is not None and r[i] == h[j]:  # a word the segment holds for certain
            mine[seg_of[j]].add(owner[i])
    bad = bad_words = 0
    for k, (start, end, text) in enumerate(segs):
        if not mine[k] or utterances[0][0] is None:
            continue
        # Within the speech of its words, and over some of each utterance's it holds words of.
        first, last = utterances[min(mine[k])][0], utterances[max(mine[k])][1]
        if start < first - outside or end > last + outside or any(
                min(end, utterances[u][1] + outside) <= max(start, utterances[u][0] - outside) for u in mine[k]):
            bad += 1
            bad_words += len(tokens(text, lang))
    return bad, bad_words, runs, inserted


def uncovered(spans, segs):
    total = 0.0
    for a, b in spans:
        covered = 0.0
        for s, e, _ in segs:
            covered += max(0.0, min(b, e) - max(a, s))
        total += max(0.0, (b - a) - covered)
    return total


def boundary_errors(spans, segs):
    """Per stretch of speech (a clean recording's sound with gaps under 0.25 s closed): the start
    of the first segment that covers it (0.25 s or more of it) against its start, the end of the
    last against its end. A segment that also covers the stretch before (or after) is not an
    error there: one segment may hold two sentences."""
    def covers(seg, span):
        return min(span[1], seg[1]) - max(span[0], seg[0]) >= min(0.25, (span[1] - span[0]) / 2)
    starts, ends = [], []
    for i, span in enumerate(spans):
        hit = [seg for seg in segs if covers(seg, span)]
        if not hit:
            continue
        first, last = min(hit, key=lambda g: g[0]), max(hit, key=lambda g: g[1])
        if not (i > 0 and covers(first, spans[i - 1])):
            starts.append(abs(first[0] - span[0]))
        if not (i + 1 < len(spans) and covers(last, spans[i + 1])):
            ends.append(abs(last[1] - span[1]))
    return starts, ends


MULTILINGUAL = ("clean-other", "clean-zh-ja", "languages", "languages-noise")


LANGID = r'''
import json, sys, py3langid
print(json.dumps({k: py3langid.classify(t)[0] for k, t in json.load(sys.stdin).items()}))
'''


def text_languages(python, files, results):
    """Each file's text's language, as a text language identifier (py3langid, its model inside
    the package) names it: the judge of "in its language" that does not hang on the words being
    right. None when the virtual environment has no py3langid."""
    texts = {f[3]: " ".join(t for _, _, t in results.get(f[3], [])) for f in files}
    out = subprocess.run([str(python), "-c", LANGID], input=json.dumps(texts), capture_output=True, text=True)
    return json.loads(out.stdout) if out.returncode == 0 else None


def score(files, results, languages=None):
    """Per group, and per group and language ("languages de") for the groups of many languages.
    languages: each file's text's language (text_languages), when known."""
    groups = {}
    for group, name, lang, path, ref, spans, *more in files:
        utterances = more[0] if more else None
        segs = results.get(path, [])
        text = " ".join(t for _, _, t in segs)
        keys = [group] + ([f"{group} {lang}"] if group in MULTILINGUAL else [])
        empty_final = bool(results.get(path + "#empty-finals"))
        for key in keys:
            score_file(groups.setdefault(key, {"err": 0, "len": 0, "files": 0, "empty": 0, "uncov": 0.0, "loops": 0,
                                               "words": 0, "starts": [], "ends": [], "spoken": 0,
                                               "outside": [0, 0], "runs": [0, 0], "langid": 0}),
                       group, lang, ref, spans, segs, text, utterances, empty_final,
                       None if languages is None else languages.get(path))
    return groups


def in_language(r, h):
    """Whether a text is in its reference's language: half its words (characters for zh and ja)
    or more are the reference's. A text in another language shares names and numbers at most;
    but neither does a text in the right language whose words are mostly wrong, as in loud noise
    (the langid column judges by the text alone)."""
    said = set(r)
    return bool(h) and 2 * sum(w in said for w in h) >= len(h)


def score_file(g, group, lang, ref, spans, segs, text, utterances=None, empty_final=False, text_language=None):
    g["files"] += 1
    g["langid"] += text_language == lang
    g["loops"] += has_loop(text)
    if group == "no-speech":
        g["words"] += len(tokens(text, lang))
        return
    if group == "speech-then-none":
        speech_end = spans[-1][1] if spans else 0
        g["words"] += sum(len(tokens(t, lang)) for s, _, t in segs if s >= speech_end + 1.0)
    r, h = tokens(ref, lang), tokens(text, lang)
    g["spoken"] += in_language(r, h)
    g["err"] += edits(r, h)
    g["len"] += len(r)
    g["empty"] += not h or empty_final
    g["uncov"] += uncovered(spans, segs)
    if ref:
        bad, bad_words, runs, inserted = stamps_and_insertions(utterances or [[None, None, ref]], segs, lang)
        g["outside"] = [g["outside"][0] + bad, g["outside"][1] + bad_words]
        g["runs"] = [g["runs"][0] + runs, g["runs"][1] + inserted]
    if group not in ("long", "librivox", "reading"):
        a, b = boundary_errors(spans, segs)
        g["starts"] += a
        g["ends"] += b


def expand(cpus):
    out = []
    for part in cpus.split(","):
        a, _, b = part.partition("-")
        out += list(range(int(a), int(b or a) + 1))
    return out


def fmt(values):
    return f"{statistics.median(values):.2f}/{max(values):.2f}" if values else "-"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, default=ROOT / "build")
    parser.add_argument("--tool", type=Path, help="the pellix-listen to measure (default: the build's)")
    parser.add_argument("--label", default="pellix-listen", help="name of the tool's results")
    parser.add_argument("--work", type=Path)
    parser.add_argument("--models", default="tiny,base")
    parser.add_argument("--cpus", default="0-1", help="the cores every engine runs on (taskset list)")
    parser.add_argument("--groups", default="", help="only these groups")
    parser.add_argument("--desktop", help="the tool without --locale, LANG this locale (\"other\": German for "
                        "English files, English for the rest): is the text in the language spoken?")
    parser.add_argument("--run", default="tool,reference", help="what to run: tool, reference, or both")
    parser.add_argument("--live", action="store_true", help="run the tool in its live mode (record --input, in "
                        "real time) and keep its final texts; meant with --groups (clean-en,accents,speeds,librivox)")
    parser.add_argument("--seed", type=int, help="seeds the reference's sampling, which its temperature fallback "
                        "uses; its results are then kept as transformers-seedN, to show how far they spread")
    parser.add_argument("--shift", type=int, default=0, help="milliseconds of silence put before every file; "
                        "results are kept as LABEL-shiftMS")
    parser.add_argument("--detect", action="store_true", help="the reference finds the language itself, as the tool "
                        "does without --locale but with no prior; its results are kept as transformers-detect")
    parser.add_argument("--report", default="", help="the labels to print, from earlier runs (default: this run's)")
    args = parser.parse_args()
    work = args.work or args.build / "quality"
    tool = args.tool or args.build / "src/app/pellix-listen"
    files = make_corpus(work)
    if args.groups:
        files = [f for f in files if f[0] in args.groups.split(",")]
    if args.shift:
        files = shifted(files, work, args.shift)
    run = [r for r in args.run.split(",") if r]
    venv = work / "venv"
    python = venv / "bin/python"
    if "reference" in run and not python.exists():
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
        subprocess.run([str(python), "-m", "pip", "install", "-q", "torch", "transformers", "soundfile", "numpy",
                        "py3langid"], check=True)
    refLabel = "transformers" if args.seed is None else f"transformers-seed{args.seed}"
    if args.detect:
        refLabel += "-detect"
    for name in args.models.split(","):
        model = args.build / "models" / f"whisper-{name}"
        subprocess.run([str(ROOT / "tests/whisper/download_model.sh"), name, str(model)], check=True)
        suffix = f"-shift{args.shift}" if args.shift else ""
        saved = lambda label: work / f"results-{name}-{label}{suffix}.json"
        if "tool" in run:
            results = (ours_live(tool, model, files, args.cpus, work) if args.live
                       else ours(tool, model, files, args.cpus, args.desktop))
            saved(args.label).write_text(json.dumps(results, ensure_ascii=False))
        if "reference" in run:
            results = reference(python, f"openai/whisper-{name}", files, args.cpus, args.seed, args.detect)
            saved(refLabel).write_text(json.dumps(results, ensure_ascii=False))
        labels = args.report.split(",") if args.report else [args.label] * ("tool" in run) + [refLabel] * ("reference" in run)
        engines = [(label, json.loads(saved(label).read_text())) for label in labels if saved(label).exists()]
        print(f"\n## whisper-{name}, cores {args.cpus}\n")
        print("| group | engine | files | WER/CER % | empty | in its language | langid | uncovered s | loops | no-speech words | "
              "start err med/max s | end err med/max s | outside 0.5 s: segments (words) | 5+ insertion runs (words) |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        judged = [(e, r, text_languages(python, files, r) if python.exists() else None) for e, r in engines]
        scored = [(e, score(files, r, languages)) for e, r, languages in judged]
        langid = {e: languages is not None for e, _, languages in judged}
        languages = [f"{f[0]} {f[2]}" for f in files if f[0] in MULTILINGUAL]
        keys = list(dict.fromkeys(f[0] for f in files)) + list(dict.fromkeys(languages))
        for group in keys:
            for e, groups in scored:
                g = groups[group]
                wer = f"{100 * g['err'] / g['len']:.1f}" if g["len"] else "-"
                words = g["words"] if group in ("no-speech", "speech-then-none") else "-"
                spoken = f"{g['spoken']}/{g['files']}" if g["len"] else "-"
                identified = f"{g['langid']}/{g['files']}" if g["len"] and langid[e] else "-"
                outside = f"{g['outside'][0]} ({g['outside'][1]})" if group in ("long", "reading") else "-"
                runs = f"{g['runs'][0]} ({g['runs'][1]})" if group != "no-speech" else "-"
                print(f"| {group} | {e} | {g['files']} | {wer} | {g['empty']} | {spoken} | {identified} | {g['uncov']:.1f} | {g['loops']} | {words} | "
                      f"{fmt(g['starts'])} | {fmt(g['ends'])} | {outside} | {runs} |")
        print_choice(scored, keys)
        sys.stdout.flush()


def print_choice(scored, keys):
    """Each engine beside the one labelled f32, group by group and language by language: how many
    are more than 0.3 and 1 point worse (the choice rule and the must-show of a precision), the
    worst, and the groups where it loops and f32 does not."""
    wide = dict(scored).get("f32")
    if wide is None:
        return
    rate = lambda g: 100 * g["err"] / g["len"] if g["len"] else None
    print("\n| engine beside f32 | groups | worse by > 0.3 | worse by > 1 | worst | loops where f32 has none |")
    print("|---|---|---|---|---|---|")
    for e, groups in scored:
        if e == "f32":
            continue
        worse = [(rate(groups[k]) - rate(wide[k]), k) for k in keys if rate(wide[k]) is not None]
        loops = [k for k in keys if groups[k]["loops"] > wide[k]["loops"]]
        top = max(worse) if worse else (0, "-")
        print(f"| {e} | {len(worse)} | {sum(d > 0.3 for d, _ in worse)} | {sum(d > 1 for d, _ in worse)} | "
              f"{top[1]} {top[0]:+.1f} | {', '.join(loops) or 'none'} |")


if __name__ == "__main__":
    main()
