#!/usr/bin/env python3
"""Reference of the Kaldi filterbank front end: reads a 16-bit mono WAV and
writes, as raw little-endian float32,
  OUT.samples  the samples in [-1, 1] (value / 32768)
  OUT.fbank    torchaudio.compliance.kaldi.fbank of them, [frames, 80]
  OUT.cmn      the same with each band's mean over the frames subtracted
with the arguments WeSpeaker's inference uses (its processor and CLI): the
samples at 16-bit scale, 80 bands, 25 ms / 10 ms, dither 0, Hamming window,
use_energy False, the remaining arguments at torchaudio's defaults
(pre-emphasis 0.97, DC offset removed, snip_edges, 20 Hz to Nyquist).

Usage: kaldi_fbank_reference.py WAV OUT_PREFIX   (needs torch and torchaudio)
"""

import sys
import wave

import numpy as np
import torch
import torchaudio.compliance.kaldi as kaldi


def main():
    wav_path, prefix = sys.argv[1], sys.argv[2]
    with wave.open(wav_path, "rb") as wav:
        if wav.getsampwidth() != 2 or wav.getnchannels() != 1 or wav.getframerate() != 16000:
            raise SystemExit("expected 16-bit mono 16 kHz")
        pcm = np.frombuffer(wav.readframes(wav.getnframes()), dtype="<i2")
    samples = pcm.astype(np.float32) / 32768.0
    waveform = torch.from_numpy(samples).unsqueeze(0) * (1 << 15)
    feats = kaldi.fbank(waveform, num_mel_bins=80, frame_length=25, frame_shift=10, dither=0.0,
                        sample_frequency=16000, window_type="hamming", use_energy=False)
    cmn = feats - torch.mean(feats, dim=0)
    samples.astype("<f4").tofile(prefix + ".samples")
    feats.numpy().astype("<f4").tofile(prefix + ".fbank")
    cmn.numpy().astype("<f4").tofile(prefix + ".cmn")


if __name__ == "__main__":
    main()
