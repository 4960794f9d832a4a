#!/usr/bin/python3
"""Writes a tiny Parakeet TDT checkpoint in the published .nemo layout and
what PyTorch, computing as NeMo does, makes of a spoken sentence.

usage: make_parakeet_fixture.py OUT_DIR [--xscaling] [--no-joint-dropout] [--zero-durations]

--zero-durations: TDT durations [0, 1, 2, 4, 8] and max_symbols 3, with a
decoding that emits tokens of duration 0 up to the max_symbols limit on a
frame and tokens whose duration is not its index (so an engine that moved
time by the index decodes other tokens at other frames, and one that missed
the limit decodes otherwise: checked here).

OUT_DIR gets:
  model.nemo      a tar of ./model_config.yaml (the keys of the published
                  parakeet-tdt-0.6b-v3 config, tiny sizes), ./model_weights.ckpt
                  (torch.save of the state dict) and the SentencePiece files
  speech.wav      16 kHz mono 16-bit speech from espeak-ng, resampled by sox
  speech.f32      its samples as PyTorch reads them (little-endian floats)
  clipped.f32     silence, a faint hiss, the speech amplified until it clips,
                  silence
  reference.json  the features, the encoder length and the greedy TDT result
                  (token ids, frame of each token, its duration), and the
                  smallest gap between the winning and the runner-up logit;
                  the features of clipped.f32; NeMo's feature and encoder
                  lengths for prefixes of the speech of lengths around each
                  multiple of the subsampling (with their features when
                  there are at most 2 frames)

The weights are random but chosen so the decoding is not trivial: several
tokens, blanks and different durations, and no decision closer than a
margin that float rounding could flip. Deterministic for a given torch,
espeak-ng and sox.
"""

import io
import json
import math
import os
import subprocess
import sys
import tarfile

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import parakeet_tdt  # noqa: E402

SENTENCE = "Seven quick foxes jumped over the lazy brown dog near the river."
PIECES = ["<unk>"] + ["\u2581" + w for w in ("the", "a", "of", "to", "and", "in", "is", "it", "that", "was")] + \
    list("abcdefghijklmnopqrstuvwxyz") + [".", ",", "?", "'"]
TOKENIZER_PREFIX = "2b1c0f3e6d_"  # NeMo names the tokenizer files after a hash


def config(vocab_size, xscaling, joint_dropout, durations, max_symbols):
    d_model, pred_hidden = 64, 64
    return {
        "sample_rate": 16000,
        "log_prediction": True,
        "skip_nan_grad": False,
        "model_defaults": {"enc_hidden": d_model, "pred_hidden": pred_hidden, "joint_hidden": pred_hidden,
                           "tdt_durations": durations, "num_tdt_durations": len(durations)},
        "tokenizer": {"dir": None, "type": "bpe",
                      "model_path": "nemo:" + TOKENIZER_PREFIX + "tokenizer.model",
                      "vocab_path": "nemo:" + TOKENIZER_PREFIX + "vocab.txt",
                      "spe_tokenizer_vocab": "nemo:" + TOKENIZER_PREFIX + "tokenizer.vocab"},
        "preprocessor": {"_target_": "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor",
                         "sample_rate": 16000, "normalize": "per_feature", "window_size": 0.025,
                         "window_stride": 0.01, "window": "hann", "features": 128, "n_fft": 512, "log": True,
                         "frame_splicing": 1, "dither": 1.0e-05, "pad_to": 0, "pad_value": 0.0},
        "spec_augment": {"_target_": "nemo.collections.asr.modules.SpectrogramAugmentation", "freq_masks": 2,
                         "time_masks": 10, "freq_width": 27, "time_width": 0.05},
        "encoder": {"_target_": "nemo.collections.asr.modules.ConformerEncoder", "feat_in": 128, "feat_out": -1,
                    "n_layers": 2, "d_model": d_model, "use_bias": False, "subsampling": "dw_striding",
                    "subsampling_factor": 8, "subsampling_conv_channels": 16, "causal_downsampling": False,
                    "reduction": None, "reduction_position": None, "reduction_factor": 1,
                    "ff_expansion_factor": 4, "self_attention_model": "rel_pos", "n_heads": 2,
                    "att_context_size": [-1, -1], "att_context_style": "regular", "xscaling": xscaling,
                    "untie_biases": True, "pos_emb_max_len": 5000, "conv_kernel_size": 9,
                    "conv_norm_type": "batch_norm", "conv_context_size": None, "dropout": 0.1,
                    "dropout_pre_encoder": 0.1, "dropout_emb": 0.0, "dropout_att": 0.1},
        "decoder": {"_target_": "nemo.collections.asr.modules.RNNTDecoder", "normalization_mode": None,
                    "random_state_sampling": False, "blank_as_pad": True,
                    "prednet": {"pred_hidden": pred_hidden, "pred_rnn_layers": 2, "t_max": None, "dropout": 0.2},
                    "vocab_size": vocab_size},
        "joint": {"_target_": "nemo.collections.asr.modules.RNNTJoint", "log_softmax": None,
                  "preserve_memory": False, "fuse_loss_wer": True, "fused_batch_size": 4,
                  "jointnet": {"joint_hidden": pred_hidden, "activation": "relu", "dropout": joint_dropout,
                               "encoder_hidden": d_model, "pred_hidden": pred_hidden},
                  "num_extra_outputs": len(durations), "num_classes": vocab_size},
        "decoding": {"strategy": "greedy_batch", "model_type": "tdt", "durations": durations,
                     "greedy": {"max_symbols": max_symbols}},
        "loss": {"loss_name": "tdt", "tdt_kwargs": {"fastemit_lambda": 0.0, "clamp": -1.0,
                                                    "durations": durations, "sigma": 0.02, "omega": 0.1}},
        "target": "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel",
        "nemo_version": "2.5.0",
    }


