"""Parakeet TDT in plain PyTorch, written after NeMo's own modules.

The modules carry NeMo's names, so `state_dict()` has the keys a published
.nemo checkpoint holds, and they compute what NeMo computes at inference:

- AudioToMelSpectrogramPreprocessor / FilterbankFeatures: pre-emphasis,
  centred STFT (zero padding) with the periodic=False Hann window padded to
  n_fft, power spectrum, mel filter bank, log with the additive guard,
  per-feature normalisation over the valid frames (n // hop), frames beyond
  them set to the pad value; no dither outside training (NeMo's transcribe
  also sets it to 0).
- ConformerEncoder: dw_striding ConvSubsampling with the time mask applied
  before every layer, optional xscaling, RelPositionalEncoding, Conformer
  layers (macaron feed-forwards with factor 0.5, relative-position attention
  with pos_bias_u/v and rel_shift, convolution module with GLU, depthwise
  conv, batch norm and Swish, padded frames masked).
- RNNTDecoder (embedding with the blank as padding row, LSTM) and RNNTJoint
  (enc/pred projections, activation, optional dropout, output layer).
- The greedy TDT search of NeMo's `greedy_batch` strategy (label looping),
  durations and max_symbols included.

`cfg` is a dict shaped like the `model_config.yaml` of a .nemo checkpoint
(without the top-level `model:`), so the same code builds real shapes.
Dropout is built where NeMo builds it (it moves layer indices) but the model
is evaluated in eval mode.
"""

import math

import torch
import torch.nn as nn

# ----- configuration with NeMo's defaults -----

PREPROCESSOR_DEFAULTS = {
    "sample_rate": 16000,
    "window_size": 0.02,
    "window_stride": 0.01,
    "window": "hann",
    "normalize": "per_feature",
    "n_fft": None,
    "preemph": 0.97,
    "features": 64,
    "lowfreq": 0,
    "highfreq": None,
    "log": True,
    "log_zero_guard_type": "add",
    "log_zero_guard_value": 2**-24,
    "dither": 1e-5,
    "pad_to": 16,
    "frame_splicing": 1,
    "exact_pad": False,
    "pad_value": 0,
    "mag_power": 2.0,
    "mel_norm": "slaney",
}


CONSTANT = 1e-5


def _get(section, key, defaults):
    value = section.get(key, defaults.get(key))
    return defaults.get(key) if value is None and key in defaults else value


# ----- feature front end -----


def slaney_mel_filters(sample_rate, n_fft, n_mels, fmin, fmax):
    """The filter bank librosa.filters.mel gives with htk=False, norm='slaney'
    (torchaudio computes the same one), shape [n_mels, n_fft // 2 + 1]."""
    import torchaudio

    fb = torchaudio.functional.melscale_fbanks(
        n_freqs=n_fft // 2 + 1,
        f_min=float(fmin),
        f_max=float(fmax),
        n_mels=n_mels,
        sample_rate=sample_rate,
        norm="slaney",
        mel_scale="slaney",
    )
    return fb.T.contiguous()


