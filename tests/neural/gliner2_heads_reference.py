#!/usr/bin/env python3
"""Reference GLiNER2 heads in NumPy (float64), straight from a package folder.

Usage: gliner2_heads_reference.py PACKAGE INPUT_JSON OUT_JSON
  PACKAGE     a "<name>.mlpackage" folder holding model.safetensors
  INPUT_JSON  {"input name": {"shape": [...], "values": [...]}, ...}
Writes {"output": [...]} (row-major) to OUT_JSON. The head comes from the
file's "module" metadata.
"""
import json
import os
import struct
import sys

import numpy as np


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (size,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8 : 8 + size])
    base = 8 + size
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        raw = data[base + begin : base + end]
        dtype = entry["dtype"]
        if dtype == "F16":
            array = np.frombuffer(raw, dtype="<f2")
        elif dtype == "F32":
            array = np.frombuffer(raw, dtype="<f4")
        elif dtype == "BF16":
            array = (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
        else:
            raise ValueError("unsupported dtype " + dtype)
        tensors[name] = array.astype(np.float64).reshape(entry["shape"])
    return tensors, header.get("__metadata__", {})


def relu(x):
    return np.maximum(x, 0.0)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def mlp(t, prefix, x):
    """nn.Sequential of Linear layers (found by index) with ReLU between them."""
    indices = sorted(
        int(name[len(prefix) : -len(".weight")])
        for name in t
        if name.startswith(prefix) and name.endswith(".weight") and name[len(prefix) : -len(".weight")].isdigit()
    )
    for n, i in enumerate(indices):
        x = x @ t["%s%d.weight" % (prefix, i)].T + t["%s%d.bias" % (prefix, i)]
        if n + 1 < len(indices):
            x = relu(x)
    return x


def span_rep(t, inputs):
    h = inputs["token_embeddings"][0]  # [L, D]
    spans = inputs["span_indices"][0].astype(np.int64)  # [S, 2]
    start = mlp(t, "span_rep_layer.project_start.", h)
    end = mlp(t, "span_rep_layer.project_end.", h)
    pair = relu(np.concatenate([start[spans[:, 0]], end[spans[:, 1]]], axis=-1))
    return mlp(t, "span_rep_layer.out_project.", pair)  # [S, D]


def count_embed(t, meta, inputs):
    fields = inputs["schema_embedding"]  # [M, D]
    k = int(meta["count"])
    d = fields.shape[1]
    w_ih, w_hh = t["gru.weight_ih_l0"], t["gru.weight_hh_l0"]
    b_ih, b_hh = t["gru.bias_ih_l0"], t["gru.bias_hh_l0"]
    h = fields
    steps = []
    for j in range(k):
        x = t["pos_embedding.weight"][j]  # the same input for every field
        gi = x @ w_ih.T + b_ih
        gh = h @ w_hh.T + b_hh
        r = sigmoid(gi[:d] + gh[:, :d])
        z = sigmoid(gi[d : 2 * d] + gh[:, d : 2 * d])
        n = np.tanh(gi[2 * d :] + r * gh[:, 2 * d :])
        h = (1.0 - z) * n + z * h
        steps.append(h)
    out = np.stack(steps)  # [k, M, D]
    tiled = np.broadcast_to(fields, out.shape)
    return mlp(t, "projector.", np.concatenate([out, tiled], axis=-1))


def main():
    package, input_json, out_json = sys.argv[1:4]
    t, meta = read_safetensors(os.path.join(package, "model.safetensors"))
    with open(input_json) as f:
        raw = json.load(f)
    inputs = {name: np.array(v["values"], dtype=np.float64).reshape(v["shape"]) for name, v in raw.items()}
    module = meta["module"]
    if module == "span_rep":
        out = span_rep(t, inputs)
    elif module == "count_pred":
        out = mlp(t, "", inputs["embedding"])
    elif module == "count_embed":
        out = count_embed(t, meta, inputs)
    elif module == "classifier":
        out = mlp(t, "", inputs["embeddings"])
    else:
        raise ValueError("unknown module " + module)
    with open(out_json, "w") as f:
        json.dump({"output": np.asarray(out).reshape(-1).tolist()}, f)


if __name__ == "__main__":
    main()