def yaml_text(value, indent=0):
    """A small YAML emitter: enough for nested mappings, lists and scalars."""
    pad = "  " * indent

    def scalar(v):
        if v is None:
            return "null"
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, (int, float)):
            return repr(v)
        return json.dumps(v, ensure_ascii=False)

    lines = []
    for key, v in value.items():
        if isinstance(v, dict):
            lines.append(f"{pad}{key}:")
            lines.append(yaml_text(v, indent + 1))
        elif isinstance(v, list):
            lines.append(f"{pad}{key}:")
            lines.extend(f"{pad}- {scalar(item)}" for item in v)
        else:
            lines.append(f"{pad}{key}: {scalar(v)}")
    return "\n".join(lines)


def sentencepiece_model(pieces):
    """ModelProto with `pieces` (field 1: piece = 1, score = 2, type = 3)."""
    def varint(n):
        out = bytearray()
        while True:
            b = n & 0x7F
            n >>= 7
            out.append(b | (0x80 if n else 0))
            if not n:
                return bytes(out)

    out = bytearray()
    for i, piece in enumerate(pieces):
        text = piece.encode()
        body = b"\x0a" + varint(len(text)) + text + b"\x15" + torch.tensor([-float(i)]).numpy().tobytes() + \
            b"\x18" + varint(2 if piece == "<unk>" else 1)
        out += b"\x0a" + varint(len(body)) + body
    return bytes(out)