class FilterbankFeatures(nn.Module):
    def __init__(self, p):
        super().__init__()
        self.sample_rate = p["sample_rate"]
        self.win_length = p.get("n_window_size") or int(p["window_size"] * self.sample_rate)
        self.hop_length = p.get("n_window_stride") or int(p["window_stride"] * self.sample_rate)
        self.n_fft = p["n_fft"] or 2 ** math.ceil(math.log2(self.win_length))
        self.exact_pad = p["exact_pad"]
        self.stft_pad_amount = (self.n_fft - self.hop_length) // 2 if self.exact_pad else None
        windows = {"hann": torch.hann_window, "hamming": torch.hamming_window, "blackman": torch.blackman_window,
                   "bartlett": torch.bartlett_window}
        self.register_buffer("window", windows[p["window"]](self.win_length, periodic=False))
        highfreq = p["highfreq"] or self.sample_rate / 2
        fb = slaney_mel_filters(self.sample_rate, self.n_fft, p["features"], p["lowfreq"], highfreq)
        self.register_buffer("fb", fb.unsqueeze(0))
        self.normalize = p["normalize"]
        self.log = p["log"]
        self.preemph = p["preemph"]
        self.frame_splicing = p["frame_splicing"]
        self.mag_power = p["mag_power"]
        self.log_zero_guard_type = p["log_zero_guard_type"]
        self.log_zero_guard_value = p["log_zero_guard_value"]
        self.dither = p["dither"]
        self.pad_value = p["pad_value"]
        self.pad_to = p["pad_to"]

    def get_seq_len(self, seq_len):
        pad_amount = self.stft_pad_amount * 2 if self.stft_pad_amount is not None else self.n_fft // 2 * 2
        return torch.floor_divide(seq_len + pad_amount - self.n_fft, self.hop_length).to(torch.long)

    def forward(self, x, seq_len):
        seq_len_time = seq_len
        seq_len_unfixed = self.get_seq_len(seq_len)
        seq_len = torch.where(seq_len == 0, torch.zeros_like(seq_len_unfixed), seq_len_unfixed)
        if self.stft_pad_amount is not None:
            x = nn.functional.pad(x.unsqueeze(1), (self.stft_pad_amount, self.stft_pad_amount), "constant").squeeze(1)
        if self.training and self.dither > 0:
            x = x + self.dither * torch.randn_like(x)
        if self.preemph is not None:
            timemask = torch.arange(x.shape[1]).unsqueeze(0) < seq_len_time.unsqueeze(1)
            x = torch.cat((x[:, 0].unsqueeze(1), x[:, 1:] - self.preemph * x[:, :-1]), dim=1)
            x = x.masked_fill(~timemask, 0.0)
        x = torch.stft(x, n_fft=self.n_fft, hop_length=self.hop_length, win_length=self.win_length,
                       center=not self.exact_pad, window=self.window.to(torch.float), return_complex=True,
                       pad_mode="constant")
        x = torch.view_as_real(x)
        x = torch.sqrt(x.pow(2).sum(-1))
        if self.mag_power != 1.0:
            x = x.pow(self.mag_power)
        x = torch.matmul(self.fb.to(x.dtype), x)
        if self.log:
            if self.log_zero_guard_type == "add":
                x = torch.log(x + self.log_zero_guard_value)
            else:
                x = torch.log(torch.clamp(x, min=self.log_zero_guard_value))
        assert self.frame_splicing == 1
        if self.normalize:
            x = normalize_batch(x, seq_len, self.normalize)
        mask = torch.arange(x.size(-1)).repeat(x.size(0), 1) >= seq_len.unsqueeze(1)
        x = x.masked_fill(mask.unsqueeze(1), self.pad_value)
        if self.pad_to and self.pad_to > 0 and x.size(-1) % self.pad_to:
            x = nn.functional.pad(x, (0, self.pad_to - x.size(-1) % self.pad_to), value=self.pad_value)
        return x, seq_len


def normalize_batch(x, seq_len, normalize_type):
    """NeMo's per-feature normalisation: mean and unbiased deviation over the
    valid frames of each band; a deviation of 0/0 (one frame) counts as 0."""
    assert normalize_type == "per_feature"
    valid = (torch.arange(x.shape[2]).unsqueeze(0).expand(x.shape[0], x.shape[2]) < seq_len.unsqueeze(1)).unsqueeze(1)
    count = valid.sum(dim=2)
    mean = torch.where(valid, x, 0.0).sum(dim=2) / count
    std = torch.sqrt(torch.sum(torch.where(valid, x - mean.unsqueeze(2), 0.0) ** 2, dim=2) / (count - 1.0))
    std = std.masked_fill(std.isnan(), 0.0) + CONSTANT
    return (x - mean.unsqueeze(2)) / std.unsqueeze(2)


class AudioToMelSpectrogramPreprocessor(nn.Module):
    def __init__(self, section):
        super().__init__()
        p = {k: _get(section, k, PREPROCESSOR_DEFAULTS) for k in PREPROCESSOR_DEFAULTS}
        p["n_window_size"] = section.get("n_window_size")
        p["n_window_stride"] = section.get("n_window_stride")
        self.featurizer = FilterbankFeatures(p)

    @torch.no_grad()
    def forward(self, input_signal, length):
        return self.featurizer(input_signal, length)


# ----- encoder -----


