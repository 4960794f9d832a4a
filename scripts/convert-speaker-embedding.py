#!/usr/bin/env python3
"""Converts a WeSpeaker ResNet speaker-encoder checkpoint (PyTorch) into the
package Voxlet's speaker embedding loads: SpeakerEmbedding.mlpackage/model.safetensors
(layout: src/neural/README.md). Voxlet does this itself for the model it
downloads (src/models/wespeaker_checkpoint_converter.h); this script is a tool
for other checkpoints, and it keeps F16 as an option.

The checkpoint is a state dict as WeSpeaker saves it (avg_model.pt, or a dict
holding it under "model" or "state_dict"); prefixes "module." and "resnet."
are dropped, and so are the training-only tensors (the margin head
"projection.*" and "num_batches_tracked"). Block counts, base channels and
the embedding size are read from the tensor shapes; batch-norm statistics stay
as they are (the runtime folds them at load).

Only the single-embedding-layer form (two_emb_layer: false, statistics pooling
"TSTP") over 80-band features is supported: that is the published ResNet34.

Usage: convert-speaker-embedding.py CHECKPOINT OUTPUT_FOLDER [--dtype f32|f16]
Writes OUTPUT_FOLDER/SpeakerEmbedding.mlpackage/model.safetensors and prints
its size and SHA-256. Needs torch (and numpy); run by a user who has the
checkpoint, never at set-up. Exit status 1 with a message for anything else.
"""

import argparse
import hashlib
import json
import os
import re
import struct
import sys
import tempfile

import numpy as np


class ConversionError(Exception):
    pass


def load_state_dict(path):
    import torch  # only the conversion needs it

    checkpoint = torch.load(path, map_location="cpu", weights_only=True)
    for key in ("model", "state_dict"):
        if isinstance(checkpoint, dict) and isinstance(checkpoint.get(key), dict):
            checkpoint = checkpoint[key]
    if not isinstance(checkpoint, dict):
        raise ConversionError("the checkpoint holds no state dict")
    return clean_state_dict({name: value.detach().float().numpy()
                             for name, value in checkpoint.items() if hasattr(value, "detach")})


def clean_state_dict(arrays):
    """The encoder's tensors under their published names, without training-only ones."""
    tensors = {}
    for name, value in arrays.items():
        for prefix in ("module.", "resnet."):
            if name.startswith(prefix):
                name = name[len(prefix):]
        if name.endswith("num_batches_tracked") or name.startswith("projection."):
            continue
        tensors[name] = np.asarray(value, dtype=np.float32)
    return tensors


def describe(tensors):
    if "conv1.weight" not in tensors:
        raise ConversionError('no "conv1.weight": not a ResNet speaker encoder')
    if any(name.startswith(("seg_2.", "seg_bn_1.")) for name in tensors):
        raise ConversionError("the checkpoint has a second embedding layer (two_emb_layer), which is not supported")
    channels = tensors["conv1.weight"].shape[0]
    blocks = []
    layer = 1
    while True:
        indices = {int(m.group(1)) for name in tensors for m in [re.match(r"layer%d\.(\d+)\." % layer, name)] if m}
        if not indices:
            break
        blocks.append(max(indices) + 1)
        layer += 1
    if not blocks:
        raise ConversionError("no residual layers (layer1.*) in the checkpoint")
    if "seg_1.weight" not in tensors:
        raise ConversionError('no "seg_1.weight": the embedding layer is missing')
    embed_dim, pooled = tensors["seg_1.weight"].shape
    final_channels = channels << (len(blocks) - 1)
    bands = pooled // (2 * final_channels)
    feat_dim = bands << (len(blocks) - 1)
    if 2 * final_channels * bands != pooled or feat_dim != 80:
        raise ConversionError(
            "seg_1 takes %d statistics, which fits no 80-band input with %d final channels" % (pooled, final_channels))
    return {
        "format": "voxlet.speaker-encoder",
        "architecture": "ResNet",
        "num_blocks": ",".join(str(b) for b in blocks),
        "m_channels": str(channels),
        "feat_dim": str(feat_dim),
        "embed_dim": str(embed_dim),
        "pooling_func": "TSTP",
        "two_emb_layer": "false",
        "bn_eps": "1e-05",
        # WeSpeaker trained it on Kaldi filterbanks with mean normalisation.
        "frontend": "kaldi-fbank-cmn",
    }


def write_safetensors(path, tensors, metadata, dtype):
    header = {"__metadata__": metadata}
    blobs = []
    offset = 0
    for name in sorted(tensors):
        data = np.ascontiguousarray(tensors[name].astype(dtype)).tobytes()
        header[name] = {
            "dtype": "F16" if dtype == np.float16 else "F32",
            "shape": list(tensors[name].shape),
            "data_offsets": [offset, offset + len(data)],
        }
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    folder = os.path.dirname(path)
    with tempfile.NamedTemporaryFile(dir=folder, delete=False) as out:
        try:
            out.write(struct.pack("<Q", len(text)))
            out.write(text)
            for blob in blobs:
                out.write(blob)
            out.flush()
            os.fsync(out.fileno())
        except BaseException:
            os.unlink(out.name)
            raise
    os.replace(out.name, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("checkpoint")
    parser.add_argument("output")
    parser.add_argument("--dtype", choices=("f32", "f16"), default="f32")
    args = parser.parse_args()
    try:
        tensors = load_state_dict(args.checkpoint)
        metadata = describe(tensors)
        package = os.path.join(args.output, "SpeakerEmbedding.mlpackage")
        os.makedirs(package, exist_ok=True)
        target = os.path.join(package, "model.safetensors")
        write_safetensors(target, tensors, metadata, np.float16 if args.dtype == "f16" else np.float32)
    except (ConversionError, OSError) as error:
        print("convert-speaker-embedding: %s" % error, file=sys.stderr)
        return 1
    digest = hashlib.sha256()
    with open(target, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    print("%s: %d bytes, sha256 %s (blocks %s, %s channels, %s values)" % (
        target, os.path.getsize(target), digest.hexdigest(), metadata["num_blocks"], metadata["m_channels"],
        metadata["embed_dim"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
