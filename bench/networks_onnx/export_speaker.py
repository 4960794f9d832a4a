"""Exports WeSpeaker's ResNet34 (the PyTorch module of
tests/neural/wespeaker_checkpoint_reference.py at the published model's
shapes: 32 base channels, blocks 3-4-6-3, 80 bands, 256 values) with seeded
random weights as ONNX, for the speaker embedding benchmark's anchor. Input
"feats" [1, frames, 80] with any frame count; output "embedding" [1, 256].

Usage: /usr/bin/python3 bench/networks_onnx/export_speaker.py OUT.onnx
"""

import os
import sys

import torch

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "neural"))
import wespeaker_checkpoint_reference as wespeaker  # noqa: E402


class Embedding(torch.nn.Module):
    def __init__(self, resnet):
        super().__init__()
        self.resnet = resnet

    def forward(self, feats):
        return self.resnet(feats)[-1]


def main():
    torch.manual_seed(3)
    model = wespeaker.ResNet([3, 4, 6, 3], 32, 80, 256).eval()
    torch.onnx.export(Embedding(model), torch.randn(1, 300, 80), sys.argv[1], input_names=["feats"],
                      output_names=["embedding"], dynamic_axes={"feats": {1: "frames"}}, opset_version=13)


if __name__ == "__main__":
    main()
