#!/usr/bin/python3
"""Writes a random-weight recogniser bundle of the real v3 architecture and size (about 627 M
parameters, 2.4 GB) in the model-folder format, for speed measurements only: its transcripts
are meaningless. Needs python3-torch (Debian); run by hand, never in CI, and never commit the
output.

    /usr/bin/python3 bench/asr/make_real_size_bundle.py /work/speed-models/fp32
    /usr/bin/python3 bench/asr/make_real_size_bundle.py --int8-encoder /work/speed-models/int8

The output folder gets the repository folder "parakeet-tdt-0.6b-v3" inside it, holding
Preprocessor, Encoder, Decoder and JointDecision (.mlmodelc) and parakeet_vocab.json.
"""
import argparse
import json
import math
import os
from typing import Dict, Tuple

import torch
import torch.nn as nn
import torch.nn.functional as F
from torch import Tensor

SAMPLE_RATE = 16000
WINDOW_SAMPLES = 240000
N_FFT = 512
WIN_LENGTH = 400
HOP = 160
N_MELS = 128
D_MODEL = 1024
N_LAYERS = 24
N_HEADS = 8
FF_DIM = 4096
CONV_KERNEL = 9
SUB_CHANNELS = 256
PRED_DIM = 640
VOCAB = 8192
BLANK = VOCAB
DURATIONS = 5