def calc_length(lengths, all_paddings, kernel_size, stride, repeat_num):
    lengths = lengths.to(torch.float)
    for _ in range(repeat_num):
        lengths = torch.floor((lengths + all_paddings - kernel_size) / stride + 1.0)
    return lengths.to(torch.int)


class ConvSubsampling(nn.Module):
    """dw_striding: a 3x3 stride-2 conv, then (depthwise 3x3 stride 2, pointwise 1x1) pairs, ReLU after each."""

    def __init__(self, subsampling_factor, feat_in, feat_out, conv_channels):
        super().__init__()
        self._sampling_num = int(math.log2(subsampling_factor))
        layers = [nn.Conv2d(1, conv_channels, kernel_size=3, stride=2, padding=1), nn.ReLU(True)]
        for _ in range(self._sampling_num - 1):
            layers += [nn.Conv2d(conv_channels, conv_channels, kernel_size=3, stride=2, padding=1, groups=conv_channels),
                       nn.Conv2d(conv_channels, conv_channels, kernel_size=1, stride=1, padding=0, groups=1),
                       nn.ReLU(True)]
        self.conv = nn.Sequential(*layers)
        out_length = feat_in
        for _ in range(self._sampling_num):
            out_length = math.floor((out_length + 2 - 3) / 2 + 1)
        self.out = nn.Linear(conv_channels * int(out_length), feat_out)

    def forward(self, x, lengths):
        # x: [B, T, F]; the time mask is applied before every layer, as MaskedConvSequential does
        out_lengths = calc_length(lengths, 2, 3, 2, self._sampling_num)
        x = x.unsqueeze(1)
        current = lengths.clone().float()

        def mask_of(t):
            return (torch.arange(t.shape[2]).unsqueeze(0) < current.long().unsqueeze(1)).to(t.dtype)[:, None, :, None]

        mask = mask_of(x)
        for layer in self.conv:
            x = x * mask
            x = layer(x)
            if isinstance(layer, nn.Conv2d) and layer.stride != (1, 1):
                current = torch.floor((current + 2 * layer.padding[0] - layer.kernel_size[0]) / layer.stride[0] + 1)
                mask = mask_of(x)
        x = x * mask
        b, c, t, f = x.size()
        x = self.out(x.transpose(1, 2).reshape(b, t, -1))
        return x, out_lengths


class RelPositionalEncoding(nn.Module):
    def __init__(self, d_model, max_len, xscale):
        super().__init__()
        self.d_model = d_model
        self.xscale = xscale
        self.max_len = max_len
        self.pe = None

    def pe_for(self, length):
        # made once for max_len and again only for longer inputs, as extend_pe does
        if self.pe is not None and self.pe.size(1) >= 2 * length - 1:
            return self.pe
        positions = torch.arange(length - 1, -length, -1, dtype=torch.float32).unsqueeze(1)
        pe = torch.zeros(positions.size(0), self.d_model)
        div_term = torch.exp(torch.arange(0, self.d_model, 2, dtype=torch.float32) * -(math.log(10000.0) / self.d_model))
        pe[:, 0::2] = torch.sin(positions * div_term)
        pe[:, 1::2] = torch.cos(positions * div_term)
        self.pe = pe.unsqueeze(0)
        return self.pe

    def forward(self, x):
        if self.xscale:
            x = x * self.xscale
        pe = self.pe_for(max(self.max_len, x.size(1)))
        input_len = x.size(1)
        center_pos = pe.size(1) // 2 + 1
        return x, pe[:, center_pos - input_len:center_pos + input_len - 1]


