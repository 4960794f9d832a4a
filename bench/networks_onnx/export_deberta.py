"""Exports a DeBERTa-v3-base-shaped encoder (hidden 768, 12 layers, 12 heads,
intermediate 3072, 256 position buckets, max relative positions 512, erf
GELU, post-LayerNorm) written in PyTorch after the disentangled attention of
the published DeBERTa-v2 module code (content-to-content, content-to-position
and position-to-content scores with shared keys, scaled by 1/sqrt(3·head
size)), with seeded random weights, as ONNX for the entity benchmark's
anchor. Input "input_ids" [1, 128] int64 (one full window, every token
attended); output "hidden" [1, 128, 768]. The vocabulary is cut to 1000 rows:
the lookup's cost does not depend on it.

Usage: /usr/bin/python3 bench/networks_onnx/export_deberta.py OUT.onnx
"""

import math
import os
import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "neural"))
import deberta_reference  # noqa: E402  (the relative-position buckets)

HIDDEN, LAYERS, HEADS, INNER, BUCKETS, MAX_RELATIVE, TOKENS, VOCAB = 768, 12, 12, 3072, 256, 512, 128, 1000
EPS = 1e-7


class Layer(nn.Module):
    def __init__(self):
        super().__init__()
        self.query_proj = nn.Linear(HIDDEN, HIDDEN)
        self.key_proj = nn.Linear(HIDDEN, HIDDEN)
        self.value_proj = nn.Linear(HIDDEN, HIDDEN)
        self.dense = nn.Linear(HIDDEN, HIDDEN)
        self.attention_norm = nn.LayerNorm(HIDDEN, eps=EPS)
        self.intermediate = nn.Linear(HIDDEN, INNER)
        self.output = nn.Linear(INNER, HIDDEN)
        self.output_norm = nn.LayerNorm(HIDDEN, eps=EPS)

    def heads(self, t):  # [1, m, hidden] -> [1, heads, m, d]
        return t.view(1, t.shape[1], HEADS, HIDDEN // HEADS).transpose(1, 2)

    def forward(self, x, rel, c2p_index, p2c_index):
        d = HIDDEN // HEADS
        scale = math.sqrt(d * 3)
        q, k, v = self.heads(self.query_proj(x)), self.heads(self.key_proj(x)), self.heads(self.value_proj(x))
        pos_k, pos_q = self.heads(self.key_proj(rel)), self.heads(self.query_proj(rel))
        scores = q @ k.transpose(-1, -2)
        scores = scores + torch.gather(q @ pos_k.transpose(-1, -2), -1, c2p_index)
        scores = scores + torch.gather(k @ pos_q.transpose(-1, -2), -1, p2c_index).transpose(-1, -2)
        probs = F.softmax(scores / scale, dim=-1)
        context = (probs @ v).transpose(1, 2).reshape(1, -1, HIDDEN)
        x = self.attention_norm(self.dense(context) + x)
        return self.output_norm(self.output(F.gelu(self.intermediate(x))) + x)


class Encoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.word_embeddings = nn.Embedding(VOCAB, HIDDEN)
        self.embedding_norm = nn.LayerNorm(HIDDEN, eps=EPS)
        self.rel_embeddings = nn.Parameter(torch.randn(2 * BUCKETS, HIDDEN) * 0.02)
        self.rel_norm = nn.LayerNorm(HIDDEN, eps=EPS)
        self.layers = nn.ModuleList(Layer() for _ in range(LAYERS))
        rel = deberta_reference.build_relative_position(TOKENS, BUCKETS, MAX_RELATIVE)
        shape = (1, HEADS, TOKENS, TOKENS)
        c2p = np.clip(rel + BUCKETS, 0, 2 * BUCKETS - 1)
        p2c = np.clip(-rel + BUCKETS, 0, 2 * BUCKETS - 1)
        self.register_buffer("c2p_index", torch.from_numpy(np.ascontiguousarray(np.broadcast_to(c2p, shape))))
        self.register_buffer("p2c_index", torch.from_numpy(np.ascontiguousarray(np.broadcast_to(p2c, shape))))

    def forward(self, input_ids):
        x = self.embedding_norm(self.word_embeddings(input_ids))
        rel = self.rel_norm(self.rel_embeddings).unsqueeze(0)
        for layer in self.layers:
            x = layer(x, rel, self.c2p_index, self.p2c_index)
        return x


def main():
    torch.manual_seed(5)
    model = Encoder().eval()
    ids = torch.arange(TOKENS, dtype=torch.int64).view(1, TOKENS) * 7 % VOCAB
    with torch.no_grad():
        torch.onnx.export(model, (ids,), sys.argv[1], input_names=["input_ids"], output_names=["hidden"],
                          opset_version=13)


if __name__ == "__main__":
    main()
