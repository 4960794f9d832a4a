#!/usr/bin/python3
"""NumPy reference of the GLiNER2 text encoder (DeBERTa-v3) for the tests.

Written after the published DeBERTa-v2 code, step for step: full-length
inputs with the 2-D attention mask, log-bucketed relative positions, the
content-to-content, content-to-position and position-to-content scores with
gathers, masked softmax, exact (erf) GELU, post-LayerNorm. Arithmetic in
float64 on the weights as stored.

usage: deberta_reference.py PACKAGE IDS MASK OUT.json
IDS and MASK are comma-separated; OUT.json gets {"hidden": [[...], ...]}.
"""

import json
import math
import struct
import sys

import numpy as np


def read_safetensors(path):
    with open(path, "rb") as f:
        size = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(size))
        data = f.read()
    metadata = header.pop("__metadata__", {})
    types = {"F32": np.float32, "F16": np.float16}
    tensors = {}
    for name, info in header.items():
        begin, end = info["data_offsets"]
        values = np.frombuffer(data[begin:end], dtype=types[info["dtype"]])
        tensors[name] = values.astype(np.float64).reshape(info["shape"])
    return tensors, metadata


def make_log_bucket_position(relative_pos, bucket_size, max_position):
    # float32 like the published implementation's tensors
    sign = np.sign(relative_pos)
    mid = bucket_size // 2
    abs_pos = np.where((relative_pos < mid) & (relative_pos > -mid), mid - 1, np.abs(relative_pos))
    log_pos = (
        np.ceil(
            np.log(abs_pos.astype(np.float32) / np.float32(mid))
            / np.log(np.float32((max_position - 1) / mid))
            * np.float32(mid - 1)
        )
        + mid
    )
    return np.where(abs_pos <= mid, relative_pos, log_pos * sign).astype(np.int64)


def build_relative_position(size, bucket_size, max_position):
    ids = np.arange(size)
    rel = ids[:, None] - ids[None, :]
    if bucket_size > 0 and max_position > 0:
        rel = make_log_bucket_position(rel, bucket_size, max_position)
    return rel


def layer_norm(x, weight, bias, eps):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * weight + bias


def linear(w, prefix, x):
    return x @ w[prefix + ".weight"].T + w[prefix + ".bias"]


erf = np.vectorize(math.erf)


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def encode(w, cfg, ids, mask):
    hidden = cfg["hidden_size"]
    heads = cfg["num_attention_heads"]
    d = hidden // heads
    eps = cfg["layer_norm_eps"]
    buckets = cfg["position_buckets"]
    max_rel = cfg["max_relative_positions"]
    span = buckets if buckets > 0 else max_rel
    n = len(ids)

    x = w["embeddings.word_embeddings.weight"][ids]
    x = layer_norm(x, w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], eps)
    x = x * mask[:, None]
    att_mask = (mask[None, :] * mask[:, None]).astype(bool)
    rel = build_relative_position(n, buckets, max_rel)
    rel_emb = layer_norm(w["encoder.rel_embeddings.weight"], w["encoder.LayerNorm.weight"], w["encoder.LayerNorm.bias"], eps)
    rel_emb = rel_emb[: 2 * span]
    scale = math.sqrt(d * 3)

    def heads_of(t):  # [m, hidden] -> [heads, m, d]
        return t.reshape(t.shape[0], heads, d).transpose(1, 0, 2)

    for i in range(cfg["num_hidden_layers"]):
        p = "encoder.layer.%d." % i
        q = heads_of(linear(w, p + "attention.self.query_proj", x))
        k = heads_of(linear(w, p + "attention.self.key_proj", x))
        v = heads_of(linear(w, p + "attention.self.value_proj", x))
        scores = q @ k.transpose(0, 2, 1) / scale
        pos_q = heads_of(linear(w, p + "attention.self.query_proj", rel_emb))
        pos_k = heads_of(linear(w, p + "attention.self.key_proj", rel_emb))
        c2p = q @ pos_k.transpose(0, 2, 1)
        c2p_pos = np.clip(rel + span, 0, 2 * span - 1)
        c2p = np.take_along_axis(c2p, np.broadcast_to(c2p_pos, (heads, n, n)), axis=-1)
        scores = scores + c2p / scale
        p2c = k @ pos_q.transpose(0, 2, 1)
        p2c_pos = np.clip(-rel + span, 0, 2 * span - 1)
        p2c = np.take_along_axis(p2c, np.broadcast_to(p2c_pos, (heads, n, n)), axis=-1).transpose(0, 2, 1)
        scores = scores + p2c / scale
        scores = np.where(att_mask[None], scores, np.finfo(np.float32).min)
        scores = scores - scores.max(-1, keepdims=True)
        probs = np.exp(scores)
        probs = probs / probs.sum(-1, keepdims=True)
        context = (probs @ v).transpose(1, 0, 2).reshape(n, hidden)
        attention = linear(w, p + "attention.output.dense", context)
        x = layer_norm(attention + x, w[p + "attention.output.LayerNorm.weight"], w[p + "attention.output.LayerNorm.bias"], eps)
        inner = gelu(linear(w, p + "intermediate.dense", x))
        out = linear(w, p + "output.dense", inner)
        x = layer_norm(out + x, w[p + "output.LayerNorm.weight"], w[p + "output.LayerNorm.bias"], eps)
    return x


def main():
    package, ids_text, mask_text, out = sys.argv[1:5]
    w, metadata = read_safetensors(package + "/model.safetensors")
    cfg = {key: int(value) for key, value in metadata.items() if key != "layer_norm_eps"}
    cfg["layer_norm_eps"] = float(metadata["layer_norm_eps"])
    ids = np.array([int(t) for t in ids_text.split(",")])
    mask = np.array([int(t) for t in mask_text.split(",")], dtype=np.float64)
    hidden = encode(w, cfg, ids, mask)
    with open(out, "w") as f:
        json.dump({"hidden": hidden.tolist()}, f)


if __name__ == "__main__":
    main()