class RelPositionMultiHeadAttention(nn.Module):
    def __init__(self, n_head, n_feat, use_bias):
        super().__init__()
        self.d_k = n_feat // n_head
        self.s_d_k = math.sqrt(self.d_k)
        self.h = n_head
        self.linear_q = nn.Linear(n_feat, n_feat, bias=use_bias)
        self.linear_k = nn.Linear(n_feat, n_feat, bias=use_bias)
        self.linear_v = nn.Linear(n_feat, n_feat, bias=use_bias)
        self.linear_out = nn.Linear(n_feat, n_feat, bias=use_bias)
        self.linear_pos = nn.Linear(n_feat, n_feat, bias=False)
        self.pos_bias_u = nn.Parameter(torch.zeros(self.h, self.d_k))
        self.pos_bias_v = nn.Parameter(torch.zeros(self.h, self.d_k))

    @staticmethod
    def rel_shift(x):
        b, h, qlen, pos_len = x.size()
        x = nn.functional.pad(x, pad=(1, 0))
        x = x.view(b, h, -1, qlen)
        return x[:, :, 1:].view(b, h, qlen, pos_len)

    def forward(self, query, key, value, mask, pos_emb):
        n_batch = query.size(0)
        q = self.linear_q(query).view(n_batch, -1, self.h, self.d_k).transpose(1, 2)
        k = self.linear_k(key).view(n_batch, -1, self.h, self.d_k).transpose(1, 2)
        v = self.linear_v(value).view(n_batch, -1, self.h, self.d_k).transpose(1, 2)
        q = q.transpose(1, 2)
        p = self.linear_pos(pos_emb).view(pos_emb.size(0), -1, self.h, self.d_k).transpose(1, 2)
        q_with_bias_u = (q + self.pos_bias_u).transpose(1, 2)
        q_with_bias_v = (q + self.pos_bias_v).transpose(1, 2)
        matrix_bd = self.rel_shift(torch.matmul(q_with_bias_v, p.transpose(-2, -1)))
        matrix_ac = torch.matmul(q_with_bias_u, k.transpose(-2, -1))
        matrix_bd = matrix_bd[:, :, :, :matrix_ac.size(-1)]
        scores = (matrix_ac + matrix_bd) / self.s_d_k
        mask = mask.unsqueeze(1)
        scores = scores.masked_fill(mask, -10000.0)
        attn = torch.softmax(scores, dim=-1).masked_fill(mask, 0.0)
        x = torch.matmul(attn, v).transpose(1, 2).reshape(n_batch, -1, self.h * self.d_k)
        return self.linear_out(x)


class ConformerFeedForward(nn.Module):
    def __init__(self, d_model, d_ff, use_bias):
        super().__init__()
        self.linear1 = nn.Linear(d_model, d_ff, bias=use_bias)
        self.activation = nn.SiLU()
        self.dropout = nn.Dropout(0.0)
        self.linear2 = nn.Linear(d_ff, d_model, bias=use_bias)

    def forward(self, x):
        return self.linear2(self.dropout(self.activation(self.linear1(x))))


class ConformerConvolution(nn.Module):
    def __init__(self, d_model, kernel_size, use_bias):
        super().__init__()
        self.pointwise_conv1 = nn.Conv1d(d_model, d_model * 2, kernel_size=1, bias=use_bias)
        self.depthwise_conv = nn.Conv1d(d_model, d_model, kernel_size=kernel_size, padding=(kernel_size - 1) // 2,
                                        groups=d_model, bias=use_bias)
        self.batch_norm = nn.BatchNorm1d(d_model)
        self.activation = nn.SiLU()
        self.pointwise_conv2 = nn.Conv1d(d_model, d_model, kernel_size=1, bias=use_bias)

    def forward(self, x, pad_mask):
        x = self.pointwise_conv1(x.transpose(1, 2))
        x = nn.functional.glu(x, dim=1)
        x = x.masked_fill(pad_mask.unsqueeze(1), 0.0)
        x = self.depthwise_conv(x)
        x = self.activation(self.batch_norm(x))
        return self.pointwise_conv2(x).transpose(1, 2)


