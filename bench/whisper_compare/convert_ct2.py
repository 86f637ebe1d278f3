#!/usr/bin/env python3
"""Converts an openai/whisper-* model folder (config.json, generation_config.json, vocab.json,
added_tokens.json, model.safetensors) into a CTranslate2 model at float32.

It runs CTranslate2's own Whisper loader (the one ct2-transformers-converter uses) on the
weights read with NumPy, so no PyTorch is needed: the only PyTorch wheels the package index
has bring several gigabytes of CUDA libraries.

usage: convert_ct2.py MODEL_FOLDER OUTPUT_FOLDER
"""
import json
import shutil
import sys
import types
from pathlib import Path

from ctranslate2.converters import transformers as ct2_transformers
from ctranslate2.converters.converter import Converter
from safetensors.numpy import load_file

# The loader asks whether a layer is a GPT-2 style Conv1D; none of Whisper's are.
ct2_transformers.transformers = types.SimpleNamespace(Conv1D=type("Conv1D", (), {}))


class Module(types.SimpleNamespace):
    """A layer of the model as the loader walks it: attributes, weights as NumPy arrays."""


def tree(weights, prefix):
    """Nests 'a.b.0.c' weight names into Module attributes and lists."""
    root = Module()
    for name, value in weights.items():
        if not name.startswith(prefix):
            continue
        parts = name[len(prefix):].split(".")
        node = root
        for i, part in enumerate(parts[:-1]):
            nxt = parts[i + 1]
            if part.isdigit():
                index = int(part)
                while len(node) <= index:
                    node.append(Module())
                node = node[index]
                continue
            if not hasattr(node, part):
                setattr(node, part, [] if nxt.isdigit() else Module())
            node = getattr(node, part)
        setattr(node, parts[-1], value)
    return root


def mark_missing_biases(node):
    """Linear layers without a bias (k_proj) say so with bias None, as PyTorch does."""
    if isinstance(node, list):
        for item in node:
            mark_missing_biases(item)
    elif isinstance(node, Module):
        if hasattr(node, "weight") and not hasattr(node, "bias"):
            node.bias = None
        for value in vars(node).values():
            if isinstance(value, (Module, list)):
                mark_missing_biases(value)


class Tokenizer:
    def __init__(self, folder):
        self.vocab = json.loads((folder / "vocab.json").read_text())
        self.vocab.update(json.loads((folder / "added_tokens.json").read_text()))
        self.additional_special_tokens = []

    def get_vocab(self):
        return self.vocab

    def convert_tokens_to_ids(self, token):
        return self.vocab[token]


class FolderConverter(Converter):
    def __init__(self, folder):
        self.folder = folder

    def _load(self):
        config = json.loads((self.folder / "config.json").read_text())
        generation = json.loads((self.folder / "generation_config.json").read_text())
        weights = load_file(str(self.folder / "model.safetensors"))
        model = Module(
            config=types.SimpleNamespace(**config),
            generation_config=types.SimpleNamespace(**generation),
            name_or_path=config.get("_name_or_path", ""),
            model=Module(encoder=tree(weights, "model.encoder."), decoder=tree(weights, "model.decoder.")),
            # Whisper's output projection is the token embedding.
            proj_out=Module(weight=weights["model.decoder.embed_tokens.weight"], bias=None),
        )
        for part in (model.model.encoder, model.model.decoder):
            mark_missing_biases(part)
        model.model.decoder.embed_positions = Module(weight=model.model.decoder.embed_positions.weight)
        return ct2_transformers.WhisperLoader()(model, Tokenizer(self.folder))


def main():
    folder, out = Path(sys.argv[1]), Path(sys.argv[2])
    FolderConverter(folder).convert(str(out), quantization="float32", force=True)
    for name in ("preprocessor_config.json", "tokenizer.json"):
        if (folder / name).exists():
            shutil.copy(folder / name, out / name)


if __name__ == "__main__":
    main()
