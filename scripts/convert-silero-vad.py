#!/usr/bin/env python3
"""Converts the Silero VAD v5 ONNX model into the ggml file whisper.cpp's VAD loads.

The ONNX file is read with Debian's python3-onnx. The 16 kHz weights sit in
Constant nodes inside an If branch (or, in some exports, in graph initializers
named "model.*"); the tensor set whose STFT basis has the 16 kHz shape
[258, 1, 256] is the one written.

Usage: convert-silero-vad.py INPUT.onnx OUTPUT.bin [--version 5.1.2]
Exit status 1 with a message on stderr for anything that is not this model;
no output file is left behind then.
"""

import argparse
import os
import struct
import sys
import tempfile

import numpy as np
import onnx
from onnx import numpy_helper


class ConversionError(Exception):
    pass


def collect_graph_sets(graph, sets):
    """Collects float tensors of a graph and, recursively, its subgraphs.

    Each graph contributes one dict {clean name: numpy array} to `sets`.
    """
    tensors = {}
    subgraphs = []
    for init in graph.initializer:
        tensors[init.name] = init
    for node in graph.node:
        for attr in node.attribute:
            if node.op_type == "Constant" and attr.type == onnx.AttributeProto.TENSOR and attr.t.name:
                tensors[attr.t.name] = attr.t
            elif attr.type == onnx.AttributeProto.GRAPH:
                subgraphs.append(attr.g)
            elif attr.type == onnx.AttributeProto.GRAPHS:
                subgraphs.extend(attr.graphs)
    cleaned = {}
    for name, proto in tensors.items():
        if proto.data_type not in (onnx.TensorProto.FLOAT, onnx.TensorProto.FLOAT16):
            continue
        try:
            values = numpy_helper.to_array(proto).astype(np.float32)
        except ValueError as e:
            raise ConversionError("tensor %s: %s" % (name, e))
        if name.startswith("model."):
            name = name[len("model."):]
        cleaned[name] = values
    sets.append(cleaned)
    for sub in subgraphs:
        collect_graph_sets(sub, sets)


def load_onnx_weight_sets(path):
    try:
        model = onnx.load(path)
    except OSError:
        raise
    except Exception as e:  # the protobuf decoder's own errors
        raise ConversionError("not an ONNX model (%s)" % (str(e) or type(e).__name__))
    if not model.HasField("graph"):
        raise ConversionError("not an ONNX model (no graph)")
    sets = []
    collect_graph_sets(model.graph, sets)
    return sets


# --- the v5 architecture -----------------------------------------------------

ENCODER = [(129, 128, 3), (128, 64, 3), (64, 64, 3), (64, 128, 3)]
HIDDEN = 128

# name -> (expected PyTorch shape, ggml dims written (ne order), f16?)
EXPECTED = {"stft.forward_basis_buffer": ([258, 1, 256], [256, 1, 258], True)}
for i, (cin, cout, k) in enumerate(ENCODER):
    EXPECTED["encoder.%d.reparam_conv.weight" % i] = ([cout, cin, k], [k, cin, cout], True)
    EXPECTED["encoder.%d.reparam_conv.bias" % i] = ([cout], [cout], False)
for part in ("weight_ih", "weight_hh"):
    EXPECTED["decoder.rnn." + part] = ([4 * HIDDEN, HIDDEN], [HIDDEN, 4 * HIDDEN], False)
for part in ("bias_ih", "bias_hh"):
    EXPECTED["decoder.rnn." + part] = ([4 * HIDDEN], [4 * HIDDEN], False)
EXPECTED["decoder.decoder.2.weight"] = ([1, HIDDEN, 1], [HIDDEN], True)
EXPECTED["decoder.decoder.2.bias"] = ([1], [], False)


def pick_16k_set(sets):
    for tensors in sets:
        basis = tensors.get("stft.forward_basis_buffer")
        if basis is not None and list(basis.shape) == [258, 1, 256]:
            return tensors
    raise ConversionError("no 16 kHz weight set: not a Silero VAD v5 model")


def check_architecture(tensors):
    for name, (shape, _, _) in EXPECTED.items():
        if name not in tensors:
            raise ConversionError("missing tensor %s: not a Silero VAD v5 model" % name)
        if list(tensors[name].shape) != shape:
            raise ConversionError("tensor %s has shape %s, expected %s" % (name, list(tensors[name].shape), shape))


def write_ggml(tensors, out, version):
    major, minor, patch = (int(p) for p in version.split("."))
    model_type = b"silero-16k"
    out.write(struct.pack("<I", 0x67676D6C))
    out.write(struct.pack("<i", len(model_type)) + model_type)
    out.write(struct.pack("<iii", major, minor, patch))
    out.write(struct.pack("<iii", 512, 64, len(ENCODER)))
    for cin, cout, k in ENCODER:
        out.write(struct.pack("<iii", cin, cout, k))
    out.write(struct.pack("<iiii", HIDDEN, HIDDEN, HIDDEN, 1))
    for name, (_, ne, half) in EXPECTED.items():
        values = tensors[name].reshape(-1)
        full = ("_model." + name).encode()
        out.write(struct.pack("<iii", len(ne), len(full), 1 if half else 0))
        for d in ne:
            out.write(struct.pack("<i", d))
        out.write(full)
        out.write(values.astype("<f2" if half else "<f4").tobytes())


def convert(src, dst, version="5.1.2"):
    tensors = pick_16k_set(load_onnx_weight_sets(src))
    check_architecture(tensors)
    folder = os.path.dirname(os.path.abspath(dst))
    fd, tmp = tempfile.mkstemp(prefix=".silero-", dir=folder)
    try:
        with os.fdopen(fd, "wb") as out:
            write_ggml(tensors, out, version)
        os.chmod(tmp, 0o644)  # mkstemp's 0600 would hide shipped data from other users
        os.replace(tmp, dst)
    except BaseException:
        os.unlink(tmp)
        raise


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input")
    parser.add_argument("output")
    parser.add_argument("--version", default="5.1.2")
    args = parser.parse_args()
    try:
        convert(args.input, args.output, args.version)
    except (ConversionError, OSError, ValueError, struct.error) as e:
        print("convert-silero-vad: %s: %s" % (args.input, e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
