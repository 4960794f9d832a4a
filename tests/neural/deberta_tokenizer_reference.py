#!/usr/bin/python3
"""A DeBERTa-v3 style SentencePiece Unigram tokenizer, and what SentencePiece
and GLiNER2's processor make of texts with it.

SentencePiece (Debian's python3-sentencepiece) trains a small Unigram model
on a generated, mixed-case text, with DeBERTa-v3's special pieces ([PAD] 0,
[CLS] 1, [SEP] 2, [UNK] 3) and SentencePiece's default nmt_nfkc
normalisation. The model is written as tokenizer.json the way Hugging Face's
DebertaV2Converter writes DeBERTa-v3's: normalizer Strip, Precompiled (the
model's own character map), Replace of runs of spaces; pre-tokenizer
Metaspace; the Unigram pieces with their scores in SentencePiece's order, so
the ids are SentencePiece's. [MASK] and GLiNER2's special tokens are added
tokens with the published ids; the pieces "▁(" and "▁)" are moved to the ids
DeBERTa-v3 gives them (287 and 1263, filler pieces in between).

GLiNER2's processor (gliner2/processor.py of fastino-ai/GLiNER2): the text is
split into words by WhitespaceTokenSplitter's pattern, case-insensitively,
and each word is lower-cased; the schema tokens (labels as given) and each
word are tokenized on their own; a word is represented by its first piece.

usage: deberta_tokenizer_reference.py OUT_DIR
Writes OUT_DIR/tokenizer.json and OUT_DIR/reference.json:
  texts: [{"text", "ids"}]  SentencePiece's encoding of each text, no BOS/EOS
         (of some texts once white space at their ends is stripped, as the
         Strip normalizer does before SentencePiece's map)
  prompt: {"text", "labels", "words", "word_pieces", "input_ids", "schema_len", "word_rows"}
"""

import base64
import io
import json
import os
import random
import re
import sys

import sentencepiece as spm
from sentencepiece import sentencepiece_model_pb2

# Unicode's White_Space (PropList.txt), what Hugging Face's Strip normalizer
# removes (Rust's char::is_whitespace).
WHITE_SPACE = "\t\n\v\f\r \u0085\u00a0\u1680" + "".join(chr(c) for c in range(0x2000, 0x200b)) + \
    "\u2028\u2029\u202f\u205f\u3000"

OPEN, CLOSE = 287, 1263
SPECIAL = ["[SEP_STRUCT]", "[SEP_TEXT]", "[P]", "[C]", "[E]", "[R]", "[L]", "[EXAMPLE]", "[OUTPUT]", "[DESCRIPTION]"]
ID = {token: 128001 + i for i, token in enumerate(SPECIAL)}
ID["[MASK]"] = 128000

# GLiNER2's WhitespaceTokenSplitter.
WORD = re.compile(r"""(?:https?://[^\s]+|www\.[^\s]+)
        |[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,}
        |@[a-z0-9_]+
        |\w+(?:[-_]\w+)*
        |\S""", re.VERBOSE | re.IGNORECASE)

NAMES = ["Ada", "Lovelace", "Charles", "Babbage", "Marie", "Curie", "Pierre", "Alan", "Turing", "Grace", "Hopper",
         "Katherine", "Johnson", "Emmy", "Noether", "Niels", "Bohr"]
PLACES = ["London", "Paris", "Warsaw", "Copenhagen", "Manchester", "Arlington", "Princeton", "Cambridge", "Geneva"]
# Words built of parts, so that the model learns pieces inside words.
PREFIXES = ["", "un", "re", "in", "over", "under", "pre", "inter", "dis"]
STEMS = ["count", "form", "state", "nation", "act", "port", "view", "play", "work", "light", "line", "rest", "stand"]
SUFFIXES = ["", "s", "ed", "ing", "er", "al", "ation", "able", "ly", "ness", "ers", "ings"]
WORDS = ["the", "a", "met", "moved", "to", "in", "and", "with", "wrote", "about", "studied", "worked", "at", "from",
         "engine", "radium", "machine", "computer", "university", "letters", "visited", "lived", "for", "years",
         "mathematics", "physics", "programming", "compiler", "invariants", "laboratory", "analytical", "notes"]


def corpus(rng):
    lines = []
    for _ in range(3000):
        words = []
        for _ in range(rng.randint(4, 12)):
            kind = rng.random()
            if kind < 0.25:
                words.append(rng.choice(NAMES))
            elif kind < 0.4:
                words.append(rng.choice(PLACES))
            elif kind < 0.45:
                words.append(str(rng.randint(1800, 1999)))
            elif kind < 0.5:
                words.append("(" if rng.random() < 0.5 else ")")
            else:
                words.append(rng.choice(WORDS))
        line = " ".join(words) + rng.choice([".", ",", ";", "!", "?"])
        lines.append(line[0].upper() + line[1:])
    for _ in range(2000):
        words = [rng.choice(PREFIXES) + rng.choice(STEMS) + rng.choice(SUFFIXES) for _ in range(rng.randint(4, 10))]
        lines.append(" ".join(w.capitalize() if rng.random() < 0.2 else w for w in words) + ".")
    return lines


