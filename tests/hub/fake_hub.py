#!/usr/bin/env python3
"""A small model hub for the hub client's tests, on 127.0.0.1.

It answers HEAD and GET on /{owner}/{name}/resolve/main/{file} as the hub does: X-Repo-Commit, an ETag
(git blob id) for small files, and for large ones a redirect to storage on another host name with
X-Linked-Etag (the SHA-256) and X-Linked-Size. Storage honours Range. A renamed model answers with a
relative redirect.

    fake_hub.py LOG_FILE CONFIG_JSON

CONFIG_JSON may hold:
    throttle      bytes per second for file bodies
    cut           the first N bodies of large files stop halfway
    corrupt       the first N bodies of large files have one byte changed
    corrupt_small the first N bodies of small files have one byte changed, their size right
    linked_etag   large files' X-Linked-Etag is not their SHA-256: "git" the pointer file's git blob
                  id, "md5" the content's MD5
    small_etag    "md5": small files' ETag is their MD5 instead of their git blob id
    status        {"code": C, "times": N}: the first N requests answer C
    stall         the first body of a large file pauses this many seconds halfway
    head_delay    every HEAD waits this many seconds before answering
    no_range      ignore Range headers
    folders       {model: folder}: also serve these models, each file of the folder as it is

On start it prints one JSON line: {"port": P, "commit": ..., "files": {model: {file: {size, sha256, etag}}}}.
Every request is appended to LOG_FILE as one JSON line. It stops when its standard input closes, or
after ten minutes.
"""
import hashlib
import json
import os
import random
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COMMIT = "5f3c0b1e9d2a4c6b8e7f1a3d5c7b9e0f2a4c6d8e"
LARGE = 1 << 17  # files from this size on are stored as large files


def content(seed, size):
    return random.Random(seed).randbytes(size)


MODELS = {
    "test-org/tiny-model": {
        "config.json": b'{"d_model": 384, "num_mel_bins": 80}\n',
        "sub/vocab.txt": b"".join(b"token%d\n" % i for i in range(2000)),
        "empty.txt": b"",
        "weights.bin": content(7, 300_000),
    },
}
RENAMED = {"test-org/old-name": "test-org/tiny-model"}


