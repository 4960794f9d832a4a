#!/usr/bin/env python3
"""Converts a published GLiNER2 checkpoint into Voxlet's entity-model folder.

The checkpoint is a folder with the weights (model.safetensors, or
pytorch_model.bin, which needs PyTorch to read) and the tokenizer files
(tokenizer.json; without it, the Hugging Face `transformers` package builds
one from the folder's SentencePiece files). The output folder holds one
package per model call, each "<name>.mlpackage/model.safetensors" with the
checkpoint's tensors of that module (without the module's prefix) and the
hyperparameters in the file's "__metadata__", plus tokenizer/tokenizer.json
and manifest.json (sizes and SHA-256 of every file, which the download checks).
The layout is described in src/neural/README.md.

Usage: convert-gliner2.py CHECKPOINT_DIR [OUTPUT_DIR] [--dtype f16|f32]
  OUTPUT_DIR defaults to ~/.voxlet/models/gliner2, where Voxlet loads it.
  --dtype    storage of the matrices (default f16); vectors stay f32.

Exit status 1 with a message on stderr when the checkpoint is not a GLiNER2
model this runtime can run; no output folder is left behind then. The output
appears in one rename, so a half-written folder is never loaded.
"""

import argparse
import glob
import hashlib
import json
import os
import shutil
import struct
import sys
import tempfile

import numpy as np

# Token ids the runtime puts into its prompts.
SPECIAL_TOKENS = {"[SEP_TEXT]": 128002, "[P]": 128003, "[C]": 128004, "[E]": 128005, "[R]": 128006, "[L]": 128007}
COUNT_PACKAGES = 5


class ConversionError(Exception):
    pass


# ----- reading -----

SAFETENSORS_DTYPES = {"F32": "<f4", "F16": "<f2", "F64": "<f8", "I64": "<i8", "I32": "<i4"}


