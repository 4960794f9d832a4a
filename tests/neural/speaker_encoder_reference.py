#!/usr/bin/env python3
"""NumPy reference of the speaker embedding, in float64, from the package's
safetensors file: the log-mel features (written independently of the C++
code), the ResNet encoder with batch-norm from its running statistics, and the
unit-length embedding.

usage: speaker_encoder_reference.py PACKAGE feats|samples INPUT.f32 OUTPUT.json
  feats    INPUT holds [frames, 80] float32 features; the raw network output is written
  samples  INPUT holds 16 kHz float32 samples; features, raw output and the
           normalised embedding are written
"""
import json
import struct
import sys

import numpy as np


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + length])
    base = 8 + length
    metadata = header.pop("__metadata__", {})
    tensors = {}
    for name, info in header.items():
        dtype = {"F32": np.float32, "F16": np.float16}[info["dtype"]]
        start, end = info["data_offsets"]
        values = np.frombuffer(data[base + start:base + end], dtype=dtype)
        tensors[name] = values.astype(np.float64).reshape(info["shape"])
    return tensors, metadata


def log_mel(samples):
    n = np.arange(400)
    window = 0.8165 * (1.0 - np.cos(2.0 * np.pi * n / 400.0))
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    points = np.linspace(mel(20.0), mel(8000.0), 82)
    bins = (10.0 ** (points / 2595.0) - 1.0) * 700.0 * 512.0 / 16000.0
    k = np.arange(257, dtype=np.float64)
    bank = np.zeros((80, 257))
    for i in range(80):
        left, centre, right = bins[i], bins[i + 1], bins[i + 2]
        rising = (k >= left) & (k <= centre)
        falling = (k > centre) & (k <= right)
        bank[i, rising] = (k[rising] - left) / (centre - left)
        bank[i, falling] = (right - k[falling]) / (right - centre)
    frames = (len(samples) - 400) // 160 + 1
    rows = []
    for t in range(min(frames, 300)):
        spectrum = np.fft.rfft(samples[160 * t:160 * t + 400] * window, 512)
        energy = bank @ (4.0 * np.abs(spectrum) ** 2)
        rows.append(np.where(energy > 1e-10, np.log(np.maximum(energy, 1e-30)), -23.02585))
    feats = np.array(rows)
    if len(feats) < 300:
        feats = np.concatenate([feats, np.repeat(feats[-1:], 300 - len(feats), axis=0)])
    return feats


def conv(x, weight, stride):
    out_channels, in_channels, kh, kw = weight.shape
    pad = kh // 2
    x = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    windows = np.lib.stride_tricks.sliding_window_view(x, (kh, kw), axis=(1, 2))[:, ::stride, ::stride]
    return np.einsum("chwij,ocij->ohw", windows, weight, optimize=True)


def batch_norm(x, t, prefix, eps):
    scale = t[prefix + ".weight"] / np.sqrt(t[prefix + ".running_var"] + eps)
    return (x - t[prefix + ".running_mean"][:, None, None]) * scale[:, None, None] + t[prefix + ".bias"][:, None, None]


def encoder(feats, t, meta):
    eps = float(meta.get("bn_eps", "1e-5"))
    blocks = [int(n) for n in meta["num_blocks"].split(",")]
    relu = lambda v: np.maximum(v, 0.0)
    x = feats.T[None]  # (1 channel, mels, frames)
    x = relu(batch_norm(conv(x, t["conv1.weight"], 1), t, "bn1", eps))
    for layer, count in enumerate(blocks):
        for b in range(count):
            p = "layer%d.%d." % (layer + 1, b)
            stride = 2 if (b == 0 and layer > 0) else 1
            out = relu(batch_norm(conv(x, t[p + "conv1.weight"], stride), t, p + "bn1", eps))
            out = batch_norm(conv(out, t[p + "conv2.weight"], 1), t, p + "bn2", eps)
            if p + "shortcut.0.weight" in t:
                shortcut = batch_norm(conv(x, t[p + "shortcut.0.weight"], stride), t, p + "shortcut.1", eps)
            else:
                shortcut = x
            x = relu(out + shortcut)
    mean = x.mean(axis=-1)
    std = np.sqrt(x.var(axis=-1, ddof=1) + 1e-7)
    stats = np.concatenate([mean.reshape(-1), std.reshape(-1)])
    return t["seg_1.weight"] @ stats + t["seg_1.bias"]


def main():
    package, mode, source, target = sys.argv[1:5]
    tensors, meta = read_safetensors(package + "/model.safetensors")
    values = np.fromfile(source, dtype=np.float32).astype(np.float64)
    result = {}
    if mode == "feats":
        feats = values.reshape(-1, int(meta["feat_dim"]))
    else:
        feats = log_mel(values)
        result["features"] = feats.reshape(-1).tolist()
    raw = encoder(feats, tensors, meta)
    result["output"] = raw.tolist()
    if mode == "samples":
        norm = np.sqrt(np.sum(raw[:256] ** 2))
        result["embedding"] = (raw[:256] / norm).tolist()
    with open(target, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