def mel_filterbank() -> Tensor:
    """Slaney-scale triangular filters, area-normalised, [N_MELS, N_FFT // 2 + 1]."""

    def hz_to_mel(f):
        f = torch.as_tensor(f, dtype=torch.float64)
        lin = f / (200.0 / 3)
        log = 15.0 + torch.log(torch.clamp(f, min=1e-10) / 1000.0) / (math.log(6.4) / 27.0)
        return torch.where(f >= 1000.0, log, lin)

    def mel_to_hz(m):
        lin = m * (200.0 / 3)
        log = 1000.0 * torch.exp((m - 15.0) * (math.log(6.4) / 27.0))
        return torch.where(m >= 15.0, log, lin)

    freqs = torch.linspace(0, SAMPLE_RATE / 2, N_FFT // 2 + 1, dtype=torch.float64)
    points = mel_to_hz(torch.linspace(float(hz_to_mel(0.0)), float(hz_to_mel(SAMPLE_RATE / 2)), N_MELS + 2,
                                      dtype=torch.float64))
    fb = torch.zeros(N_MELS, freqs.numel(), dtype=torch.float64)
    for m in range(N_MELS):
        lo, mid, hi = points[m], points[m + 1], points[m + 2]
        up = (freqs - lo) / (mid - lo)
        down = (hi - freqs) / (hi - mid)
        fb[m] = torch.clamp(torch.minimum(up, down), min=0.0) * (2.0 / (hi - lo))
    return fb.float()


class Preprocessor(nn.Module):
    """Pre-emphasis, 25 ms Hann window every 10 ms, 512-point power spectrum, 128 log-mel bands,
    per-band normalisation over the valid frames; frames past the valid length are zero."""

    def __init__(self):
        super().__init__()
        self.register_buffer("window", torch.hann_window(WIN_LENGTH, periodic=False))
        self.register_buffer("filters", mel_filterbank())

    def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
        audio = x["audio_signal"]
        length = x["audio_length"].long()
        audio = torch.cat([audio[:, :1], audio[:, 1:] - 0.97 * audio[:, :-1]], dim=1)
        spec = torch.stft(audio, n_fft=512, hop_length=160, win_length=400, window=self.window,
                          center=True, pad_mode="constant", return_complex=True)
        power = spec.real * spec.real + spec.imag * spec.imag
        mel = torch.log(torch.matmul(self.filters, power) + 5.960464477539063e-08)
        frames = mel.shape[2]
        valid = torch.clamp(length // 160 + 1, max=frames)
        keep = (torch.arange(frames).unsqueeze(0) < valid.unsqueeze(1)).unsqueeze(1)
        count = valid.to(mel.dtype).view(-1, 1, 1)
        mean = mel.masked_fill(~keep, 0.0).sum(2, keepdim=True) / count
        centred = (mel - mean).masked_fill(~keep, 0.0)
        std = torch.sqrt(centred.pow(2).sum(2, keepdim=True) / torch.clamp(count - 1.0, min=1.0)) + 1e-5
        mel = (centred / std).masked_fill(~keep, 0.0)
        out: Dict[str, Tensor] = {}
        out["mel"] = mel
        out["mel_length"] = valid.int()
        return out


class FeedForward(nn.Module):
    def __init__(self):
        super().__init__()
        self.norm = nn.LayerNorm(D_MODEL)
        self.linear1 = nn.Linear(D_MODEL, FF_DIM)
        self.linear2 = nn.Linear(FF_DIM, D_MODEL)

    def forward(self, x: Tensor) -> Tensor:
        return self.linear2(F.silu(self.linear1(self.norm(x))))


class RelPositionAttention(nn.Module):
    def __init__(self):
        super().__init__()
        self.norm = nn.LayerNorm(D_MODEL)
        self.heads = N_HEADS
        self.width = D_MODEL
        self.head_dim = D_MODEL // N_HEADS
        self.linear_q = nn.Linear(D_MODEL, D_MODEL)
        self.linear_k = nn.Linear(D_MODEL, D_MODEL)
        self.linear_v = nn.Linear(D_MODEL, D_MODEL)
        self.linear_out = nn.Linear(D_MODEL, D_MODEL)
        self.linear_pos = nn.Linear(D_MODEL, D_MODEL, bias=False)
        self.pos_bias_u = nn.Parameter(torch.randn(N_HEADS, self.head_dim) * 0.02)
        self.pos_bias_v = nn.Parameter(torch.randn(N_HEADS, self.head_dim) * 0.02)

    def forward(self, x: Tensor, pos: Tensor, key_pad: Tensor) -> Tensor:
        b, t, _ = x.shape
        h = self.norm(x)
        q = self.linear_q(h).view(b, t, self.heads, self.head_dim)
        k = self.linear_k(h).view(b, t, self.heads, self.head_dim).transpose(1, 2)
        v = self.linear_v(h).view(b, t, self.heads, self.head_dim).transpose(1, 2)
        p = self.linear_pos(pos).view(1, -1, self.heads, self.head_dim).transpose(1, 2)
        ac = torch.matmul((q + self.pos_bias_u).transpose(1, 2), k.transpose(2, 3))
        bd = torch.matmul((q + self.pos_bias_v).transpose(1, 2), p.transpose(2, 3))
        # Relative shift: row i keeps the distances i - j for j in [0, t).
        n = bd.shape[3]
        bd = F.pad(bd, [1, 0]).view(b, self.heads, n + 1, t)[:, :, 1:].reshape(b, self.heads, t, n)[:, :, :, :t]
        scores = (ac + bd) / math.sqrt(self.head_dim)
        scores = scores.masked_fill(key_pad.view(b, 1, 1, t), -10000.0)
        attn = torch.softmax(scores, dim=-1)
        ctx = torch.matmul(attn, v).transpose(1, 2).reshape(b, t, self.width)
        return self.linear_out(ctx)


class ConvolutionModule(nn.Module):
    def __init__(self):
        super().__init__()
        self.norm = nn.LayerNorm(D_MODEL)
        self.pointwise1 = nn.Conv1d(D_MODEL, 2 * D_MODEL, 1)
        self.depthwise = nn.Conv1d(D_MODEL, D_MODEL, CONV_KERNEL, padding=CONV_KERNEL // 2, groups=D_MODEL)
        self.batch_norm = nn.BatchNorm1d(D_MODEL)
        self.pointwise2 = nn.Conv1d(D_MODEL, D_MODEL, 1)

    def forward(self, x: Tensor, pad: Tensor) -> Tensor:
        h = self.norm(x).transpose(1, 2)
        h = F.glu(self.pointwise1(h), dim=1)
        h = h.masked_fill(pad.unsqueeze(1), 0.0)
        h = F.silu(self.batch_norm(self.depthwise(h)))
        return self.pointwise2(h).transpose(1, 2)


class ConformerLayer(nn.Module):
    def __init__(self):
        super().__init__()
        self.ff1 = FeedForward()
        self.attention = RelPositionAttention()
        self.conv = ConvolutionModule()
        self.ff2 = FeedForward()
        self.norm_out = nn.LayerNorm(D_MODEL)

    def forward(self, x: Tensor, pos: Tensor, pad: Tensor) -> Tensor:
        x = x + 0.5 * self.ff1(x)
        x = x + self.attention(x, pos, pad)
        x = x + self.conv(x, pad)
        x = x + 0.5 * self.ff2(x)
        return self.norm_out(x)


class Encoder(nn.Module):
    """8x depthwise-striding subsampling, then 24 conformer layers of width 1024."""

    def __init__(self):
        super().__init__()
        c = SUB_CHANNELS
        self.sub = nn.ModuleList([
            nn.Conv2d(1, c, 3, stride=2, padding=1),
            nn.Conv2d(c, c, 3, stride=2, padding=1, groups=c), nn.Conv2d(c, c, 1),
            nn.Conv2d(c, c, 3, stride=2, padding=1, groups=c), nn.Conv2d(c, c, 1),
        ])
        self.sub_out = nn.Linear(c * (N_MELS // 8), D_MODEL)
        self.layers = nn.ModuleList([ConformerLayer() for _ in range(N_LAYERS)])
        self.width = D_MODEL

    def positions(self, t: int) -> Tensor:
        distance = torch.arange(t - 1, -t, -1, dtype=torch.float32).unsqueeze(1)
        rate = torch.exp(torch.arange(0, self.width, 2, dtype=torch.float32) * (-math.log(10000.0) / self.width))
        pe = torch.zeros(2 * t - 1, self.width)
        pe[:, 0::2] = torch.sin(distance * rate)
        pe[:, 1::2] = torch.cos(distance * rate)
        return pe.unsqueeze(0)

    def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
        mel = x["mel"]
        length = x["mel_length"].long()
        h = mel.transpose(1, 2).unsqueeze(1)
        h = F.relu(self.sub[0](h))
        h = F.relu(self.sub[2](self.sub[1](h)))
        h = F.relu(self.sub[4](self.sub[3](h)))
        b, c, t, f = h.shape
        h = self.sub_out(h.transpose(1, 2).reshape(b, t, c * f))
        for _ in range(3):
            length = torch.div(length - 1, 2, rounding_mode="floor") + 1
        length = torch.clamp(length, max=t)
        pad = torch.arange(t).unsqueeze(0) >= length.unsqueeze(1)
        pos = self.positions(t)
        for layer in self.layers:
            h = layer(h, pos, pad)
        out: Dict[str, Tensor] = {}
        out["encoder"] = h.transpose(1, 2)
        out["encoder_length"] = length.int()
        return out


class Decoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.embedding = nn.Embedding(VOCAB + 1, PRED_DIM, padding_idx=BLANK)
        self.lstm = nn.LSTM(PRED_DIM, PRED_DIM, num_layers=2)

    def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
        targets = x["targets"].long()
        emb = self.embedding(targets).transpose(0, 1)
        y, (h, c) = self.lstm(emb, (x["h_in"], x["c_in"]))
        out: Dict[str, Tensor] = {}
        out["decoder"] = y.permute(1, 2, 0)
        out["h_out"] = h
        out["c_out"] = c
        return out


class Joint(nn.Module):
    def __init__(self):
        super().__init__()
        self.enc = nn.Linear(D_MODEL, PRED_DIM)
        self.pred = nn.Linear(PRED_DIM, PRED_DIM)
        self.out = nn.Linear(PRED_DIM, VOCAB + 1 + DURATIONS)
        self.tokens = VOCAB + 1

    def logits(self, e: Tensor, d: Tensor) -> Tuple[Tensor, Tensor]:
        h = F.relu(self.enc(e) + self.pred(d))
        z = self.out(h)
        return z[..., : self.tokens], z[..., self.tokens:]

    def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
        tokens, durations = self.logits(x["encoder_step"][:, :, 0], x["decoder_step"][:, :, 0])
        probs = torch.softmax(tokens, dim=-1)
        prob, token = probs.max(dim=-1)
        out: Dict[str, Tensor] = {}
        out["token_id"] = token.int().view(1, 1, 1)
        out["token_prob"] = prob.view(1, 1, 1)
        out["duration"] = durations.argmax(dim=-1).int().view(1, 1, 1)
        return out


def speech_like(seconds: float, seed: int) -> Tensor:
    """Voiced syllables (a wandering pitch with harmonics) between short pauses, plus noise."""
    g = torch.Generator().manual_seed(seed)
    n = int(seconds * SAMPLE_RATE)
    t = torch.arange(n, dtype=torch.float64) / SAMPLE_RATE
    pitch = 120.0 + 30.0 * torch.sin(2 * math.pi * 0.7 * t)
    phase = 2 * math.pi * torch.cumsum(pitch, 0) / SAMPLE_RATE
    voice = sum(torch.sin(k * phase) / k for k in range(1, 8))
    envelope = torch.clamp(torch.sin(2 * math.pi * 3.0 * t), min=0.0)
    noise = torch.randn(n, generator=g, dtype=torch.float64) * 0.01
    return (0.1 * voice * envelope + noise).float()


def feature(name, shape, dtype="float32", shape_range=None):
    f = {"name": name, "dataType": dtype, "shape": shape}
    if shape_range is not None:
        f["shapeRange"] = shape_range
    return f


def save(folder, module, inputs, outputs, quantize=False):
    os.makedirs(folder, exist_ok=True)
    module = module.eval()
    if quantize:
        module = torch.ao.quantization.quantize_dynamic(module, {nn.Linear}, dtype=torch.qint8)
    scripted = torch.jit.script(module)
    scripted.save(os.path.join(folder, "model.pt"))
    with open(os.path.join(folder, "coremldata.bin"), "w") as f:
        json.dump({"inputs": inputs, "outputs": outputs, "metadata": {"generator": "random weights, speed only"}}, f,
                  indent=1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output", help="folder to hold parakeet-tdt-0.6b-v3/")
    parser.add_argument("--int8-encoder", action="store_true", help="dynamic int8 quantisation of the encoder")
    parser.add_argument("--fixed-length", action="store_true",
                        help="declare fixed 15 s window shapes instead of a flexible audio length")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    torch.manual_seed(args.seed)
    torch.backends.quantized.engine = "onednn"
    torch.set_num_threads(4)

    repo = os.path.join(args.output, "parakeet-tdt-0.6b-v3")
    pre, enc, dec, joint = Preprocessor(), Encoder().eval(), Decoder().eval(), Joint().eval()
    params = sum(p.numel() for m in (enc, dec, joint) for p in m.parameters())
    print(f"parameters: {params / 1e6:.1f} M")

    # Random batch-norm statistics, as a trained model has.
    for layer in enc.layers:
        layer.conv.batch_norm.running_mean.normal_(0.0, 0.1)
        layer.conv.batch_norm.running_var.uniform_(0.5, 1.5)

    # Bias the joint like speech: a token on about one frame in three, duration mostly one frame.
    with torch.inference_mode():
        audio = speech_like(15.0, args.seed).unsqueeze(0)
        m = pre({"audio_signal": audio, "audio_length": torch.tensor([audio.shape[1]], dtype=torch.int32)})
        e = enc(m)["encoder"][0].transpose(0, 1)
        h0 = torch.zeros(2, 1, PRED_DIM)
        d = dec({"targets": torch.zeros(1, 1, dtype=torch.int32), "target_length": torch.ones(1, dtype=torch.int32),
                 "h_in": h0, "c_in": h0})["decoder"][:, :, 0]
        tokens, _ = joint.logits(e, d.expand(e.shape[0], -1))
        margin = tokens[:, :BLANK].max(dim=1).values - tokens[:, BLANK]
        joint.out.bias[BLANK] += torch.quantile(margin, 2.0 / 3.0)
        joint.out.bias[VOCAB + 1 + 1] += 4.0

    fixed = args.fixed_length
    n = WINDOW_SAMPLES
    mel_frames = n // HOP + 1
    enc_frames = (mel_frames - 1) // 8 + 1
    i32 = "int32"
    save(os.path.join(repo, "Preprocessor.mlmodelc"), pre,
         [feature("audio_signal", [1, n] if fixed else [1, -1], shape_range=None if fixed else [[1, 1], [1, n]]),
          feature("audio_length", [1], i32)],
         [feature("mel", [1, N_MELS, mel_frames] if fixed else [1, N_MELS, -1]), feature("mel_length", [1], i32)])
    save(os.path.join(repo, "Encoder.mlmodelc"), enc,
         [feature("mel", [1, N_MELS, mel_frames] if fixed else [1, N_MELS, -1],
                  shape_range=None if fixed else [[1, 1], [N_MELS, N_MELS], [1, mel_frames]]),
          feature("mel_length", [1], i32)],
         [feature("encoder", [1, D_MODEL, enc_frames] if fixed else [1, D_MODEL, -1]),
          feature("encoder_length", [1], i32)],
         quantize=args.int8_encoder)
    save(os.path.join(repo, "Decoder.mlmodelc"), dec,
         [feature("targets", [1, 1], i32), feature("target_length", [1], i32), feature("h_in", [2, 1, PRED_DIM]),
          feature("c_in", [2, 1, PRED_DIM])],
         [feature("decoder", [1, PRED_DIM, 1]), feature("h_out", [2, 1, PRED_DIM]), feature("c_out", [2, 1, PRED_DIM])])
    save(os.path.join(repo, "JointDecision.mlmodelc"), joint,
         [feature("encoder_step", [1, D_MODEL, 1]), feature("decoder_step", [1, PRED_DIM, 1])],
         [feature("token_id", [1, 1, 1], i32), feature("token_prob", [1, 1, 1]), feature("duration", [1, 1, 1], i32)])
    with open(os.path.join(repo, "parakeet_vocab.json"), "w") as f:
        json.dump([("\u2581" if i % 4 == 0 else "") + f"p{i}" for i in range(VOCAB)], f)
    print("wrote", repo)


if __name__ == "__main__":
    main()