class ConformerLayer(nn.Module):
    def __init__(self, d_model, d_ff, n_heads, conv_kernel_size, use_bias):
        super().__init__()
        self.fc_factor = 0.5
        self.norm_feed_forward1 = nn.LayerNorm(d_model)
        self.feed_forward1 = ConformerFeedForward(d_model, d_ff, use_bias)
        self.norm_conv = nn.LayerNorm(d_model)
        self.conv = ConformerConvolution(d_model, conv_kernel_size, use_bias)
        self.norm_self_att = nn.LayerNorm(d_model)
        self.self_attn = RelPositionMultiHeadAttention(n_heads, d_model, use_bias)
        self.norm_feed_forward2 = nn.LayerNorm(d_model)
        self.feed_forward2 = ConformerFeedForward(d_model, d_ff, use_bias)
        self.dropout = nn.Dropout(0.0)
        self.norm_out = nn.LayerNorm(d_model)

    def forward(self, x, att_mask, pos_emb, pad_mask):
        residual = x
        x = self.feed_forward1(self.norm_feed_forward1(x))
        residual = residual + self.dropout(x) * self.fc_factor
        x = self.norm_self_att(residual)
        x = self.self_attn(x, x, x, att_mask, pos_emb)
        residual = residual + self.dropout(x)
        x = self.conv(self.norm_conv(residual), pad_mask)
        residual = residual + self.dropout(x)
        x = self.feed_forward2(self.norm_feed_forward2(residual))
        residual = residual + self.dropout(x) * self.fc_factor
        return self.norm_out(residual)


class ConformerEncoder(nn.Module):
    def __init__(self, e):
        super().__init__()
        assert e.get("subsampling", "striding") == "dw_striding" and e.get("self_attention_model", "rel_pos") == "rel_pos"
        d_model = e["d_model"]
        channels = e.get("subsampling_conv_channels", -1)
        channels = d_model if channels in (-1, None) else channels
        self.pre_encode = ConvSubsampling(e.get("subsampling_factor", 4), e["feat_in"], d_model, channels)
        xscale = math.sqrt(d_model) if e.get("xscaling", True) else None
        self.pos_enc = RelPositionalEncoding(d_model, e.get("pos_emb_max_len", 5000), xscale)
        d_ff = d_model * e.get("ff_expansion_factor", 4)
        self.layers = nn.ModuleList(
            ConformerLayer(d_model, d_ff, e["n_heads"], e.get("conv_kernel_size", 31), e.get("use_bias", True))
            for _ in range(e["n_layers"]))

    def forward(self, audio_signal, length):
        x, length = self.pre_encode(audio_signal.transpose(1, 2), length)
        x, pos_emb = self.pos_enc(x)
        t = x.size(1)
        valid = torch.arange(t).unsqueeze(0) < length.unsqueeze(1)
        att_mask = ~(valid.unsqueeze(1) & valid.unsqueeze(2))
        pad_mask = ~valid
        for layer in self.layers:
            x = layer(x, att_mask, pos_emb, pad_mask)
        return x.transpose(1, 2), length


# ----- prediction and joint networks -----


class LSTMDropout(nn.Module):
    def __init__(self, input_size, hidden_size, num_layers, dropout):
        super().__init__()
        self.lstm = nn.LSTM(input_size=input_size, hidden_size=hidden_size, num_layers=num_layers, dropout=dropout)

    def forward(self, x, h=None):
        return self.lstm(x, h)


class RNNTDecoder(nn.Module):
    def __init__(self, d, vocab_size):
        super().__init__()
        prednet = d["prednet"]
        self.pred_hidden = prednet["pred_hidden"]
        self.blank_idx = vocab_size
        assert d.get("blank_as_pad", True)
        self.prediction = nn.ModuleDict({
            "embed": nn.Embedding(vocab_size + 1, self.pred_hidden, padding_idx=self.blank_idx),
            "dec_rnn": LSTMDropout(self.pred_hidden, self.pred_hidden, prednet.get("pred_rnn_layers", 1),
                                   prednet.get("dropout", 0.0) if prednet.get("pred_rnn_layers", 1) > 1 else 0.0),
        })

    def predict(self, y, state):
        """y: a label, or None for the start of the sequence (a zero input)."""
        if y is None:
            emb = torch.zeros(1, 1, self.pred_hidden)
        else:
            emb = self.prediction["embed"](torch.tensor([[y]]))
        emb = emb.transpose(0, 1)  # [U, B, H], the LSTM is time-major
        g, state = self.prediction["dec_rnn"](emb, state)
        return g.transpose(0, 1), state


