#!/usr/bin/python3
"""A tiny GLiNER2 checkpoint written by PyTorch, and what PyTorch computes on it.

The heads are GLiNER2's span-architecture modules as its source builds them
(gliner2/layers.py and the span model of fastino-ai/GLiNER2): the markerV0
span layer, the count head, the count embedding (count_lstm: GRU and
projector; count_lstm_v2: GRU and the small transformer) and the classifier,
all nn.Linear / nn.Embedding / nn.TransformerEncoderLayer in eval mode. The
DeBERTa-v2 encoder under them is computed by deberta_reference.py beside this
file (written from the published DeBERTa-v2 code).

The checkpoint folder has the files and names of GLiNER2's save_pretrained:
config.json, encoder_config/config.json, model.safetensors (the model's state
dict, keys as PyTorch names them), tokenizer.json, tokenizer_config.json,
special_tokens_map.json and added_tokens.json.

usage: gliner2_checkpoint_reference.py OUT_DIR [--hidden D] [--counting-layer count_lstm|count_lstm_v2]
       [--half] [--count N] [--config-style flat|nested] [--seed S]
Writes OUT_DIR/checkpoint/ and OUT_DIR/reference.json:
  text, labels, input_ids (the entity prompt), word_rows, schema_rows,
  count_logits, count, span_scores [count][labels][words][8] (sigmoid, as
  GLiNER2's runtime computes them; invalid spans 0), threshold, entities
  ({label: [span texts]}: spans scoring at least the threshold, instance by
  instance, as the service collects them), classification ids and logits.
"""

import argparse
import json
import os
import struct
import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deberta_reference  # noqa: E402

MAX_WIDTH = 8
OPEN, CLOSE = 287, 1263
SPECIAL = ["[SEP_STRUCT]", "[SEP_TEXT]", "[P]", "[C]", "[E]", "[R]", "[L]", "[EXAMPLE]", "[OUTPUT]", "[DESCRIPTION]"]
FIRST_SPECIAL = 128001  # after DeBERTa-v3's 128000 pieces and [MASK]
ID = {token: FIRST_SPECIAL + i for i, token in enumerate(SPECIAL)}
VOCAB_ROWS = FIRST_SPECIAL + len(SPECIAL)

TEXT = "ada met bob in paris and rome"
LABELS = ["person", "city", "date"]
CLASS_TASK = "topic"
CLASS_LABELS = ["travel", "food", "sport"]


# ----- GLiNER2's modules -----

def create_mlp(input_dim, intermediate_dims, output_dim, dropout=0.1, activation="gelu"):
    activations = {"relu": nn.ReLU, "gelu": nn.GELU}
    layers = []
    in_dim = input_dim
    for dim in intermediate_dims:
        layers.append(nn.Linear(in_dim, dim))
        layers.append(activations[activation]())
        if dropout > 0:
            layers.append(nn.Dropout(dropout))
        in_dim = dim
    layers.append(nn.Linear(in_dim, output_dim))
    return nn.Sequential(*layers)


class GRU(nn.Module):
    """One-layer GRU with nn.GRU's parameter names and gate order (r, z, n)."""

    def __init__(self, size):
        super().__init__()
        self.weight_ih_l0 = nn.Parameter(torch.empty(3 * size, size))
        self.weight_hh_l0 = nn.Parameter(torch.empty(3 * size, size))
        self.bias_ih_l0 = nn.Parameter(torch.empty(3 * size))
        self.bias_hh_l0 = nn.Parameter(torch.empty(3 * size))
        for p in self.parameters():
            nn.init.uniform_(p, -size ** -0.5, size ** -0.5)

    def forward(self, x, h):
        outputs = []
        for t in range(x.shape[0]):
            i_r, i_z, i_n = F.linear(x[t], self.weight_ih_l0, self.bias_ih_l0).chunk(3, dim=-1)
            h_r, h_z, h_n = F.linear(h, self.weight_hh_l0, self.bias_hh_l0).chunk(3, dim=-1)
            r = torch.sigmoid(i_r + h_r)
            z = torch.sigmoid(i_z + h_z)
            n = torch.tanh(i_n + r * h_n)
            h = (1 - z) * n + z * h
            outputs.append(h)
        return torch.stack(outputs, dim=0)


