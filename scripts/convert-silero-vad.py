#!/usr/bin/env python3
"""Converts the Silero VAD v5 ONNX model into the ggml file whisper.cpp's VAD loads.

Standard library only: the ONNX protobuf is read with a small wire-format
reader. The 16 kHz weights sit in Constant nodes inside an If branch (or, in
some exports, in graph initializers named "model.*"); the tensor set whose
STFT basis has the 16 kHz shape [258, 1, 256] is the one written.

Usage: convert-silero-vad.py INPUT.onnx OUTPUT.bin [--version 5.1.2]
Exit status 1 with a message on stderr for anything that is not this model;
no output file is left behind then.
"""

import argparse
import array
import os
import struct
import sys
import tempfile


class ConversionError(Exception):
    pass


# --- protobuf wire format ---------------------------------------------------

def read_varint(buf, pos):
    result = 0
    shift = 0
    while True:
        if pos >= len(buf):
            raise ConversionError("truncated protobuf (varint)")
        b = buf[pos]
        pos += 1
        result |= (b & 0x7F) << shift
        if not b & 0x80:
            return result, pos
        shift += 7
        if shift > 63:
            raise ConversionError("malformed protobuf (varint too long)")


def fields(buf):
    """Yields (field number, wire type, value) of one message."""
    pos = 0
    end = len(buf)
    while pos < end:
        key, pos = read_varint(buf, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = read_varint(buf, pos)
        elif wire == 1:
            if pos + 8 > end:
                raise ConversionError("truncated protobuf (fixed64)")
            value = buf[pos:pos + 8]
            pos += 8
        elif wire == 2:
            length, pos = read_varint(buf, pos)
            if pos + length > end:
                raise ConversionError("truncated protobuf (length-delimited field)")
            value = buf[pos:pos + length]
            pos += length
        elif wire == 5:
            if pos + 4 > end:
                raise ConversionError("truncated protobuf (fixed32)")
            value = buf[pos:pos + 4]
            pos += 4
        else:
            raise ConversionError("malformed protobuf (wire type %d)" % wire)
        yield number, wire, value


def packed_varints(value, wire):
    if wire == 0:
        return [value]
    out = []
    pos = 0
    while pos < len(value):
        v, pos = read_varint(value, pos)
        out.append(v)
    return out


# --- ONNX messages ------------------------------------------------------------

FLOAT, FLOAT16 = 1, 10


def parse_tensor(buf):
    """TensorProto -> (name, dims, list of floats) or None for other types."""
    name = ""
    dims = []
    data_type = 0
    raw = None
    float_data = []
    for number, wire, value in fields(buf):
        if number == 1:
            dims.extend(packed_varints(value, wire))
        elif number == 2:
            data_type = value
        elif number == 4:
            if wire == 2:
                float_data.extend(array.array("f", bytes(value)))
            else:
                float_data.append(struct.unpack("<f", value)[0])
        elif number == 8:
            name = bytes(value).decode("utf-8", "replace")
        elif number == 9:
            raw = bytes(value)
    count = 1
    for d in dims:
        count *= d
    if data_type == FLOAT:
        if raw is not None:
            if len(raw) != 4 * count:
                raise ConversionError("tensor %s: %d bytes for %d floats" % (name, len(raw), count))
            values = array.array("f")
            values.frombytes(raw)
            if sys.byteorder != "little":
                values.byteswap()
            return name, dims, values
        if len(float_data) != count:
            raise ConversionError("tensor %s: %d values for %d floats" % (name, len(float_data), count))
        return name, dims, array.array("f", float_data)
    if data_type == FLOAT16 and raw is not None:
        if len(raw) != 2 * count:
            raise ConversionError("tensor %s: %d bytes for %d halves" % (name, len(raw), count))
        return name, dims, array.array("f", (struct.unpack_from("<e", raw, 2 * i)[0] for i in range(count)))
    return None


def collect_graph_sets(graph_buf, sets):
    """Collects float tensors of a GraphProto and, recursively, its subgraphs.

    Each graph contributes one dict {clean name: (dims, values)} to `sets`.
    """
    tensors = {}
    subgraphs = []
    for number, _, value in fields(graph_buf):
        if number == 5:  # initializer
            t = parse_tensor(value)
            if t:
                tensors[t[0]] = (t[1], t[2])
        elif number == 1:  # node
            op_type = ""
            attrs = []
            for n_number, _, n_value in fields(value):
                if n_number == 4:
                    op_type = bytes(n_value).decode("utf-8", "replace")
                elif n_number == 5:
                    attrs.append(n_value)
            for attr in attrs:
                for a_number, _, a_value in fields(attr):
                    if a_number == 5 and op_type == "Constant":
                        t = parse_tensor(a_value)
                        if t and t[0]:
                            tensors[t[0]] = (t[1], t[2])
                    elif a_number == 6:
                        subgraphs.append(a_value)
                    elif a_number == 11:
                        subgraphs.append(a_value)
    cleaned = {}
    for name, tensor in tensors.items():
        if name.startswith("model."):
            name = name[len("model."):]
        cleaned[name] = tensor
    sets.append(cleaned)
    for sub in subgraphs:
        collect_graph_sets(sub, sets)


def load_onnx_weight_sets(data):
    graph = None
    for number, _, value in fields(memoryview(data)):
        if number == 7:
            graph = value
    if graph is None:
        raise ConversionError("not an ONNX model (no graph)")
    sets = []
    collect_graph_sets(graph, sets)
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
        if basis and list(basis[0]) == [258, 1, 256]:
            return tensors
    raise ConversionError("no 16 kHz weight set: not a Silero VAD v5 model")


def check_architecture(tensors):
    for name, (shape, _, _) in EXPECTED.items():
        if name not in tensors:
            raise ConversionError("missing tensor %s: not a Silero VAD v5 model" % name)
        if list(tensors[name][0]) != shape:
            raise ConversionError("tensor %s has shape %s, expected %s" % (name, list(tensors[name][0]), shape))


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
        values = tensors[name][1]
        full = ("_model." + name).encode()
        out.write(struct.pack("<iii", len(ne), len(full), 1 if half else 0))
        for d in ne:
            out.write(struct.pack("<i", d))
        out.write(full)
        if half:
            out.write(b"".join(struct.pack("<e", v) for v in values))
        else:
            data = array.array("f", values)
            if sys.byteorder != "little":
                data.byteswap()
            out.write(data.tobytes())


def convert(src, dst, version="5.1.2"):
    with open(src, "rb") as f:
        data = f.read()
    tensors = pick_16k_set(load_onnx_weight_sets(data))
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