def train(rng):
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(corpus(rng)), model_writer=model, model_type="unigram", vocab_size=450,
        character_coverage=1.0, pad_id=0, bos_id=1, eos_id=2, unk_id=3, pad_piece="[PAD]", bos_piece="[CLS]",
        eos_piece="[SEP]", unk_piece="[UNK]", num_threads=1, minloglevel=2)
    return model.getvalue()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    model = train(random.Random(1))
    sp = spm.SentencePieceProcessor(model_proto=model)
    proto = sentencepiece_model_pb2.ModelProto()
    proto.ParseFromString(model)

    # SentencePiece's ids, with "▁(" and "▁)" swapped to DeBERTa-v3's ids.
    vocab = [[p.piece, p.score] for p in proto.pieces]
    while len(vocab) <= CLOSE:
        vocab.append(["[unused%d]" % len(vocab), -100.0])
    moved = {}
    for piece, target in (("\u2581(", OPEN), ("\u2581)", CLOSE)):
        at = sp.piece_to_id(piece)
        assert sp.id_to_piece(at) == piece, piece + " is not a piece of the trained model"
        vocab[at], vocab[target] = vocab[target], vocab[at]
        moved[at], moved[target] = target, at
    our_id = lambda i: moved.get(i, i)

    added = [{"id": ID[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
              "special": True} for t in ["[MASK]"] + SPECIAL]
    added += [{"id": i, "content": p, "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
               "special": True} for i, p in enumerate(["[PAD]", "[CLS]", "[SEP]", "[UNK]"])]
    charsmap = base64.b64encode(proto.normalizer_spec.precompiled_charsmap).decode()
    metaspace = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True}
    tokenizer = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": sorted(added, key=lambda t: t["id"]),
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Strip", "strip_left": True, "strip_right": True},
            {"type": "Precompiled", "precompiled_charsmap": charsmap},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [metaspace]},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
                           "pair": [], "special_tokens": {}},
        "decoder": metaspace,
        "model": {"type": "Unigram", "unk_id": 3, "vocab": vocab, "byte_fallback": False},
    }
    with open(os.path.join(out, "tokenizer.json"), "w") as f:
        json.dump(tokenizer, f, ensure_ascii=False)

    encode = lambda text: [our_id(i) for i in sp.encode(text)]

    # Words whose best-scoring split is not the one that takes the longest
    # piece first: they tell Viterbi from a greedy split.
    pieces = {vocab[i][0] for i in range(len(vocab))}

    def longest_first(word):
        word, out = "\u2581" + word, []
        while word:
            n = next((n for n in range(len(word), 0, -1) if word[:n] in pieces), 1)
            out.append(word[:n])
            word = word[n:]
        return out

    built = sorted({p + s + x for p in PREFIXES for s in STEMS for x in SUFFIXES})
    not_greedy = [w for w in built if sp.encode(w, out_type=str) != longest_first(w)][:6]
    assert not_greedy, "no word tells the best split from the greedy one"
    texts = [
        "Ada Lovelace met Charles Babbage in London",
        "ada lovelace met charles babbage in london",
        "ADA LOVELACE",
        "Mathematics", "mathematics", "MATHEMATICS", "Invariants", "invariantly", "Copenhagener",
        "Programming the Analytical Engine (1843)",
        "Marie  Curie   moved\tto Paris",
        "  Geneva  ",
        "Warsaw, 1891; Paris!",
        "Ωmega and 日本 are unknown",
        "xyzzy qqq",
        "\ufb01ne \uff30\uff41\uff52\uff49\uff53 cafe\u0301 \u2460",
        "Radium\u00a0Institute",
        "Paris\u00a0", "\u00a0Paris", "\u2003Geneva\u2003", "\u3000London\u3000", "\u00a0\u2003 Ada \u3000",
        "e-mail ada@example.org or @ada_l",
        "Reformations overstated INTERNATIONAL",
        " ".join(not_greedy),
        "",
    ]
    # White space SentencePiece keeps at the ends (NEL becomes [UNK]) but the
    # Strip normalizer of tokenizer.json removes before anything else.
    stripped_first = ["\u0085Warsaw\u0085", "\u00a0\u0085 Ada\u2028\u0085"]
    text = "Marie Curie studied PHYSICS in Paris, then worked with Pierre at the Radium laboratory in Warsaw."
    labels = ["Person", "city", "Mathematics"]
    words = [m.group().lower() for m in WORD.finditer(text)]
    word_pieces = [encode(w) for w in words]
    schema = ["(", "[P]", "entities", "("]
    for label in labels:
        schema += ["[E]", label]
    schema += [")", ")"]
    ids = []
    for token in schema:
        ids += [ID[token]] if token in ID else encode(token)
    schema_len = len(ids)
    ids.append(ID["[SEP_TEXT]"])
    word_rows = []
    for pieces in word_pieces:
        word_rows.append(len(ids))
        ids += pieces
    with open(os.path.join(out, "reference.json"), "w") as f:
        json.dump({"texts": [{"text": t, "ids": encode(t)} for t in texts] +
                            [{"text": t, "ids": encode(t.strip(WHITE_SPACE))} for t in stripped_first],
                   "prompt": {"text": text, "labels": labels, "words": words, "word_pieces": word_pieces,
                              "input_ids": ids, "schema_len": schema_len, "word_rows": word_rows}},
                  f, ensure_ascii=False)


if __name__ == "__main__":
    main()