class DownscaledTransformer(nn.Module):
    def __init__(self, input_size, hidden_size=128, num_heads=4, num_layers=2, dropout=0.1):
        super().__init__()
        self.in_projector = nn.Linear(input_size, hidden_size)
        layer = nn.TransformerEncoderLayer(d_model=hidden_size, nhead=num_heads, dim_feedforward=hidden_size * 2,
                                           dropout=dropout, batch_first=True)
        self.transformer = nn.TransformerEncoder(layer, num_layers=num_layers)
        self.out_projector = create_mlp(hidden_size + input_size, [input_size, input_size], input_size, dropout=0.0,
                                        activation="relu")

    def forward(self, x):  # (L, M, D): the L instances are the batch
        original = x
        x = self.transformer(self.in_projector(x))
        return self.out_projector(torch.cat([x, original], dim=-1))


class CountLSTM(nn.Module):
    def __init__(self, hidden, max_count=20):
        super().__init__()
        self.max_count = max_count
        self.pos_embedding = nn.Embedding(max_count, hidden)
        self.gru = GRU(hidden)
        self.projector = create_mlp(hidden * 2, [hidden * 4], hidden, dropout=0.0, activation="relu")

    def forward(self, pc_emb, count):
        m, d = pc_emb.shape
        count = min(count, self.max_count)
        pos = self.pos_embedding(torch.arange(count)).unsqueeze(1).expand(count, m, d)
        output = self.gru(pos, pc_emb)
        return self.projector(torch.cat([output, pc_emb.unsqueeze(0).expand_as(output)], dim=-1))


class CountLSTMv2(nn.Module):
    def __init__(self, hidden, max_count=20):
        super().__init__()
        self.max_count = max_count
        self.pos_embedding = nn.Embedding(max_count, hidden)
        self.gru = GRU(hidden)
        self.transformer = DownscaledTransformer(hidden, hidden_size=128, num_heads=4, num_layers=2, dropout=0.1)

    def forward(self, pc_emb, count):
        m, d = pc_emb.size()
        count = min(count, self.max_count)
        pos = self.pos_embedding(torch.arange(self.max_count)[:count]).unsqueeze(1).expand(-1, m, -1)
        output = self.gru(pos, pc_emb)
        return self.transformer(output + pc_emb.unsqueeze(0).expand_as(output))


def projection(hidden, dropout, out_dim=None):
    out_dim = hidden if out_dim is None else out_dim
    return nn.Sequential(nn.Linear(hidden, out_dim * 4), nn.ReLU(), nn.Dropout(dropout), nn.Linear(out_dim * 4, out_dim))


class SpanMarkerV0(nn.Module):
    def __init__(self, hidden, max_width, dropout=0.1):
        super().__init__()
        self.max_width = max_width
        self.project_start = projection(hidden, dropout)
        self.project_end = projection(hidden, dropout)
        self.out_project = projection(hidden * 2, dropout, hidden)

    def forward(self, h, span_idx):
        b, length, d = h.size()
        start = self.project_start(h)
        end = self.project_end(h)
        gather = lambda rep, idx: torch.gather(rep, 1, idx.unsqueeze(2).expand(-1, -1, d))
        cat = torch.cat([gather(start, span_idx[:, :, 0]), gather(end, span_idx[:, :, 1])], dim=-1).relu()
        return self.out_project(cat).view(b, length, self.max_width, d)


class SpanRepLayer(nn.Module):
    def __init__(self, hidden, max_width):
        super().__init__()
        self.span_rep_layer = SpanMarkerV0(hidden, max_width, dropout=0.1)

    def forward(self, x, *args):
        return self.span_rep_layer(x, *args)


class Heads(nn.Module):
    """The span model's modules under their attribute names (state-dict prefixes)."""

    def __init__(self, hidden, counting_layer):
        super().__init__()
        self.span_rep = SpanRepLayer(hidden, MAX_WIDTH)
        self.classifier = create_mlp(hidden, [hidden * 2], 1, dropout=0.0, activation="relu")
        self.count_pred = create_mlp(hidden, [hidden * 2], 20, dropout=0.0, activation="relu")
        self.count_embed = CountLSTM(hidden) if counting_layer == "count_lstm" else CountLSTMv2(hidden)

    def span_rep_of(self, words):  # GLiNER2's compute_span_rep
        length = words.shape[0]
        starts = torch.arange(length).unsqueeze(1).expand(-1, MAX_WIDTH)
        ends = starts + torch.arange(MAX_WIDTH).unsqueeze(0)
        invalid = ~(ends < length).reshape(-1)
        spans = torch.stack([starts.reshape(-1), ends.reshape(-1)], dim=-1).unsqueeze(0)
        spans = torch.where(invalid.unsqueeze(0).unsqueeze(-1), torch.zeros_like(spans), spans)
        return self.span_rep(words.unsqueeze(0), spans).squeeze(0), invalid.reshape(length, MAX_WIDTH)


