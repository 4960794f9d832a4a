#!/usr/bin/env python3
"""A tiny WeSpeaker speaker model, saved as WeSpeaker publishes its trained
models, and the embedding PyTorch computes for a WAV.

The network is WeSpeaker's ResNet (wespeaker/models/resnet.py: BasicBlock
residual layers, TSTP statistics pooling from pooling_layers.py, one
embedding layer seg_1 with two_emb_layer False), written here from that
module code with the ResNet34 block counts [3, 4, 6, 3] but few channels. Its
weights and batch-norm statistics are random (fixed seed). A margin head
"projection.weight" is attached as WeSpeaker's training does, and the state
dict goes through the step that makes avg_model.pt (every entry
torch.true_divide'd, which turns the batch counters into floats) before
torch.save. config.yaml carries the training configuration's keys as the
published model's does.

The reference embedding follows WeSpeaker's inference (cli/speaker.py,
bin/infer_onnx.py): samples at 16-bit scale, kaldi.fbank with 80 bands,
25/10 ms, dither 0, Hamming window, use_energy False; each band's mean over
the utterance subtracted; the network's last output.

Usage: wespeaker_checkpoint_reference.py WAV OUT_FOLDER [CHANNELS]
Writes OUT_FOLDER/{avg_model.pt, config.yaml, samples.f32, embedding.f32}.
"""

import collections
import os
import sys
import wave

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F
import torchaudio.compliance.kaldi as kaldi


class BasicBlock(nn.Module):
    def __init__(self, in_planes, planes, stride):
        super().__init__()
        self.conv1 = nn.Conv2d(in_planes, planes, kernel_size=3, stride=stride, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(planes)
        self.conv2 = nn.Conv2d(planes, planes, kernel_size=3, stride=1, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(planes)
        self.shortcut = nn.Sequential()
        if stride != 1 or in_planes != planes:
            self.shortcut = nn.Sequential(nn.Conv2d(in_planes, planes, kernel_size=1, stride=stride, bias=False),
                                          nn.BatchNorm2d(planes))

    def forward(self, x):
        out = F.relu(self.bn1(self.conv1(x)))
        out = self.bn2(self.conv2(out))
        out = out + self.shortcut(x)
        return F.relu(out)


class TSTP(nn.Module):
    def forward(self, x):
        mean = x.mean(dim=-1).flatten(start_dim=1)
        std = torch.sqrt(torch.var(x, dim=-1) + 1e-7).flatten(start_dim=1)
        return torch.cat((mean, std), 1)


class ResNet(nn.Module):
    def __init__(self, num_blocks, m_channels, feat_dim, embed_dim):
        super().__init__()
        self.in_planes = m_channels
        self.conv1 = nn.Conv2d(1, m_channels, kernel_size=3, stride=1, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(m_channels)
        self.layer1 = self._make_layer(m_channels, num_blocks[0], 1)
        self.layer2 = self._make_layer(m_channels * 2, num_blocks[1], 2)
        self.layer3 = self._make_layer(m_channels * 4, num_blocks[2], 2)
        self.layer4 = self._make_layer(m_channels * 8, num_blocks[3], 2)
        self.pool = TSTP()
        self.seg_1 = nn.Linear(int(feat_dim / 8) * m_channels * 8 * 2, embed_dim)
        self.seg_bn_1 = nn.Identity()
        self.seg_2 = nn.Identity()

    def _make_layer(self, planes, count, stride):
        layers = []
        for s in [stride] + [1] * (count - 1):
            layers.append(BasicBlock(self.in_planes, planes, s))
            self.in_planes = planes
        return nn.Sequential(*layers)

    def forward(self, x):
        x = x.permute(0, 2, 1).unsqueeze(1)  # (B, T, F) -> (B, 1, F, T)
        out = F.relu(self.bn1(self.conv1(x)))
        out = self.layer4(self.layer3(self.layer2(self.layer1(out))))
        return torch.tensor(0.0), self.seg_1(self.pool(out))


CONFIG = """exp_dir: exp/ResNet34-TSTP-emb256-fbank80-num_frms200-aug0.6-spTrue-saFalse-ArcMargin-SGD-epoch150
gpus: "[0,1]"
num_avg: 10
enable_amp: false
seed: 42
num_epochs: 150
dataset_args:
  shuffle: true
  filter: true
  filter_args:
    min_num_frames: 100
    max_num_frames: 800
  resample_rate: 16000
  speed_perturb: true
  num_frms: 200
  aug_prob: 0.6
  fbank_args:
    num_mel_bins: 80
    frame_shift: 10
    frame_length: 25
    dither: 1.0
  spec_aug: false
model: ResNet34
model_init: null
model_args:
  feat_dim: 80
  embed_dim: 256
  pooling_func: TSTP
  two_emb_layer: false
projection_args:
  project_type: arc_margin
  scale: 32.0
  easy_margin: false
  embed_dim: 256
  num_class: 17982
loss: CrossEntropyLoss
"""


def main():
    wav_path, out = sys.argv[1], sys.argv[2]
    channels = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    torch.manual_seed(7)
    model = ResNet([3, 4, 6, 3], channels, 80, 256)
    with torch.no_grad():
        for module in model.modules():
            if isinstance(module, nn.BatchNorm2d):
                module.weight.uniform_(0.5, 1.5)
                module.bias.uniform_(-0.2, 0.2)
                module.running_mean.uniform_(-0.3, 0.3)
                module.running_var.uniform_(0.5, 2.0)
                module.num_batches_tracked.fill_(1234)
        # A small bias, so the embedding is the input's, not mostly the bias.
        model.seg_1.bias.uniform_(-0.01, 0.01)
    model.add_module("projection", nn.Module())
    model.projection.weight = nn.Parameter(torch.randn(12, 256))
    model.eval()

    states = model.state_dict()
    average = collections.OrderedDict((k, torch.true_divide(v, 1)) for k, v in states.items())
    os.makedirs(out, exist_ok=True)
    torch.save(average, os.path.join(out, "avg_model.pt"))
    with open(os.path.join(out, "config.yaml"), "w") as f:
        f.write(CONFIG)

    with wave.open(wav_path, "rb") as w:
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    samples = pcm.astype(np.float32) / 32768.0
    waveform = torch.from_numpy(samples).unsqueeze(0) * (1 << 15)
    feats = kaldi.fbank(waveform, num_mel_bins=80, frame_length=25, frame_shift=10, dither=0.0,
                        sample_frequency=16000, window_type="hamming", use_energy=False)
    feats = (feats - torch.mean(feats, dim=0)).unsqueeze(0)
    with torch.no_grad():
        embedding = model(feats)[-1][0]
    samples.astype("<f4").tofile(os.path.join(out, "samples.f32"))
    embedding.numpy().astype("<f4").tofile(os.path.join(out, "embedding.f32"))


if __name__ == "__main__":
    main()
