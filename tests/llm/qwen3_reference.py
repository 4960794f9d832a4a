#!/usr/bin/env python3
"""Reference Qwen3 forward pass in NumPy (float64), straight from an mlx model folder.

Usage: qwen3_reference.py FOLDER PROMPT_IDS GENERATE PENALTY CONTEXT OUT_JSON
  PROMPT_IDS  comma-separated token ids
  GENERATE    number of greedy tokens to produce after the prompt
  PENALTY     repetition penalty (1 for none), applied over the last CONTEXT tokens
Writes {"logits": [[...] per prompt position], "greedy": [...]} to OUT_JSON.
"""
import json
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
        if dtype == "U32":
            array = np.frombuffer(raw, dtype="<u4")
        elif dtype == "BF16":
            array = (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
        elif dtype == "F16":
            array = np.frombuffer(raw, dtype="<f2").astype(np.float32)
        elif dtype == "F32":
            array = np.frombuffer(raw, dtype="<f4")
        else:
            raise ValueError("unsupported dtype " + dtype)
        tensors[name] = array.reshape(entry["shape"])
    return tensors


def dequantize(tensors, name, group_size):
    packed = tensors[name + ".weight"]
    rows = packed.shape[0]
    shifts = np.arange(8, dtype=np.uint32) * 4
    codes = ((packed[:, :, None] >> shifts) & 0xF).reshape(rows, -1).astype(np.float64)
    scales = np.repeat(tensors[name + ".scales"].astype(np.float64), group_size, axis=1)
    biases = np.repeat(tensors[name + ".biases"].astype(np.float64), group_size, axis=1)
    return codes * scales + biases


def rms_norm(x, weight, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * weight


def rope(x, positions, theta):
    # x: [T, heads, dim]; rotate-half (non-interleaved) form.
    dim = x.shape[-1]
    inv_freq = theta ** (-np.arange(0, dim, 2, dtype=np.float64) / dim)
    angles = positions[:, None] * inv_freq[None, :]
    cos = np.cos(angles)[:, None, :]
    sin = np.sin(angles)[:, None, :]
    x1, x2 = x[..., : dim // 2], x[..., dim // 2 :]
    return np.concatenate([x1 * cos - x2 * sin, x2 * cos + x1 * sin], axis=-1)


class Model:
    def __init__(self, folder):
        with open(folder + "/config.json") as f:
            self.config = json.load(f)
        c = self.config
        t = read_safetensors(folder + "/model.safetensors")
        g = c["quantization"]["group_size"]
        f64 = lambda a: a.astype(np.float64)
        self.embed = dequantize(t, "model.embed_tokens", g)
        self.head = self.embed if c["tie_word_embeddings"] else dequantize(t, "lm_head", g)
        self.norm = f64(t["model.norm.weight"])
        self.layers = []
        for i in range(c["num_hidden_layers"]):
            p = "model.layers.%d." % i
            self.layers.append(
                {
                    "in_norm": f64(t[p + "input_layernorm.weight"]),
                    "post_norm": f64(t[p + "post_attention_layernorm.weight"]),
                    "q_norm": f64(t[p + "self_attn.q_norm.weight"]),
                    "k_norm": f64(t[p + "self_attn.k_norm.weight"]),
                    "q": dequantize(t, p + "self_attn.q_proj", g),
                    "k": dequantize(t, p + "self_attn.k_proj", g),
                    "v": dequantize(t, p + "self_attn.v_proj", g),
                    "o": dequantize(t, p + "self_attn.o_proj", g),
                    "gate": dequantize(t, p + "mlp.gate_proj", g),
                    "up": dequantize(t, p + "mlp.up_proj", g),
                    "down": dequantize(t, p + "mlp.down_proj", g),
                }
            )

    def logits(self, tokens):
        c = self.config
        eps = c["rms_norm_eps"]
        heads, kv_heads, dim = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
        count = len(tokens)
        positions = np.arange(count, dtype=np.float64)
        mask = np.triu(np.full((count, count), -np.inf), k=1)
        x = self.embed[np.array(tokens)]
        for layer in self.layers:
            h = rms_norm(x, layer["in_norm"], eps)
            q = rms_norm((h @ layer["q"].T).reshape(count, heads, dim), layer["q_norm"], eps)
            k = rms_norm((h @ layer["k"].T).reshape(count, kv_heads, dim), layer["k_norm"], eps)
            v = (h @ layer["v"].T).reshape(count, kv_heads, dim)
            q, k = rope(q, positions, c["rope_theta"]), rope(k, positions, c["rope_theta"])
            out = np.zeros((count, heads, dim))
            for head in range(heads):
                kv = head // (heads // kv_heads)
                scores = q[:, head] @ k[:, kv].T / np.sqrt(dim) + mask
                scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
                scores /= scores.sum(axis=-1, keepdims=True)
                out[:, head] = scores @ v[:, kv]
            x = x + out.reshape(count, heads * dim) @ layer["o"].T
            h = rms_norm(x, layer["post_norm"], eps)
            gate = h @ layer["gate"].T
            x = x + ((gate / (1 + np.exp(-gate))) * (h @ layer["up"].T)) @ layer["down"].T
        return rms_norm(x, self.norm, eps) @ self.head.T


def main():
    folder, prompt, generate, penalty, context, out = sys.argv[1:7]
    model = Model(folder)
    tokens = [int(t) for t in prompt.split(",")]
    generate, penalty, context = int(generate), float(penalty), int(context)
    prompt_logits = model.logits(tokens)
    with open(folder + "/tokenizer.json") as f:
        added = json.load(f)["added_tokens"]
    stops = {t["id"] for t in added if t["content"] in ("<|im_end|>", "<|endoftext|>")}
    greedy = []
    history = list(tokens)
    logits = prompt_logits[-1].copy()
    while len(greedy) < generate:
        if penalty != 1.0:
            for token in set(history[-context:]):
                logits[token] = logits[token] * penalty if logits[token] < 0 else logits[token] / penalty
        token = int(np.argmax(logits))
        if token in stops:
            break
        greedy.append(token)
        history.append(token)
        logits = model.logits(history)[-1].copy()
    with open(out, "w") as f:
        json.dump({"logits": prompt_logits.tolist(), "greedy": greedy}, f)


if __name__ == "__main__":
    main()