def speech(path):
    # -R: sox seeds its dither, so every run tests the same samples.
    raw = path + ".espeak.wav"
    subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", raw, SENTENCE], check=True)
    subprocess.run(["sox", "-R", raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", path], check=True)
    os.remove(raw)
    import torchaudio
    samples, rate = torchaudio.load(path)
    assert rate == 16000
    return samples[0]


def randomize(model, seed):
    """Every weight random, so a tensor in the wrong place or layout shows;
    the joint scaled so its decisions are clear, with a blank bias so blanks
    and tokens both occur."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith("norm_feed_forward1.weight") or ".norm" in name and name.endswith(".weight"):
                p.copy_(1.0 + 0.2 * torch.randn(p.shape, generator=g))
            elif "norm" in name and name.endswith(".bias"):
                p.copy_(0.1 * torch.randn(p.shape, generator=g))
            elif "batch_norm" in name:
                p.copy_((1.0 if name.endswith("weight") else 0.0) + 0.2 * torch.randn(p.shape, generator=g))
            elif "pos_bias" in name:
                p.copy_(0.3 * torch.randn(p.shape, generator=g))
            elif "embed" in name:
                p.copy_(torch.randn(p.shape, generator=g))
                p[model.decoder.blank_idx].zero_()  # the padding row, as nn.Embedding keeps it
            elif "dec_rnn" in name:
                p.copy_(0.4 * torch.randn(p.shape, generator=g))
            else:
                fan_in = p.shape[1] if p.dim() > 1 else 1
                for d in p.shape[2:]:
                    fan_in *= d
                p.copy_(torch.randn(p.shape, generator=g) / math.sqrt(fan_in))
        for layer in model.encoder.layers:
            bn = layer.conv.batch_norm
            bn.running_mean.copy_(0.2 * torch.randn(bn.running_mean.shape, generator=g))
            # variances near BatchNorm's eps, so leaving the eps out shows
            bn.running_var.copy_(1e-5 * (1.0 + 4.0 * torch.rand(bn.running_var.shape, generator=g)))
            bn.num_batches_tracked.fill_(1000)


def calibrate(model, feats, length, blank_share, zero_share=None):
    """Centres every output of the joint over the utterance (with the
    prediction network at its start), so the winner changes with the audio
    instead of one class winning everywhere, then lifts the blank until it
    wins on about `blank_share` of the frames, and duration 0 (when
    `zero_share` is given) until it wins on about that share."""
    with torch.no_grad():
        enc, enc_len = parakeet_tdt.encode(model, feats, length)
        g, _ = model.decoder.predict(None, None)
        joint = model.joint
        hidden = joint.joint_net[:-1](joint.enc(enc[:enc_len]) + joint.pred(g[0, 0]))
        out = joint.joint_net[-1]
        out.weight.mul_(4.0)
        out.bias.sub_(out(hidden).mean(dim=0) - out.bias)
        logits = out(hidden)[:, :model.blank + 1]
        lead = logits[:, :model.blank].max(dim=1).values - logits[:, model.blank]
        out.bias[model.blank] += float(torch.quantile(lead, blank_share))
        if zero_share is not None:
            durations = out(hidden)[:, model.blank + 1:]
            lead = durations[:, 0] - durations[:, 1:].max(dim=1).values
            out.bias[model.blank + 1] -= float(torch.quantile(lead, 1.0 - zero_share))


def write_nemo(path, cfg, model):
    # torch.save names the zip's folder after the file; NeMo saves to model_weights.ckpt
    weights_path = os.path.join(os.path.dirname(path), "model_weights.ckpt")
    torch.save(model.state_dict(), weights_path)
    with open(weights_path, "rb") as f:
        weights_bytes = f.read()
    os.remove(weights_path)
    members = [
        ("./model_config.yaml", (yaml_text(cfg) + "\n").encode()),
        ("./model_weights.ckpt", weights_bytes),
        ("./" + TOKENIZER_PREFIX + "tokenizer.model", sentencepiece_model(PIECES)),
        ("./" + TOKENIZER_PREFIX + "tokenizer.vocab", "".join(f"{p}\t{-i}\n" for i, p in enumerate(PIECES)).encode()),
        ("./" + TOKENIZER_PREFIX + "vocab.txt", "".join(p + "\n" for p in PIECES[1:]).encode()),
    ]
    with tarfile.open(path, "w") as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 0
            tar.addfile(info, io.BytesIO(data))


def clipped(samples):
    """Digital silence, a hiss of one 16-bit step, the speech amplified 8
    times and clipped to full scale, silence: band energies at and near the
    log guard, clipped edges, and per-band deviations dominated by silence."""
    silence = torch.zeros(4800)
    hiss = torch.randint(-1, 2, (3200,), generator=torch.Generator().manual_seed(0)).float() / 32768.0
    loud = torch.clamp(samples[:24000] * 8.0, -1.0, 32767.0 / 32768.0)
    return torch.cat([silence, hiss, loud, silence])


def length_table(model, samples):
    """NeMo's feature frames (n // hop) and encoder frames (calc_length) for
    prefixes of `samples`: the shortest and longest count of samples giving
    each feature count around the multiples of the subsampling factor."""
    hop = model.preprocessor.featurizer.hop_length
    factor = model.cfg["encoder"]["subsampling_factor"]
    counts = {0, 1, 2, 3} | {factor * k + o for k in (1, 2, 3, 4, 8, 16) for o in (-1, 0, 1)}
    rows = []
    for frames in sorted(counts):
        for n in (frames * hop, frames * hop + hop - 1):
            if n == 0:
                continue
            feats, length = parakeet_tdt.features(model, samples[:n])
            _, enc_len = parakeet_tdt.encode(model, feats, length)
            assert length == frames
            row = {"samples": n, "feature_frames": length, "encoder_frames": enc_len}
            if length <= 2:
                row["features"] = feats[:, :length].T.contiguous().reshape(-1).tolist()
            rows.append(row)
    return rows


def worth_testing(model, enc, enc_len, hyp, trace, zero_durations):
    """Several tokens, blanks and durations, no decision closer than a margin
    rounding could flip; with `zero_durations` also tokens of duration 0, a
    frame that reaches max_symbols, and a decoding that changes when the
    engine takes a duration's index for its value or misses the limit."""
    durations = {d for _, _, d in hyp}
    margin = min(min(t, d) for t, d in trace)
    blanks = len(trace) - len(hyp)
    if not (len(hyp) >= 8 and blanks >= 3 and len(durations) >= 3 and margin >= 0.03):
        return False
    if not zero_durations:
        return True
    per_frame = {}
    for _, t, _ in hyp:
        per_frame[t] = per_frame.get(t, 0) + 1
    if 0 not in durations or max(per_frame.values()) < model.max_symbols:
        return False
    # Compared by tokens and frames: a duration reported as its index differs
    # anyway; time moved by the index must change where and what is decoded.
    by_index = parakeet_tdt.greedy_tdt(model, enc, enc_len, durations=list(range(len(model.durations))))
    past_limit = parakeet_tdt.greedy_tdt(model, enc, enc_len, max_symbols=model.max_symbols + 1)
    tokens, frames = [k for k, _, _ in hyp], [t for _, t, _ in hyp]
    return ([k for k, _, _ in by_index] != tokens and [t for _, t, _ in by_index] != frames and
            past_limit != hyp)


def main():
    out_dir = sys.argv[1]
    xscaling = "--xscaling" in sys.argv[2:]
    joint_dropout = 0.0 if "--no-joint-dropout" in sys.argv[2:] else 0.2
    zero_durations = "--zero-durations" in sys.argv[2:]
    os.makedirs(out_dir, exist_ok=True)
    torch.set_num_threads(1)
    samples = speech(os.path.join(out_dir, "speech.wav"))
    with open(os.path.join(out_dir, "speech.f32"), "wb") as f:
        f.write(samples.to(torch.float32).numpy().astype("<f4").tobytes())
    loud = clipped(samples)
    with open(os.path.join(out_dir, "clipped.f32"), "wb") as f:
        f.write(loud.numpy().astype("<f4").tobytes())
    if zero_durations:
        cfg = config(len(PIECES), xscaling, joint_dropout, [0, 1, 2, 4, 8], 3)
    else:
        cfg = config(len(PIECES), xscaling, joint_dropout, [0, 1, 2, 3, 4], 10)
    chosen = None
    # the front end has no weights: the same features for every seed
    feats, length = parakeet_tdt.features(parakeet_tdt.build_model(cfg), samples)
    for seed in range(200):
        torch.manual_seed(seed)
        model = parakeet_tdt.build_model(cfg)
        randomize(model, seed)
        calibrate(model, feats, length, 0.3 + 0.1 * (seed % 3), 0.4 + 0.1 * (seed % 3) if zero_durations else None)
        trace = []
        enc, enc_len = parakeet_tdt.encode(model, feats, length)
        hyp = parakeet_tdt.greedy_tdt(model, enc, enc_len, trace)
        if worth_testing(model, enc, enc_len, hyp, trace, zero_durations):
            chosen = (seed, model, hyp, feats, length, enc_len, min(min(t, d) for t, d in trace))
            break
    if chosen is None:
        sys.exit("no seed gives a decoding worth testing")
    seed, model, hyp, feats, length, enc_len, margin = chosen
    write_nemo(os.path.join(out_dir, "model.nemo"), cfg, model)
    loud_feats, loud_length = parakeet_tdt.features(model, loud)
    reference = {
        "seed": seed,
        "samples": int(samples.numel()),
        "feature_frames": length,
        # frame-major, valid frames only: what the engine's mel input holds
        "features": feats[:, :length].T.contiguous().reshape(-1).tolist(),
        "encoder_frames": enc_len,
        "tokens": [k for k, _, _ in hyp],
        "frames": [t for _, t, _ in hyp],
        "durations": [d for _, _, d in hyp],
        "text": "".join(PIECES[k] for k, _, _ in hyp).replace("\u2581", " ").strip(),
        "smallest_margin": margin,
        "clipped_feature_frames": loud_length,
        "clipped_features": loud_feats[:, :loud_length].T.contiguous().reshape(-1).tolist(),
        "lengths": length_table(model, samples),
    }
    with open(os.path.join(out_dir, "reference.json"), "w") as f:
        json.dump(reference, f)


if __name__ == "__main__":
    main()