# ----- the encoder: random DeBERTa-v2 weights, computed by the NumPy reference -----

def encoder_weights(hidden, heads, intermediate, layers, generator):
    normal = lambda *shape: torch.randn(*shape, generator=generator) * 0.3
    w = {"embeddings.word_embeddings.weight": normal(VOCAB_ROWS, hidden),
         "embeddings.LayerNorm.weight": 1 + normal(hidden) * 0.3, "embeddings.LayerNorm.bias": normal(hidden) * 0.3,
         "encoder.rel_embeddings.weight": normal(512, hidden),
         "encoder.LayerNorm.weight": 1 + normal(hidden) * 0.3, "encoder.LayerNorm.bias": normal(hidden) * 0.3}
    scale = hidden ** -0.5
    for i in range(layers):
        p = "encoder.layer.%d." % i
        for name in ("query_proj", "key_proj", "value_proj"):
            w[p + "attention.self.%s.weight" % name] = normal(hidden, hidden) * scale * 3
            w[p + "attention.self.%s.bias" % name] = normal(hidden) * 0.3
        w[p + "attention.output.dense.weight"] = normal(hidden, hidden) * scale * 3
        w[p + "attention.output.dense.bias"] = normal(hidden) * 0.3
        w[p + "attention.output.LayerNorm.weight"] = 1 + normal(hidden) * 0.3
        w[p + "attention.output.LayerNorm.bias"] = normal(hidden) * 0.3
        w[p + "intermediate.dense.weight"] = normal(intermediate, hidden) * scale * 3
        w[p + "intermediate.dense.bias"] = normal(intermediate) * 0.3
        w[p + "output.dense.weight"] = normal(hidden, intermediate) * intermediate ** -0.5 * 3
        w[p + "output.dense.bias"] = normal(hidden) * 0.3
        w[p + "output.LayerNorm.weight"] = 1 + normal(hidden) * 0.3
        w[p + "output.LayerNorm.bias"] = normal(hidden) * 0.3
    return w


# ----- tokenizer -----

def vocabulary(words):
    meta = "\u2581"
    pieces = [("[PAD]", 0.0), ("[CLS]", 0.0), ("[SEP]", 0.0), ("[UNK]", 0.0), (meta, -2.0)]
    pieces += [(c, -3.0) for c in "abcdefghijklmnopqrstuvwxyz0123456789.,;:!?'\"-@/_%+&"]
    for word in words:
        if (meta + word, -1.0) not in pieces:
            pieces.append((meta + word, -1.0))
    vocab = [None] * (CLOSE + 1)
    vocab[OPEN], vocab[CLOSE] = ("(", -3.0), (")", -3.0)
    free = (i for i in range(len(vocab) + len(pieces)) if i != OPEN and i != CLOSE)
    for piece in pieces:
        at = next(free)
        while at >= len(vocab):
            vocab.append(None)
        vocab[at] = piece
    vocab = [v if v is not None else ("[unused%d]" % i, -100.0) for i, v in enumerate(vocab)]
    return vocab