class RNNTJoint(nn.Module):
    def __init__(self, j, enc_hidden, pred_hidden, vocab_size):
        super().__init__()
        jn = j["jointnet"]
        hidden = jn["joint_hidden"]
        self.pred = nn.Linear(pred_hidden, hidden)
        self.enc = nn.Linear(enc_hidden, hidden)
        activation = {"relu": nn.ReLU(), "sigmoid": nn.Sigmoid(), "tanh": nn.Tanh()}[jn.get("activation", "relu").lower()]
        dropout = jn.get("dropout", 0.0)
        self.num_classes = vocab_size + 1 + j.get("num_extra_outputs", 0)
        self.joint_net = nn.Sequential(*([activation] + ([nn.Dropout(dropout)] if dropout else [])
                                         + [nn.Linear(hidden, self.num_classes)]))

    def joint(self, f, g):
        """f: [D_enc] one encoder frame, g: [D_pred] the prediction output; raw logits."""
        return self.joint_net(self.enc(f) + self.pred(g))


class EncDecTDTModel(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        vocab_size = cfg["decoder"]["vocab_size"]
        self.preprocessor = AudioToMelSpectrogramPreprocessor(cfg["preprocessor"])
        self.encoder = ConformerEncoder(cfg["encoder"])
        self.decoder = RNNTDecoder(cfg["decoder"], vocab_size)
        self.joint = RNNTJoint(cfg["joint"], cfg["encoder"]["d_model"], self.decoder.pred_hidden, vocab_size)
        self.durations = list(cfg["model_defaults"]["tdt_durations"])
        self.max_symbols = cfg.get("decoding", {}).get("greedy", {}).get("max_symbols", 10)
        self.blank = vocab_size


def build_model(cfg):
    """The model of `cfg` (a model_config.yaml as a dict) in eval mode."""
    return EncDecTDTModel(cfg).eval()


# ----- inference -----


@torch.no_grad()
def features(model, samples):
    """samples: 1-D float tensor at the model's rate. Returns ([F, T] features, valid frames)."""
    x = samples.reshape(1, -1).to(torch.float32)
    feats, length = model.preprocessor(x, torch.tensor([x.shape[1]]))
    return feats[0], int(length[0])


@torch.no_grad()
def encode(model, feats, length):
    """feats: [F, T]. Returns ([T', D] encoder output, valid encoder frames)."""
    out, out_len = model.encoder(feats.unsqueeze(0), torch.tensor([length]))
    return out[0].transpose(0, 1), int(out_len[0])


MODEL = object()  # greedy_tdt's default: the model's own setting


@torch.no_grad()
def greedy_tdt(model, enc, enc_len, trace=None, durations=None, max_symbols=MODEL):
    """The greedy search NeMo runs for the checkpoint's `greedy_batch` strategy
    (GreedyBatchedTDTInfer, whose GreedyBatchedTDTLabelLoopingComputer
    .torch_impl this follows for one utterance): a list of (token, frame,
    duration). A blank moves on at least one frame; after `max_symbols` tokens
    on one frame, time moves on by one.

    `durations` and `max_symbols`, when given, replace the model's (what an
    engine with a mistaken convention would decode). `trace`, when a list,
    gets for every joint evaluation the gap between the best and second-best
    token logits and duration logits (how far the decision is from flipping)."""
    durations = model.durations if durations is None else durations
    max_symbols = model.max_symbols if max_symbols is MODEL else max_symbols
    n_dur = len(durations)
    hyp = []
    g, state = model.decoder.predict(None, None)
    time_idx = 0
    last_timestamp, lasts = -1, 0
    while time_idx < enc_len:
        while True:
            logits = model.joint.joint(enc[time_idx], g[0, 0])
            k = int(torch.argmax(logits[:-n_dur]))
            skip = durations[int(torch.argmax(logits[-n_dur:]))]
            if trace is not None:
                top = torch.topk(logits[:-n_dur], 2).values
                dtop = torch.topk(logits[-n_dur:], 2).values
                trace.append((float(top[0] - top[1]), float(dtop[0] - dtop[1])))
            if k == model.blank and skip == 0:
                skip = 1
            label_time = time_idx
            time_idx += skip
            if k != model.blank or time_idx >= enc_len:
                break
        if k == model.blank:
            break
        hyp.append((k, label_time, skip))
        lasts = lasts + 1 if last_timestamp == label_time else 1
        last_timestamp = label_time
        g, state = model.decoder.predict(k, state)
        if max_symbols is not None and lasts >= max_symbols and last_timestamp == time_idx:
            time_idx += 1
    return hyp