def git_blob_id(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def load_folders(folders):
    """Adds the models of config "folders" to MODELS; hidden files are not part of a model."""
    for model, folder in folders.items():
        paths = {name: os.path.join(folder, name) for name in sorted(os.listdir(folder)) if not name.startswith(".")}
        MODELS[model] = {name: read(path) for name, path in paths.items() if os.path.isfile(path)}


class State:
    def __init__(self, config, log_path):
        self.config = config
        # Hashed once: a model's weights are large.
        every = [data for files in MODELS.values() for data in files.values()]
        self.sha256 = {id(data): hashlib.sha256(data).hexdigest() for data in every}
        self.storage = {self.sha256[id(data)]: data for data in every}
        self.lock = threading.Lock()
        self.log = open(log_path, "a", buffering=1)
        self.counts = {"cut": 0, "corrupt": 0, "corrupt_small": 0, "status": 0, "stall": 0}

    def take(self, what, limit):
        """Whether this request is one of the first `limit` of its kind."""
        with self.lock:
            if self.counts[what] >= limit:
                return False
            self.counts[what] += 1
            return True

    def record(self, entry):
        with self.lock:
            self.log.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        time.sleep(self.server.state.config.get("head_delay", 0))
        self.serve(body=False)

    def do_GET(self):
        self.serve(body=True)

    def serve(self, body):
        state = self.server.state
        state.record({
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host", ""),
            "range": self.headers.get("Range"),
            "authorization": self.headers.get("Authorization"),
        })
        status = state.config.get("status")
        if status and state.take("status", status.get("times", 1 << 30)):
            code = status.get("error_code", "Forced")
            return self.answer(status["code"], {"X-Error-Code": code}, b"forced failure\n", body)

        parts = self.path.split("?")[0].split("/")
        if len(parts) >= 3 and parts[1] == "_storage":
            return self.storage(parts[2], body)
        if len(parts) < 6 or parts[3] != "resolve":
            return self.answer(404, {}, b"not found\n", body)
        model = parts[1] + "/" + parts[2]
        revision, file = parts[4], "/".join(parts[5:])
        if model in RENAMED:
            target = "/%s/resolve/%s/%s" % (RENAMED[model], revision, file)
            return self.answer(307, {"Location": target}, b"", body)
        if model not in MODELS:
            return self.answer(404, {"X-Error-Code": "RepoNotFound"}, b"Repository not found\n", body)
        if revision != "main":
            return self.answer(404, {"X-Error-Code": "RevisionNotFound"}, b"", body)
        data = MODELS[model].get(file)
        if data is None:
            return self.answer(404, {"X-Error-Code": "EntryNotFound"}, b"Entry not found\n", body)
        headers = {"X-Repo-Commit": COMMIT}
        if len(data) >= LARGE:
            sha = state.sha256[id(data)]
            pointer = git_blob_id(sha.encode())  # the pointer file's id, not the content's
            linked = {"git": pointer, "md5": hashlib.md5(data).hexdigest()}.get(state.config.get("linked_etag"), sha)
            headers.update({
                "X-Linked-Etag": '"%s"' % linked,
                "X-Linked-Size": str(len(data)),
                "ETag": '"%s"' % pointer,
                "Location": "http://localhost:%d/_storage/%s?signature=abc" % (self.server.server_port, sha),
            })
            return self.answer(302, headers, b"Found. Redirecting\n", body)
        etag = hashlib.md5(data).hexdigest() if state.config.get("small_etag") == "md5" else git_blob_id(data)
        headers["ETag"] = 'W/"%s"' % etag
        self.send_file(data, headers, body, large=False)

    def storage(self, sha, body):
        data = self.server.state.storage.get(sha)
        if data is None:
            return self.answer(404, {}, b"", body)
        self.send_file(data, {}, body, large=True)

    def answer(self, code, headers, data, body):
        self.send_response(code)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if body:
            self.wfile.write(data)

    def send_file(self, data, headers, body, large):
        config = self.server.state.config
        start, code = 0, 200
        wanted = self.headers.get("Range")
        if wanted and not config.get("no_range") and wanted.startswith("bytes="):
            start = int(wanted[len("bytes="):].split("-")[0])
            if start >= len(data):
                return self.answer(416, {"Content-Range": "bytes */%d" % len(data)}, b"", body)
            code = 206
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, len(data) - 1, len(data))
        part = memoryview(data)[start:]  # no copy of a large file per request
        self.send_response(code)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(len(part)))
        self.end_headers()
        if not body:
            return
        state = self.server.state
        corrupt = "corrupt" if large else "corrupt_small"
        if state.take(corrupt, config.get(corrupt, 0)) and part:
            middle = len(part) // 2
            part = memoryview(bytes(part[:middle]) + bytes([part[middle] ^ 0xFF]) + bytes(part[middle + 1:]))
        if large and state.take("cut", config.get("cut", 0)):
            part = part[: len(part) // 2]
        stall = config.get("stall") if large and state.take("stall", 1 if config.get("stall") else 0) else 0
        rate = config.get("throttle")
        chunk = 8192
        due = time.monotonic()
        for at in range(0, len(part), chunk):
            if stall and at >= len(part) // 2:
                time.sleep(stall)
                stall = 0
            self.wfile.write(part[at:at + chunk])
            self.wfile.flush()
            if rate:
                # Paced by the clock, so the rate holds however long one sleep takes; a server that fell
                # behind goes on from now rather than bursting to catch up.
                due += chunk / rate
                late = time.monotonic() - due
                if late < 0:
                    time.sleep(-late)
                else:
                    due += late


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hung up on purpose, as the tests do


def main():
    log_path, config = sys.argv[1], (json.loads(sys.argv[2]) if len(sys.argv) > 2 else None) or {}
    load_folders(config.get("folders", {}))
    server = Server(("127.0.0.1", 0), Handler)
    server.state = State(config, log_path)
    sha256 = server.state.sha256
    files = {
        model: {
            name: {
                "size": len(data),
                "sha256": sha256[id(data)],
                "etag": sha256[id(data)] if len(data) >= LARGE else git_blob_id(data),
            }
            for name, data in entries.items()
        }
        for model, entries in MODELS.items()
    }
    print(json.dumps({"port": server.server_port, "commit": COMMIT, "files": files}), flush=True)

    def stop_when_orphaned():
        sys.stdin.read()
        server.shutdown()

    threading.Thread(target=stop_when_orphaned, daemon=True).start()
    threading.Timer(600, server.shutdown).start()
    server.serve_forever()
    os._exit(0)


if __name__ == "__main__":
    main()