def tokenizer_json(vocab):
    added = [{"id": 128000, "content": "[MASK]", "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True}]
    added += [{"id": ID[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
               "normalized": False, "special": True} for t in SPECIAL]
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
            "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
            "post_processor": None, "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                                                "split": True},
            "model": {"type": "Unigram", "unk_id": 3, "vocab": [list(v) for v in vocab], "byte_fallback": False}}


# ----- files -----

def write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        t = tensors[name].detach().contiguous()
        code = {torch.float32: "F32", torch.float16: "F16"}[t.dtype]
        raw = t.numpy().tobytes()
        header[name] = {"dtype": code, "shape": list(t.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    header["__metadata__"] = {"format": "pt"}
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for raw in blobs:
            f.write(raw)


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(value, f, indent=2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--hidden", type=int, default=32)
    parser.add_argument("--counting-layer", default="count_lstm_v2")
    parser.add_argument("--half", action="store_true", help="store the weights in float16 (GLiNER2's quantize())")
    parser.add_argument("--count", type=int, default=2, help="the count the count head predicts")
    parser.add_argument("--config-style", default="flat")
    parser.add_argument("--seed", type=int, default=5)
    args = parser.parse_args()

    torch.manual_seed(args.seed)
    generator = torch.Generator().manual_seed(args.seed + 1)
    hidden, heads, intermediate, layers = args.hidden, max(1, args.hidden // 16), args.hidden * 2, 2
    model = Heads(hidden, args.counting_layer).eval()
    with torch.no_grad():
        # Weights that keep the values of every layer near 1 (PyTorch's own
        # initialisation shrinks them layer by layer, and every score would be
        # 0.5), except in the norms, which keep theirs.
        for name, p in model.named_parameters():
            if "norm" in name:
                continue
            if p.dim() == 2:
                nn.init.normal_(p, std=1.4 / p.shape[1] ** 0.5)
            else:
                nn.init.normal_(p, std=0.1)
        # Random heads predict any count; this one predicts the count asked for.
        model.count_pred[2].bias[args.count] += 50.0
    encoder = encoder_weights(hidden, heads, intermediate, layers, generator)
    state = {"encoder." + name: t for name, t in encoder.items()}
    state.update(model.state_dict())
    if args.half:
        state = {name: t.half() for name, t in state.items()}
        # The reference computes on the float16 values, in float32.
        model.load_state_dict({n: t.float() for n, t in state.items() if not n.startswith("encoder.")})
        encoder = {name[len("encoder."):]: t.float() for name, t in state.items() if name.startswith("encoder.")}

    checkpoint = os.path.join(args.out, "checkpoint")
    os.makedirs(checkpoint, exist_ok=True)
    config = {"counting_layer": args.counting_layer, "max_width": MAX_WIDTH, "model_name": "microsoft/deberta-v3-base",
              "model_type": "extractor", "token_pooling": "first", "transformers_version": "4.51.3"}
    if args.config_style == "nested":
        config = {"architecture": "span", "architecture_version": 1, "architectures": ["SpanExtractorModel"],
                  "attn_implementation": "sdpa", "config_version": 3, "counting_layer": args.counting_layer,
                  "max_len": None, "max_width": MAX_WIDTH, "model_name": "microsoft/deberta-v3-base",
                  "model_type": "extractor", "span_head": {"dropout": 0.1, "max_width": MAX_WIDTH, "span_mode": "markerV0"},
                  "token_pooling": "first", "transformers_version": "4.51.3"}
    write_json(os.path.join(checkpoint, "config.json"), config)
    encoder_config = {
        "_name_or_path": "microsoft/deberta-v3-base", "attention_probs_dropout_prob": 0.1, "hidden_act": "gelu",
        "hidden_dropout_prob": 0.1, "hidden_size": hidden, "initializer_range": 0.02, "intermediate_size": intermediate,
        "layer_norm_eps": 1e-7, "max_position_embeddings": 512, "max_relative_positions": -1, "model_type": "deberta-v2",
        "norm_rel_ebd": "layer_norm", "num_attention_heads": heads, "num_hidden_layers": layers, "pad_token_id": 0,
        "pooler_dropout": 0, "pooler_hidden_act": "gelu", "pooler_hidden_size": hidden, "pos_att_type": ["p2c", "c2p"],
        "position_biased_input": False, "position_buckets": 256, "relative_attention": True, "share_att_key": True,
        "transformers_version": "4.51.3", "type_vocab_size": 0, "vocab_size": VOCAB_ROWS}
    write_json(os.path.join(checkpoint, "encoder_config", "config.json"), encoder_config)

    words = TEXT.split() + ["."]
    vocab = vocabulary(words + LABELS + CLASS_LABELS + ["entities", CLASS_TASK])
    write_json(os.path.join(checkpoint, "tokenizer.json"), tokenizer_json(vocab))
    write_json(os.path.join(checkpoint, "added_tokens.json"), {t: ID[t] for t in SPECIAL} | {"[MASK]": 128000})
    write_json(os.path.join(checkpoint, "special_tokens_map.json"),
               {"additional_special_tokens": SPECIAL, "bos_token": "[CLS]", "cls_token": "[CLS]", "eos_token": "[SEP]",
                "mask_token": "[MASK]", "pad_token": "[PAD]", "sep_token": "[SEP]", "unk_token": "[UNK]"})
    write_json(os.path.join(checkpoint, "tokenizer_config.json"),
               {"tokenizer_class": "DebertaV2Tokenizer", "do_lower_case": False, "model_max_length": 1000000000000000019884624838656,
                "additional_special_tokens": SPECIAL})

    piece = {p: i for i, (p, _) in enumerate(vocab)}
    word_id = lambda w: piece["\u2581" + w]

    def prompt(task, labels, marker):
        ids = [OPEN, ID["[P]"], word_id(task), OPEN]
        for label in labels:
            ids += [ID[marker], word_id(label)]
        ids += [CLOSE, CLOSE]
        schema_rows = [i for i, t in enumerate(ids) if t in (ID["[P]"], ID["[E]"], ID["[C]"], ID["[R]"], ID["[L]"])]
        ids.append(ID["[SEP_TEXT]"])
        word_rows = list(range(len(ids), len(ids) + len(words)))
        ids += [word_id(w) for w in words]
        return ids, schema_rows, word_rows

    enc_cfg = {"hidden_size": hidden, "num_attention_heads": heads, "layer_norm_eps": 1e-7, "position_buckets": 256,
               "max_relative_positions": 512, "num_hidden_layers": layers}
    class Rows:  # the word embeddings' rows in float64 as they are read, not the whole vocabulary at once
        def __init__(self, table):
            self.table = table

        def __getitem__(self, ids):
            return self.table[ids].astype(np.float64)

    enc_w = {name: Rows(t.numpy()) if name == "embeddings.word_embeddings.weight" else t.double().numpy()
             for name, t in encoder.items()}

    def encode(ids):
        out = deberta_reference.encode(enc_w, enc_cfg, np.array(ids), np.ones(len(ids)))
        return torch.tensor(out, dtype=torch.float32)

    ids, schema_rows, word_rows = prompt("entities", LABELS, "[E]")
    states = encode(ids)
    schema = states[schema_rows]
    text_words = states[word_rows]

    def run():  # GLiNER2's runtime for entities
        with torch.no_grad():
            count_logits = model.count_pred(schema[0].unsqueeze(0))[0]
            count = int(count_logits.argmax().item())
            struct_proj = model.count_embed(schema[1:], count)
            span_rep, invalid = model.span_rep_of(text_words)
            logits = torch.einsum("lkd,bpd->bplk", span_rep, struct_proj)
            return count_logits, count, struct_proj, logits, invalid

    # Scaled so that the span logits spread over a few units around zero.
    logits, invalid = run()[3:]
    spread = float(logits[~invalid.expand_as(logits)].std())
    with torch.no_grad():
        last = model.span_rep.span_rep_layer.out_project[3]
        last.weight.mul_(3.0 / spread)
        last.bias.mul_(3.0 / spread)
    state.update({n: t.to(state[n].dtype) for n, t in model.state_dict().items()})
    if args.half:
        model.load_state_dict({n: t.float() for n, t in state.items() if not n.startswith("encoder.")})
    count_logits, count, struct_proj, logits, invalid = run()
    scores = torch.sigmoid(logits).masked_fill(invalid.unsqueeze(0).unsqueeze(0), 0.0)

    write_safetensors(os.path.join(checkpoint, "model.safetensors"), state)

    # A threshold no score lies near, so float rounding cannot move a span across it.
    flat = scores.flatten().numpy()
    best, threshold = -1.0, 0.5
    for candidate in np.arange(0.30, 0.96, 0.01):
        above = int((flat >= candidate).sum())
        margin = float(np.min(np.abs(flat - candidate)))
        if 1 <= above <= 12 and margin > best:
            best, threshold = margin, float(round(candidate, 2))
    normalized = TEXT + "."
    starts, at = [], 0
    for w in words:
        at = normalized.index(w, at)
        starts.append(at)
        at += len(w)
    entities = {label: [] for label in LABELS}
    for j in range(scores.shape[0]):
        for i, label in enumerate(LABELS):
            for s in range(len(words)):
                for k in range(MAX_WIDTH):
                    if s + k < len(words) and scores[j, i, s, k] >= threshold:
                        span = normalized[starts[s]:starts[s + k] + len(words[s + k])]
                        if span not in entities[label]:
                            entities[label].append(span)

    class_ids, class_schema, _ = prompt(CLASS_TASK, CLASS_LABELS, "[L]")
    with torch.no_grad():
        class_logits = model.classifier(encode(class_ids)[class_schema][1:]).squeeze(-1)

    write_json(os.path.join(args.out, "reference.json"), {
        "text": TEXT, "labels": LABELS, "input_ids": ids, "schema_rows": schema_rows, "word_rows": word_rows,
        "count_logits": count_logits.tolist(), "count": count, "struct_proj": struct_proj.flatten().tolist(),
        "span_scores": scores.tolist(), "threshold": threshold, "margin": best, "entities": entities,
        "class_task": CLASS_TASK, "class_labels": CLASS_LABELS, "class_ids": class_ids, "class_schema_rows": class_schema,
        "class_logits": class_logits.tolist()})


if __name__ == "__main__":
    main()
