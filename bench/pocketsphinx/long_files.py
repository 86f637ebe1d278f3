#!/usr/bin/env python3
"""Long recordings through `pellix-listen file` with the PocketSphinx engine (one decoder per
core) beside pocketsphinx_continuous (one thread) on the same files, in one run: wall and CPU
time, peak memory (RSS, the larger of the kernel's high-water mark and the samples taken every
0.5 s, and PSS, which counts a page shared by N mappings as 1/N), their ratios,
and the word error rate of each against the reference transcript, for each number of cores.

usage: long_files.py BUILD/src/app/pellix-listen [CORES ...]      (default: 2 4 and all)

Each run of either program is pinned to the N idlest CPUs of the moment (a shared machine's
other work stays where it is), the tool then makes N decoders; pocketsphinx_continuous runs
beside each core count, on the same kind of CPU set, so each ratio compares runs made minutes
apart. MINUTES (default "10 60") picks the recordings, which bench/make_long_recordings.sh builds
into RECORDINGS (default /tmp/pellix-long-recordings). ROUNDS (default 1) repeats every run; the
fastest counts for time, the largest for memory. CONTINUOUS_ONCE=1 runs pocketsphinx_continuous
once per file instead (the 60-minute file takes it about a quarter of an hour).

Targets: wall time at most 1 / (0.6 x N) of pocketsphinx_continuous's on 4 or more cores and at
most 0.9 on 2; word error rate within half a point of the single pass (pocketsphinx_continuous,
whose words one decoder equals); peak memory on the longest file at most 10 % above the
shortest's, for each core count.
"""
import json
import os
import re
import subprocess
import sys
import threading
import time
import wave
from pathlib import Path

HERE = Path(__file__).resolve().parent


def cpu_times():
    out = {}
    for line in open("/proc/stat"):
        m = re.match(r"cpu(\d+) (.*)", line)
        if m:
            v = [int(x) for x in m.group(2).split()]
            out[int(m.group(1))] = (sum(v[:3]) + sum(v[5:8]), v[3] + v[4])
    return out


def idlest(n):
    allowed = os.sched_getaffinity(0)
    a = cpu_times()
    time.sleep(1.0)
    b = cpu_times()
    busy = {c: (b[c][0] - a[c][0]) / max(1, (b[c][0] - a[c][0]) + (b[c][1] - a[c][1])) for c in b if c in allowed}
    return sorted(sorted(busy, key=lambda c: busy[c])[:n])


def resident(pid):
    """The process's RSS now (kB), which catches peaks that the kernel's high-water mark misses when
    the allocator hands memory back with madvise."""
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return 0


def smaps(pid):
    """The process's PSS, and its model files' mappings, RSS and PSS (kB). The total comes from
    smaps_rollup, which the kernel sums in one pass: adding up smaps itself counts twice the
    mappings that threads split or merge while it is read."""
    pss = maps = mrss = mpss = 0
    model = False
    try:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
        for line in open(f"/proc/{pid}/smaps"):
            if re.match(r"[0-9a-f]+-[0-9a-f]+ ", line):
                model = "pocketsphinx/model" in line
                maps += model
            elif model and line.startswith("Pss:"):
                mpss += int(line.split()[1])
            elif model and line.startswith("Rss:"):
                mrss += int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        pass
    return pss, maps, mrss, mpss


def measure(command, cpus, stdout):
    env = dict(os.environ, PELLIX_LISTEN_ENGINE="pocketsphinx")
    start = time.monotonic()
    with open(stdout, "wb") as out:
        child = subprocess.Popen(command, stdout=out, stderr=subprocess.DEVNULL, env=env,
                                 preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        peak = {"rss": 0, "pss": 0, "maps": 0, "mrss": 0, "mpss": 0}
        done = threading.Event()

        def sample():
            while not done.wait(0.5):
                peak["rss"] = max(peak["rss"], resident(child.pid))
                pss, maps, mrss, mpss = smaps(child.pid)
                peak["pss"] = max(peak["pss"], pss)
                if maps > peak["maps"]:
                    peak.update(maps=maps, mrss=mrss, mpss=mpss)

        sampler = threading.Thread(target=sample)
        sampler.start()
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
        done.set()
        sampler.join()
        child.returncode = os.waitstatus_to_exitcode(status)
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "rss": max(usage.ru_maxrss, peak["rss"]) / 1024,
            "pss": peak["pss"] / 1024, "maps": peak["maps"], "mrss": peak["mrss"] / 1024,
            "mpss": peak["mpss"] / 1024, "status": child.returncode}


def keep(best, run):
    if best is None:
        return run
    return {"wall": min(best["wall"], run["wall"]), "cpu": min(best["cpu"], run["cpu"]),
            **{k: max(best[k], run[k]) for k in ("rss", "pss", "maps", "mrss", "mpss", "status")}}


def words(text):
    return re.sub(r"[^a-z0-9' ]", " ", text.lower()).split()


def errors(ref, hyp):
    row = list(range(len(hyp) + 1))
    for i in range(1, len(ref) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(hyp) + 1):
            up = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] != hyp[j - 1]))
            diagonal = up
    return row[len(hyp)]


