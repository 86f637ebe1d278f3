#!/usr/bin/python3
"""An independent NumPy reference of the Whisper front end, encoder and greedy decoder.

usage: reference.py MODEL_FOLDER FILE.wav OUT_FOLDER

Writes OUT_FOLDER/mel.f32 (80 x 3000), encoder.f32 (1500 x d) and tokens.txt (the greedy
tokens after <|startoftranscript|><|en|><|transcribe|><|notimestamps|>). It reads the
safetensors file with json and np.frombuffer and takes the mel filters from
preprocessor_config.json, so it shares nothing with the C++ code but the published files.
"""
import json
import math
import os
import struct
import sys
import wave

import numpy as np


def load_tensors(path):
    with open(path, "rb") as f:
        data = f.read()
    size = struct.unpack("<Q", data[:8])[0]
    header = json.loads(data[8:8 + size])
    base = 8 + size
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        assert entry["dtype"] == "F32"
        tensors[name] = np.frombuffer(data, dtype="<f4", count=(end - begin) // 4,
                                      offset=base + begin).reshape(entry["shape"]).astype(np.float64)
    return tensors


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2 and w.getframerate() == 16000 and w.getnchannels() == 1
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0


def log_mel(audio, filters):
    audio = np.pad(audio[:480000], (0, max(0, 480000 - len(audio))))
    padded = np.pad(audio, 200, mode="reflect")
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400)
    frames = np.stack([padded[i * 160:i * 160 + 400] for i in range(3001)])
    power = np.abs(np.fft.rfft(frames * window, axis=1)) ** 2
    mel = filters @ power[:-1].T
    log = np.log10(np.maximum(mel, 1e-10))
    log = np.maximum(log, log.max() - 8.0)
    return (log + 4.0) / 4.0


def layer_norm(x, w, b):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * w + b


def erf(x):
    # Abramowitz and Stegun 7.1.26, absolute error below 1.5e-7
    t = 1.0 / (1.0 + 0.3275911 * np.abs(x))
    poly = t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))))
    return np.sign(x) * (1.0 - poly * np.exp(-x * x))


def gelu(x):
    return 0.5 * x * (1 + erf(x / math.sqrt(2)))


def linear(t, prefix, x, bias=True):
    y = x @ t[prefix + ".weight"].T
    return y + t[prefix + ".bias"] if bias else y


def attention(t, prefix, x, source, heads, causal):
    q = linear(t, prefix + ".q_proj", x)
    k = linear(t, prefix + ".k_proj", source, bias=False)
    v = linear(t, prefix + ".v_proj", source)
    n, d = q.shape
    hd = d // heads
    out = np.zeros_like(q)
    for h in range(heads):
        s = slice(h * hd, (h + 1) * hd)
        scores = q[:, s] @ k[:, s].T / math.sqrt(hd)
        if causal:
            scores = scores + np.triu(np.full((n, len(source)), -np.inf), 1)
        scores = np.exp(scores - scores.max(-1, keepdims=True))
        out[:, s] = (scores / scores.sum(-1, keepdims=True)) @ v[:, s]
    return linear(t, prefix + ".out_proj", out)


def conv(x, w, b, stride):
    # x: [channels, length], w: [out, in, 3], padding 1
    padded = np.pad(x, ((0, 0), (1, 1)))
    length = (x.shape[1] - 1) // stride + 1
    cols = np.stack([padded[:, k:k + stride * length:stride] for k in range(3)], axis=-1)  # [in, length, 3]
    return np.einsum("ilk,oik->ol", cols, w) + b[:, None]


def encode(t, mel, heads):
    x = gelu(conv(mel, t["model.encoder.conv1.weight"], t["model.encoder.conv1.bias"], 1))
    x = gelu(conv(x, t["model.encoder.conv2.weight"], t["model.encoder.conv2.bias"], 2)).T
    x = x + t["model.encoder.embed_positions.weight"][:x.shape[0]]
    layer = 0
    while f"model.encoder.layers.{layer}.fc1.weight" in t:
        p = f"model.encoder.layers.{layer}"
        h = layer_norm(x, t[p + ".self_attn_layer_norm.weight"], t[p + ".self_attn_layer_norm.bias"])
        x = x + attention(t, p + ".self_attn", h, h, heads, False)
        h = layer_norm(x, t[p + ".final_layer_norm.weight"], t[p + ".final_layer_norm.bias"])
        x = x + linear(t, p + ".fc2", gelu(linear(t, p + ".fc1", h)))
        layer += 1
    return layer_norm(x, t["model.encoder.layer_norm.weight"], t["model.encoder.layer_norm.bias"])


def decode_logits(t, tokens, audio, heads):
    x = t["model.decoder.embed_tokens.weight"][tokens] + t["model.decoder.embed_positions.weight"][:len(tokens)]
    layer = 0
    while f"model.decoder.layers.{layer}.fc1.weight" in t:
        p = f"model.decoder.layers.{layer}"
        h = layer_norm(x, t[p + ".self_attn_layer_norm.weight"], t[p + ".self_attn_layer_norm.bias"])
        x = x + attention(t, p + ".self_attn", h, h, heads, True)
        h = layer_norm(x, t[p + ".encoder_attn_layer_norm.weight"], t[p + ".encoder_attn_layer_norm.bias"])
        x = x + attention(t, p + ".encoder_attn", h, audio, heads, False)
        h = layer_norm(x, t[p + ".final_layer_norm.weight"], t[p + ".final_layer_norm.bias"])
        x = x + linear(t, p + ".fc2", gelu(linear(t, p + ".fc1", h)))
        layer += 1
    x = layer_norm(x, t["model.decoder.layer_norm.weight"], t["model.decoder.layer_norm.bias"])
    return x[-1] @ t["model.decoder.embed_tokens.weight"].T


def main():
    folder, wav, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    config = json.load(open(os.path.join(folder, "config.json")))
    filters = np.array(json.load(open(os.path.join(folder, "preprocessor_config.json")))["mel_filters"])
    tensors = load_tensors(os.path.join(folder, "model.safetensors"))
    mel = log_mel(read_wav(wav), filters)
    mel.astype("<f4").tofile(os.path.join(out, "mel.f32"))
    audio = encode(tensors, mel, config["encoder_attention_heads"])
    audio.astype("<f4").tofile(os.path.join(out, "encoder.f32"))
    tokens = [50258, 50259, 50359, 50363]
    prompt = len(tokens)
    while len(tokens) < prompt + 24:
        tokens.append(int(np.argmax(decode_logits(tensors, tokens, audio, config["decoder_attention_heads"]))))
        if tokens[-1] == 50257:
            break
    with open(os.path.join(out, "tokens.txt"), "w") as f:
        f.write(" ".join(str(t) for t in tokens[prompt:]) + "\n")


if __name__ == "__main__":
    main()
