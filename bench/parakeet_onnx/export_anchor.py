"""Exports the PyTorch Parakeet TDT of tests/reference/parakeet_tdt.py, at the
0.6B model's shapes with seeded random weights, as the three ONNX files the
anchor runs (encoder, decoder = prediction network, joiner), plus the mel
features of the benchmark's test tones.

Like the generated ggml model of bench/transcription_bench, its joint output
is biased so every frame decodes to the blank with a one-frame duration: both
sides take one joint step per encoder frame.

Usage: /usr/bin/python3 bench/parakeet_onnx/export_anchor.py OUT_FOLDER
"""

import math
import os
import struct
import sys

import torch

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "reference"))
import parakeet_tdt  # noqa: E402

CFG = {
    "preprocessor": {"features": 128, "n_fft": 512, "window_size": 0.025, "window_stride": 0.01, "dither": 0.0,
                     "pad_to": 0},
    "encoder": {"feat_in": 128, "d_model": 1024, "n_heads": 8, "n_layers": 24, "subsampling": "dw_striding",
                "subsampling_factor": 8, "subsampling_conv_channels": 256, "ff_expansion_factor": 4,
                "conv_kernel_size": 9, "self_attention_model": "rel_pos", "xscaling": False, "use_bias": False,
                "pos_emb_max_len": 5000},
    "decoder": {"vocab_size": 8192, "prednet": {"pred_hidden": 640, "pred_rnn_layers": 2}},
    "joint": {"num_extra_outputs": 5, "jointnet": {"joint_hidden": 640, "activation": "relu"}},
    "model_defaults": {"tdt_durations": [0, 1, 2, 3, 4]},
    "decoding": {"greedy": {"max_symbols": 10}},
}


def test_tone(seconds, seed=1):
    """The samples of tests/support's makeTestTone."""
    n = int(seconds * 16000.0)
    state = (seed * 2654435761 + 1) & 0xFFFFFFFF
    out = []
    for i in range(n):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        noise = ((state >> 8) / 16777216.0 - 0.5) * 0.05
        out.append(0.3 * math.sin(2.0 * math.pi * 440.0 * i / 16000.0) + noise)
    return torch.tensor(out, dtype=torch.float32)


class Encoder(torch.nn.Module):
    def __init__(self, model):
        super().__init__()
        self.encoder = model.encoder

    def forward(self, feats, length):
        out, _ = self.encoder(feats, length)
        return out


class Decoder(torch.nn.Module):
    def __init__(self, model):
        super().__init__()
        self.embed = model.decoder.prediction["embed"]
        self.lstm = model.decoder.prediction["dec_rnn"].lstm

    def forward(self, token, h, c):
        g, (h2, c2) = self.lstm(self.embed(token).transpose(0, 1), (h, c))
        return g.transpose(0, 1), h2, c2


class Joiner(torch.nn.Module):
    def __init__(self, model):
        super().__init__()
        self.joint = model.joint

    def forward(self, f, g):
        return self.joint.joint(f, g)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    torch.manual_seed(11)
    model = parakeet_tdt.build_model(CFG)
    with torch.no_grad():
        for p in model.parameters():
            p.uniform_(-0.05, 0.05)
        bias = model.joint.joint_net[-1].bias
        bias[8192] += 100.0      # the blank
        bias[8192 + 1 + 1] += 100.0  # duration 1
    for seconds in (3, 10):
        feats, length = parakeet_tdt.features(model, test_tone(seconds))
        with open(os.path.join(out, "feats-%d.bin" % seconds), "wb") as f:
            f.write(struct.pack("<ii", feats.shape[0], feats.shape[1]))
            f.write(feats.contiguous().numpy().tobytes())
    feats, length = parakeet_tdt.features(model, test_tone(10))
    torch.onnx.export(Encoder(model), (feats.unsqueeze(0), torch.tensor([length])), os.path.join(out, "encoder.onnx"),
                      input_names=["feats", "length"], output_names=["enc"],
                      dynamic_axes={"feats": {2: "T"}, "enc": {2: "T8"}}, opset_version=14)
    torch.onnx.export(Decoder(model), (torch.tensor([[8192]]), torch.zeros(2, 1, 640), torch.zeros(2, 1, 640)),
                      os.path.join(out, "decoder.onnx"), input_names=["token", "h", "c"],
                      output_names=["g", "h_out", "c_out"], opset_version=14)
    torch.onnx.export(Joiner(model), (torch.zeros(1024), torch.zeros(640)), os.path.join(out, "joiner.onnx"),
                      input_names=["f", "g"], output_names=["logits"], opset_version=14)


if __name__ == "__main__":
    main()