def read_safetensors(path):
    with open(path, "rb") as f:
        (size,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(size))
        data = f.read()
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        raw = data[begin:end]
        dtype = entry["dtype"]
        if dtype == "BF16":
            array = (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
        elif dtype in SAFETENSORS_DTYPES:
            array = np.frombuffer(raw, dtype=SAFETENSORS_DTYPES[dtype])
        else:
            raise ConversionError("%s: tensor %s has the unsupported type %s" % (path, name, dtype))
        tensors[name] = array.reshape(entry["shape"])
    return tensors


def read_torch(path):
    try:
        import torch  # only for checkpoints published as PyTorch pickles
    except ImportError:
        raise ConversionError("%s is a PyTorch file: install PyTorch to read it" % path)
    state = torch.load(path, map_location="cpu", weights_only=True)
    if isinstance(state, dict) and "state_dict" in state:
        state = state["state_dict"]
    return {name: t.detach().float().numpy() if t.is_floating_point() else t.numpy() for name, t in state.items()}


def read_weights(folder):
    found = sorted(glob.glob(os.path.join(folder, "*.safetensors")))
    if found:
        tensors = {}
        for path in found:
            tensors.update(read_safetensors(path))
        return tensors
    found = sorted(glob.glob(os.path.join(folder, "*.bin")) + glob.glob(os.path.join(folder, "*.pt")))
    if found:
        tensors = {}
        for path in found:
            tensors.update(read_torch(path))
        return tensors
    raise ConversionError("%s holds no model.safetensors or pytorch_model.bin" % folder)


def read_json(path):
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return json.load(f)


# ----- writing -----


def write_safetensors(path, tensors, metadata, dtype):
    header = {"__metadata__": {k: str(v) for k, v in metadata.items()}}
    blobs = []
    offset = 0
    for name in sorted(tensors):
        array = np.asarray(tensors[name], dtype=np.float32)
        # Matrices in the chosen precision; vectors (biases, norms) stay f32.
        if array.ndim >= 2 and dtype == "f16":
            stored, code = array.astype("<f2"), "F16"
        else:
            stored, code = array.astype("<f4"), "F32"
        raw = np.ascontiguousarray(stored).tobytes()
        header[name] = {"dtype": code, "shape": list(array.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for raw in blobs:
            f.write(raw)


def module(tensors, prefix):
    return {name[len(prefix) :]: t for name, t in tensors.items() if name.startswith(prefix)}


# ----- the model -----


def encoder_metadata(encoder, config):
    words = encoder.get("embeddings.word_embeddings.weight")
    relative = encoder.get("encoder.rel_embeddings.weight")
    if words is None or relative is None:
        raise ConversionError("the checkpoint has no DeBERTa encoder (encoder.embeddings.word_embeddings.weight, "
                              "encoder.encoder.rel_embeddings.weight)")
    layers = sorted({int(n.split(".")[2]) for n in encoder if n.startswith("encoder.layer.")})
    if not layers or layers != list(range(len(layers))):
        raise ConversionError("the encoder's layers are not numbered 0 … n-1")
    hidden = int(words.shape[1])
    buckets = int(config.get("position_buckets", relative.shape[0] // 2))
    max_relative = int(config.get("max_relative_positions", -1))
    if max_relative < 1:
        max_relative = int(config.get("max_position_embeddings", 512))
    if buckets > 0 and relative.shape[0] != 2 * buckets:
        raise ConversionError("rel_embeddings has %d rows, expected %d" % (relative.shape[0], 2 * buckets))
    if config.get("relative_attention") is False:
        raise ConversionError("the encoder has no relative attention: not DeBERTa-v3")
    attention = config.get("pos_att_type", ["p2c", "c2p"])
    if isinstance(attention, str):
        attention = attention.split("|")
    if sorted(attention) != ["c2p", "p2c"]:
        raise ConversionError("the encoder's attention types %s are not c2p and p2c" % attention)
    up = encoder.get("encoder.layer.0.intermediate.dense.weight")
    return {
        "module": "encoder",
        "hidden_size": hidden,
        "num_hidden_layers": len(layers),
        "num_attention_heads": int(config.get("num_attention_heads", hidden // 64)),
        "intermediate_size": int(config.get("intermediate_size", up.shape[0] if up is not None else 4 * hidden)),
        "vocab_size": int(words.shape[0]),
        "position_buckets": buckets,
        "max_relative_positions": max_relative,
        "layer_norm_eps": repr(float(config.get("layer_norm_eps", 1e-7))),
    }


def require(tensors, names, what):
    missing = [n for n in names if n not in tensors]
    if missing:
        raise ConversionError("%s lacks %s" % (what, ", ".join(missing)))


def packages(tensors, encoder_config, model_config):
    encoder = module(tensors, "encoder.")
    hidden = int(encoder.get("embeddings.word_embeddings.weight", np.zeros((0, 0))).shape[1])
    out = {"encoder": (encoder, encoder_metadata(encoder, encoder_config))}

    span = module(tensors, "span_rep.")
    require(span, ["span_rep_layer.project_start.0.weight", "span_rep_layer.project_end.0.weight",
                   "span_rep_layer.out_project.0.weight"], "the span marker (span_rep)")
    out["span_rep"] = (span, {"module": "span_rep", "hidden_size": hidden,
                              "max_width": int(model_config.get("max_width", 8))})

    count = module(tensors, "count_pred.")
    require(count, ["0.weight", "0.bias"], "the count head (count_pred)")
    out["count_pred"] = (count, {"module": "count_pred", "hidden_size": hidden})

    embed = module(tensors, "count_embed.")
    layer = model_config.get("counting_layer") or "count_lstm"
    gru = ["gru.weight_ih_l0", "gru.weight_hh_l0", "gru.bias_ih_l0", "gru.bias_hh_l0"]
    if not all(n in embed for n in gru):
        raise ConversionError("the count embedding is not GLiNER2's GRU count layer (found: %s)" %
                              ", ".join(sorted(embed)[:8]))
    require(embed, ["pos_embedding.weight"], "the count embedding (count_embed, %s)" % layer)
    extra = {}
    if layer == "count_lstm":
        require(embed, ["projector.0.weight"], "the count embedding (count_embed, count_lstm)")
    elif layer == "count_lstm_v2":
        require(embed, ["transformer.in_projector.weight", "transformer.transformer.layers.0.self_attn.in_proj_weight",
                        "transformer.out_projector.0.weight"], "the count embedding (count_embed, count_lstm_v2)")
        extra = {"transformer_heads": 4}  # GLiNER2's CountLSTMv2 builds its transformer with four heads
    else:
        raise ConversionError("the counting layer %s is not implemented here" % layer)
    positions = embed["pos_embedding.weight"].shape[0]
    if positions < COUNT_PACKAGES:
        raise ConversionError("the count embedding has %d positions, fewer than %d" % (positions, COUNT_PACKAGES))
    for k in range(1, COUNT_PACKAGES + 1):
        out["count_embed_%d" % k] = (embed, dict({"module": "count_embed", "hidden_size": hidden, "count": k,
                                                  "counting_layer": layer}, **extra))

    classifier = module(tensors, "classifier.")
    if classifier:
        require(classifier, ["0.weight", "0.bias"], "the classifier")
        out["classifier"] = (classifier, {"module": "classifier", "hidden_size": hidden})
    return out


def tokenizer_json(folder):
    for candidate in (os.path.join(folder, "tokenizer.json"), os.path.join(folder, "tokenizer", "tokenizer.json")):
        if os.path.exists(candidate):
            with open(candidate, "rb") as f:
                return f.read()
    try:
        from transformers import AutoTokenizer
    except ImportError:
        raise ConversionError("%s has no tokenizer.json; install `transformers` (with sentencepiece) to build one"
                              % folder)
    tokenizer = AutoTokenizer.from_pretrained(folder, use_fast=True)
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "tokenizer.json")
        tokenizer.backend_tokenizer.save(path)
        with open(path, "rb") as f:
            return f.read()


def check_tokenizer(data):
    tokenizer = json.loads(data)
    model = tokenizer.get("model", {})
    if model.get("type") != "Unigram":
        raise ConversionError("the tokenizer is %s, not the Unigram tokenizer of DeBERTa-v3" % model.get("type"))
    ids = {t["content"]: t["id"] for t in tokenizer.get("added_tokens", [])}
    for token, expected in SPECIAL_TOKENS.items():
        if token in ids and ids[token] != expected:
            raise ConversionError("the tokenizer gives %s the id %d; the runtime uses %d" % (token, ids[token], expected))
        if token not in ids:
            print("warning: the tokenizer has no added token %s (the runtime uses id %d)" % (token, expected),
                  file=sys.stderr)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def replaceable(folder):
    """An empty folder or an earlier output of this script (never anything else)."""
    if not os.path.isdir(folder):
        return False
    if not os.listdir(folder):
        return True
    try:
        return read_json(os.path.join(folder, "manifest.json")).get("format") == "voxlet-gliner2"
    except (OSError, ValueError):
        return False


def convert(checkpoint, output, dtype):
    tensors = read_weights(checkpoint)
    encoder_config = read_json(os.path.join(checkpoint, "encoder_config", "config.json"))
    model_config = read_json(os.path.join(checkpoint, "config.json"))
    if not encoder_config:
        encoder_config = model_config.get("encoder_config", {}) or {}
    plan = packages(tensors, encoder_config, model_config)
    tokenizer = tokenizer_json(checkpoint)
    check_tokenizer(tokenizer)

    if os.path.exists(output) and not replaceable(output):
        raise ConversionError("%s exists and is not a converted GLiNER2 folder; name another output" % output)
    parent = os.path.dirname(os.path.abspath(output))
    os.makedirs(parent, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix=".gliner2-", dir=parent)
    try:
        written = []
        for name, (weights, metadata) in plan.items():
            relative = "%s.mlpackage/model.safetensors" % name
            write_safetensors(os.path.join(scratch, relative), weights, metadata, dtype)
            written.append(relative)
        os.makedirs(os.path.join(scratch, "tokenizer"))
        with open(os.path.join(scratch, "tokenizer", "tokenizer.json"), "wb") as f:
            f.write(tokenizer)
        written.append("tokenizer/tokenizer.json")
        manifest = {"format": "voxlet-gliner2", "files": {}}
        for relative in written:
            path = os.path.join(scratch, relative)
            manifest["files"][relative] = {"size": os.path.getsize(path), "sha256": sha256(path)}
        with open(os.path.join(scratch, "manifest.json"), "w") as f:
            json.dump(manifest, f, indent=2)
        if os.path.exists(output):
            shutil.rmtree(output)
        os.rename(scratch, output)
    except BaseException:
        shutil.rmtree(scratch, ignore_errors=True)
        raise
    return written


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("checkpoint")
    parser.add_argument("output", nargs="?", default=os.path.expanduser("~/.voxlet/models/gliner2"))
    parser.add_argument("--dtype", choices=["f16", "f32"], default="f16")
    args = parser.parse_args()
    try:
        written = convert(args.checkpoint, args.output, args.dtype)
    except ConversionError as e:
        print("convert-gliner2: %s" % e, file=sys.stderr)
        return 1
    for relative in written:
        print(relative)
    print("wrote %s" % args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