def tool_text(path):
    texts, done, problems = [], False, []
    for line in open(path):
        event = json.loads(line)
        if event.get("event") == "text" and event.get("final"):
            texts.append(event["text"])
        elif event.get("event") == "done":
            done = True
        elif event.get("event") == "error":
            problems.append(event.get("message", ""))
    return " ".join(texts), done, problems


def main():
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit("usage: long_files.py BUILD/src/app/pellix-listen [CORES ...]")
    tool = sys.argv[1]
    cores = [int(n) for n in sys.argv[2:]] or [2, 4, os.cpu_count()]
    minutes = os.environ.get("MINUTES", "10 60").split()
    rounds = int(os.environ.get("ROUNDS", "1"))
    once = os.environ.get("CONTINUOUS_ONCE") == "1"
    recordings = Path(os.environ.get("RECORDINGS", "/tmp/pellix-long-recordings"))
    subprocess.run([str(HERE.parent / "make_long_recordings.sh"), str(recordings), *minutes], check=True,
                   stdout=subprocess.DEVNULL)
    work = Path(subprocess.run(["mktemp", "-d"], capture_output=True, text=True, check=True).stdout.strip())
    model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print(f"machine: {os.cpu_count()} cores ({model}), load average {open('/proc/loadavg').read().split()[:3]}")

    peaks = {}
    for m in minutes:
        wav = recordings / f"speech_{m}min.wav"
        with wave.open(str(wav)) as w:
            seconds = w.getnframes() / w.getframerate()
        ref = words((recordings / f"speech_{m}min.txt").read_text())
        theirs, ours = {}, {}
        for _ in range(rounds):
            for n in cores:
                if not once or n == cores[0]:
                    cpus = idlest(n)
                    run = measure(["pocketsphinx_continuous", "-logfn", "/dev/null", "-infile", str(wav)], cpus,
                                  work / f"continuous_{m}.out")
                    theirs[n] = keep(theirs.get(n), run)
                cpus = idlest(n)
                run = measure([tool, "file", str(wav)], cpus, work / f"ours_{m}_{n}.jsonl")
                run["cpus"] = cpus
                ours[n] = keep(ours.get(n), run)
        cwer = errors(ref, words((work / f"continuous_{m}.out").read_text())) / len(ref)
        print(f"\nspeech_{m}min.wav: {seconds:.0f} s, {len(ref)} words; fastest of {rounds} run(s), largest memory")
        print(f"{'':38} {'wall s':>8} {'cpu s':>8} {'peak RSS MB':>12} {'peak PSS MB':>12} {'WER':>7}")
        for n in cores:
            c = theirs[n] if not once else theirs[cores[0]]
            o = ours[n]
            text, done, problems = tool_text(work / f"ours_{m}_{n}.jsonl")
            wer = errors(ref, words(text)) / len(ref)
            peaks[(m, n)] = o["rss"]
            if not once or n == cores[0]:
                print(f"{'pocketsphinx_continuous (1 thread)':38} {c['wall']:8.1f} {c['cpu']:8.1f} {c['rss']:12.0f}"
                      f" {c['pss']:12.0f} {cwer:7.4f}")
            print(f"{f'pellix-listen file, {n} cores':38} {o['wall']:8.1f} {o['cpu']:8.1f} {o['rss']:12.0f}"
                  f" {o['pss']:12.0f} {wer:7.4f}")
            target = 0.9 if n < 4 else 1 / (0.6 * n)
            print(f"{'  ratio':38} {o['wall'] / c['wall']:8.3f} {o['cpu'] / c['cpu']:8.3f} {o['rss'] / c['rss']:12.2f}"
                  f" {o['pss'] / c['pss']:12.2f} {100 * (wer - cwer):+6.2f} pt")
            print(f"    wall ratio target <= {target:.3f}: {'ok' if o['wall'] / c['wall'] <= target else 'MISSED'};"
                  f" WER within 0.5 pt of the single pass: {'ok' if abs(wer - cwer) <= 0.005 else 'MISSED'};"
                  f" model files: {o['maps']} mappings, {o['mrss']:.1f} MB RSS, {o['mpss']:.1f} MB PSS;"
                  f" CPUs {','.join(map(str, o['cpus']))}")
            if not done or problems or o["status"] != 0:
                print(f"    pellix-listen did not finish cleanly: {'; '.join(problems) or 'status ' + str(o['status'])}")

    if len(minutes) > 1:
        short, long = minutes[0], minutes[-1]
        print()
        for n in cores:
            grow = peaks[(long, n)] / peaks[(short, n)]
            print(f"peak RSS, {n} cores: {long} min {peaks[(long, n)]:.0f} MB against {short} min"
                  f" {peaks[(short, n)]:.0f} MB: {100 * (grow - 1):+.1f} % (target <= +10 %):"
                  f" {'ok' if grow <= 1.10 else 'MISSED'}")
    print(f"load average at the end: {open('/proc/loadavg').read().split()[:3]}")
    subprocess.run(["rm", "-rf", str(work)])


if __name__ == "__main__":
    main()
