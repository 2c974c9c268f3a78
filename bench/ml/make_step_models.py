#!/usr/bin/python3
"""Writes random-weight models of the real size and shapes of the toolkit's larger models, in the
model-folder format, to time their loads and their longest single call (bench_model_step). They
reproduce each model's parameter count and the work of one call at its real input shape (layer
counts, widths, sequence lengths, output lengths), not its exact layers: speed only, outputs are
meaningless. Needs python3-torch (Debian); run by hand, never in CI, never commit the output.

    /usr/bin/python3 bench/ml/make_step_models.py /work/speed-models/steps [NAME ...]

NAME is one of: qwen3_decoder qwen3_encoder kokoro_15s sortformer segmentation wespeaker
pocket_flowlm mimi_decoder mimi_encoder silero (all when none is given). Each goes to OUTPUT/NAME.mlmodelc.
"""
import argparse
import json
import math
import os
import sys
from typing import Dict, List

import torch
import torch.nn as nn
import torch.nn.functional as F
from torch import Tensor


def feature(name, shape, dtype="float32", shape_range=None):
    f = {"name": name, "dataType": dtype, "shape": shape}
    if shape_range is not None:
        f["shapeRange"] = shape_range
    return f


def save(folder, module, inputs, outputs, states=None):
    os.makedirs(folder, exist_ok=True)
    module = module.eval()
    params = sum(p.numel() for p in module.parameters())
    scripted = torch.jit.script(module)
    scripted.save(os.path.join(folder, "model.pt"))
    description = {"inputs": inputs, "outputs": outputs, "metadata": {"generator": "random weights, speed only"}}
    if states:
        description["states"] = states
    with open(os.path.join(folder, "coremldata.bin"), "w") as f:
        json.dump(description, f, indent=1)
    print(f"wrote {folder}: {params / 1e6:.1f} M parameters", flush=True)


class Block(nn.Module):
    """Pre-norm transformer layer (self-attention over the whole sequence, then a feed-forward)."""

    def __init__(self, width: int, heads: int, ff: int):
        super().__init__()
        self.norm1 = nn.LayerNorm(width)
        self.qkv = nn.Linear(width, 3 * width)
        self.out = nn.Linear(width, width)
        self.norm2 = nn.LayerNorm(width)
        self.up = nn.Linear(width, ff)
        self.down = nn.Linear(ff, width)
        self.heads = heads

    def forward(self, x: Tensor) -> Tensor:
        b, t, w = x.shape
        q, k, v = self.qkv(self.norm1(x)).view(b, t, 3, self.heads, w // self.heads).permute(2, 0, 3, 1, 4).unbind(0)
        a = torch.softmax(torch.matmul(q, k.transpose(2, 3)) / math.sqrt(w // self.heads), -1)
        x = x + self.out(torch.matmul(a, v).transpose(1, 2).reshape(b, t, w))
        return x + self.down(F.gelu(self.up(self.norm2(x))))


class ConformerBlock(nn.Module):
    """Macaron conformer layer: half feed-forward, attention, depthwise convolution, half feed-forward."""

    def __init__(self, width: int, heads: int, ff: int, kernel: int = 9):
        super().__init__()
        self.ff1 = nn.Sequential(nn.LayerNorm(width), nn.Linear(width, ff), nn.SiLU(), nn.Linear(ff, width))
        self.att = Block(width, heads, 4)
        self.conv_norm = nn.LayerNorm(width)
        self.pw1 = nn.Conv1d(width, 2 * width, 1)
        self.dw = nn.Conv1d(width, width, kernel, padding=kernel // 2, groups=width)
        self.pw2 = nn.Conv1d(width, width, 1)
        self.ff2 = nn.Sequential(nn.LayerNorm(width), nn.Linear(width, ff), nn.SiLU(), nn.Linear(ff, width))
        self.norm = nn.LayerNorm(width)

    def forward(self, x: Tensor) -> Tensor:
        x = x + 0.5 * self.ff1(x)
        x = self.att(x)
        h = F.glu(self.pw1(self.conv_norm(x).transpose(1, 2)), dim=1)
        x = x + self.pw2(F.silu(self.dw(h))).transpose(1, 2)
        x = x + 0.5 * self.ff2(x)
        return self.norm(x)


# Decoder-only recogniser: 28 layers of 1,024 (16 query and 8 key-value heads of 128, 3,072
# feed-forward), a 512-position key-value cache kept as model state, and the 151,936-score head
# applied to the last new position only.
class Qwen3Decoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.layers = 28
        self.norm1 = nn.ModuleList([nn.LayerNorm(1024) for _ in range(28)])
        self.q = nn.ModuleList([nn.Linear(1024, 2048, bias=False) for _ in range(28)])
        self.k = nn.ModuleList([nn.Linear(1024, 1024, bias=False) for _ in range(28)])
        self.v = nn.ModuleList([nn.Linear(1024, 1024, bias=False) for _ in range(28)])
        self.o = nn.ModuleList([nn.Linear(2048, 1024, bias=False) for _ in range(28)])
        self.norm2 = nn.ModuleList([nn.LayerNorm(1024) for _ in range(28)])
        self.gate = nn.ModuleList([nn.Linear(1024, 3072, bias=False) for _ in range(28)])
        self.up = nn.ModuleList([nn.Linear(1024, 3072, bias=False) for _ in range(28)])
        self.down = nn.ModuleList([nn.Linear(3072, 1024, bias=False) for _ in range(28)])
        self.final = nn.LayerNorm(1024)
        self.head = nn.Linear(1024, 151936, bias=False)

    def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
        h = x["hidden_states"][0]
        cos = x["position_cos"][0].unsqueeze(0)
        sin = x["position_sin"][0].unsqueeze(0)
        mask = x["attention_mask"][0]
        kc = x["key_cache"]
        vc = x["value_cache"]
        s = h.shape[0]
        past = mask.shape[2] - s
        l = 0
        for norm1, q_, k_, v_, o_, norm2, gate, up, down in zip(self.norm1, self.q, self.k, self.v, self.o,
                                                                self.norm2, self.gate, self.up, self.down):
            n = norm1(h)
            q = q_(n).view(s, 16, 128).transpose(0, 1)
            k = k_(n).view(s, 8, 128).transpose(0, 1)
            v = v_(n).view(s, 8, 128).transpose(0, 1)
            q = q * cos + torch.cat([-q[:, :, 64:], q[:, :, :64]], 2) * sin
            k = k * cos + torch.cat([-k[:, :, 64:], k[:, :, :64]], 2) * sin
            kc[l, :, past:past + s] = k
            vc[l, :, past:past + s] = v
            keys = kc[l, :, :past + s].repeat_interleave(2, 0)
            values = vc[l, :, :past + s].repeat_interleave(2, 0)
            att = torch.softmax(torch.matmul(q, keys.transpose(1, 2)) * 0.08838834764831845 + mask, -1)
            h = h + o_(torch.matmul(att, values).transpose(0, 1).reshape(s, 2048))
            n = norm2(h)
            h = h + down(F.silu(gate(n)) * up(n))
            l += 1
        out: Dict[str, Tensor] = {}
        out["logits"] = self.head(self.final(h[s - 1:s])).unsqueeze(0)
        out["key_cache"] = kc
        out["value_cache"] = vc
        return out


def qwen3_decoder(folder):
    flexible = [[1, 1], [1, 512], [1024, 1024]]
    save(folder, Qwen3Decoder(),
         [feature("hidden_states", [1, -1, 1024], shape_range=flexible),
          feature("position_cos", [1, -1, 128], shape_range=[[1, 1], [1, 512], [128, 128]]),
          feature("position_sin", [1, -1, 128], shape_range=[[1, 1], [1, 512], [128, 128]]),
          feature("attention_mask", [1, 1, -1, -1], shape_range=[[1, 1], [1, 1], [1, 512], [1, 512]])],
         [feature("logits", [1, 1, 151936])],
         [feature("key_cache", [28, 8, 512, 128]), feature("value_cache", [28, 8, 512, 128])])


# Decoder-only recogniser's audio encoder: one window of 100 mel frames, 8x convolutional
# downsampling to 13 frames, 18 layers of 896 (14 heads, 3,584 feed-forward), projection to 1,024.
class Qwen3Encoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(1, 480, 3, stride=2, padding=1)
        self.conv2 = nn.Conv2d(480, 480, 3, stride=2, padding=1)
        self.conv3 = nn.Conv2d(480, 480, 3, stride=2, padding=1)
        self.proj_in = nn.Linear(480 * 16, 896)
        self.layers = nn.ModuleList([Block(896, 14, 3584) for _ in range(18)])
        self.proj1 = nn.Linear(896, 896)
        self.proj2 = nn.Linear(896, 1024)

    def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
        h = x["mel_input"].unsqueeze(1)
        h = F.gelu(self.conv3(F.gelu(self.conv2(F.gelu(self.conv1(h))))))
        b, c, f, t = h.shape
        h = self.proj_in(h.permute(0, 3, 1, 2).reshape(b, t, c * f))
        for layer in self.layers:
            h = layer(h)
        out: Dict[str, Tensor] = {}
        out["audio_features"] = self.proj2(F.gelu(self.proj1(h)))
        return out


def qwen3_encoder(folder):
    save(folder, Qwen3Encoder(), [feature("mel_input", [1, 128, 100])], [feature("audio_features", [1, 13, 1024])])


# Kokoro, fixed 15 s variant (82 M): text side (a 12-layer shared-weight text model of 768 over the
# tokens, convolutions and recurrent layers of 512), prosody at 40 frames a second, the decoder
# of 1,024 channels up to 1,200 frames and the waveform generator (512 -> 256 -> 128 channels,
# x10 and x6 upsampling, three residual blocks of kernels 3, 7, 11 with dilations 1, 3, 5 per
# stage, style-conditioned normalisation and periodic activations), then a 20-point inverse STFT
# with a hop of 5 samples: 360,000 samples at 24 kHz.
class AdaNorm(nn.Module):
    def __init__(self, channels: int):
        super().__init__()
        self.fc = nn.Linear(128, 2 * channels)

    def forward(self, x: Tensor, s: Tensor) -> Tensor:
        g, b = self.fc(s).unsqueeze(2).chunk(2, dim=1)
        return F.instance_norm(x) * (1 + g) + b


class Snake(nn.Module):
    def __init__(self, channels: int):
        super().__init__()
        self.alpha = nn.Parameter(torch.ones(1, channels, 1))

    def forward(self, x: Tensor) -> Tensor:
        return x + (1.0 / self.alpha) * torch.sin(self.alpha * x).pow(2)


class GenResBlock(nn.Module):
    def __init__(self, channels: int, kernel: int):
        super().__init__()
        dilations = [1, 3, 5]
        self.convs1 = nn.ModuleList([nn.Conv1d(channels, channels, kernel, dilation=d, padding=d * (kernel - 1) // 2)
                                     for d in dilations])
        self.convs2 = nn.ModuleList([nn.Conv1d(channels, channels, kernel, padding=(kernel - 1) // 2)
                                     for _ in dilations])
        self.norm1 = nn.ModuleList([AdaNorm(channels) for _ in dilations])
        self.norm2 = nn.ModuleList([AdaNorm(channels) for _ in dilations])
        self.act1 = nn.ModuleList([Snake(channels) for _ in dilations])
        self.act2 = nn.ModuleList([Snake(channels) for _ in dilations])

    def forward(self, x: Tensor, s: Tensor) -> Tensor:
        for c1, c2, n1, n2, a1, a2 in zip(self.convs1, self.convs2, self.norm1, self.norm2, self.act1, self.act2):
            xt = c2(a2(n2(c1(a1(n1(x, s))), s)))
            x = x + xt
        return x


class DecBlock(nn.Module):
    def __init__(self, cin: int, cout: int, upsample: bool):
        super().__init__()
        self.norm1 = AdaNorm(cin)
        self.conv1 = nn.Conv1d(cin, cout, 3, padding=1)
        self.norm2 = AdaNorm(cout)
        self.conv2 = nn.Conv1d(cout, cout, 3, padding=1)
        self.skip = nn.Conv1d(cin, cout, 1, bias=False)
        self.upsample = upsample

    def forward(self, x: Tensor, s: Tensor) -> Tensor:
        if self.upsample:
            x = F.interpolate(x, scale_factor=2.0, mode="nearest")
        h = self.conv2(F.leaky_relu(self.norm2(self.conv1(F.leaky_relu(self.norm1(x, s), 0.2)), s), 0.2))
        return (h + self.skip(x)) / math.sqrt(2.0)


class Kokoro(nn.Module):
    def __init__(self, tokens: int, frames: int):
        super().__init__()
        self.tokens = tokens
        self.frames = frames
        self.samples = frames * 2 * 300
        self.embed = nn.Embedding(178, 128)
        self.bert_in = nn.Linear(128, 768)
        self.bert = Block(768, 12, 3072)  # shared across its 12 layers
        self.bert_out = nn.Linear(768, 512)
        self.text_embed = nn.Embedding(178, 512)
        self.text_convs = nn.ModuleList([nn.Conv1d(512, 512, 5, padding=2) for _ in range(3)])
        self.text_lstm = nn.LSTM(512, 256, batch_first=True, bidirectional=True)
        self.dur_lstm = nn.LSTM(640, 256, batch_first=True, bidirectional=True)
        self.dur_proj = nn.Linear(512, 50)
        self.shared_lstm = nn.LSTM(640, 256, batch_first=True, bidirectional=True)
        self.f0 = nn.ModuleList([DecBlock(512, 512, False), DecBlock(512, 256, True), DecBlock(256, 256, False)])
        self.n = nn.ModuleList([DecBlock(512, 512, False), DecBlock(512, 256, True), DecBlock(256, 256, False)])
        self.f0_proj = nn.Conv1d(256, 1, 1)
        self.n_proj = nn.Conv1d(256, 1, 1)
        self.f0_conv = nn.Conv1d(1, 1, 3, stride=2, padding=1)
        self.n_conv = nn.Conv1d(1, 1, 3, stride=2, padding=1)
        self.encode = DecBlock(514, 1024, False)
        self.asr_res = nn.Conv1d(512, 64, 1)
        self.decode = nn.ModuleList([DecBlock(1090, 1024, False), DecBlock(1090, 1024, False),
                                     DecBlock(1090, 1024, False), DecBlock(1090, 512, True)])
        self.source = nn.Linear(9, 1)
        self.ups = nn.ModuleList([nn.ConvTranspose1d(512, 256, 20, stride=10, padding=5),
                                  nn.ConvTranspose1d(256, 128, 12, stride=6, padding=3)])
        self.noise_convs = nn.ModuleList([nn.Conv1d(22, 256, 12, stride=6, padding=3), nn.Conv1d(22, 128, 1)])
        self.noise_res = nn.ModuleList([GenResBlock(256, 7), GenResBlock(128, 11)])
        self.resblocks = nn.ModuleList([GenResBlock(256, 3), GenResBlock(256, 7), GenResBlock(256, 11),
                                        GenResBlock(128, 3), GenResBlock(128, 7), GenResBlock(128, 11)])
        self.post_act = Snake(128)
        self.conv_post = nn.Conv1d(128, 22, 7, padding=3)
        self.register_buffer("window", torch.hann_window(20))
        # Fixed-length alignment: each token spread over frames / tokens frames.
        align = torch.zeros(tokens, frames)
        per = frames // tokens
        for i in range(tokens):
            align[i, i * per:(i + 1) * per] = 1.0
        self.register_buffer("align", align)

    def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
        ids = x["input_ids"].long()
        style = x["ref_s"]
        s_dec = style[:, :128]
        s_pro = style[:, 128:]
        b = self.bert_in(self.embed(ids))
        for _ in range(12):
            b = self.bert(b)
        d_en = self.bert_out(b)
        t = self.text_embed(ids).transpose(1, 2)
        for conv in self.text_convs:
            t = F.leaky_relu(conv(t), 0.2)
        t, _ = self.text_lstm(t.transpose(1, 2))
        st = s_pro.unsqueeze(1).expand(-1, self.tokens, -1)
        d, _ = self.dur_lstm(torch.cat([d_en, st], 2))
        _ = self.dur_proj(d)
        align = self.align
        en = torch.matmul(torch.cat([d, st], 2).transpose(1, 2), align)
        p, _ = self.shared_lstm(en.transpose(1, 2))
        f0 = p.transpose(1, 2)
        nn_ = f0
        for blk in self.f0:
            f0 = blk(f0, s_pro)
        for blk in self.n:
            nn_ = blk(nn_, s_pro)
        f0 = self.f0_proj(f0)
        noise = self.n_proj(nn_)
        asr = torch.matmul(t.transpose(1, 2), align)
        h = self.encode(torch.cat([asr, self.f0_conv(f0), self.n_conv(noise)], 1), s_dec)
        res = self.asr_res(asr)
        fc = self.f0_conv(f0)
        nc = self.n_conv(noise)
        for blk in self.decode:
            h = blk(torch.cat([h, res, fc, nc], 1), s_dec)
        # Harmonic source at the sample rate from the frame-rate pitch.
        f0_up = F.interpolate(f0, scale_factor=300.0, mode="nearest")[:, 0]
        harmonics = torch.arange(1, 10, dtype=torch.float32).view(1, 1, 9)
        phase = torch.cumsum(f0_up.unsqueeze(2) * harmonics / 24000.0, 1) * 2 * math.pi
        sines = torch.sin(phase + x["random_phases"].unsqueeze(1)) * 0.1
        sines = sines + x["source_noise"].float() * 0.003
        src = torch.tanh(self.source(sines))[:, :, 0]
        spec = torch.stft(src, 20, 5, 20, self.window, return_complex=True)
        har = torch.cat([spec.abs(), spec.angle()], 1)
        i = 0
        for up, noise_conv, noise_res in zip(self.ups, self.noise_convs, self.noise_res):
            h = up(F.leaky_relu(h, 0.1))
            if i == 1:
                h = F.pad(h, [1, 0], mode="reflect")
            n = noise_res(noise_conv(har), s_dec)
            h = h[:, :, :n.shape[2]] + n[:, :, :h.shape[2]]
            acc = torch.zeros_like(h)
            j = 0
            for block in self.resblocks:
                if j // 3 == i:
                    acc = acc + block(h, s_dec)
                j += 1
            h = acc / 3.0
            i += 1
        h = self.conv_post(self.post_act(h))
        mag = torch.exp(h[:, :11])
        ph = torch.sin(h[:, 11:])
        audio = torch.istft(torch.complex(mag * torch.cos(ph), mag * torch.sin(ph)), 20, 5, 20, self.window)
        out: Dict[str, Tensor] = {}
        out["audio"] = audio[:, :self.samples]
        out["phases"] = torch.zeros(1)
        return out


def kokoro_15s(folder, tokens=249, frames=600):
    save(folder, Kokoro(tokens, frames),
         [feature("input_ids", [1, tokens], "int32"), feature("attention_mask", [1, tokens], "int32"),
          feature("ref_s", [1, 256]), feature("random_phases", [1, 9]),
          feature("source_noise", [1, frames * 600, 9], "float16")],
         [feature("audio", [1, frames * 600]), feature("phases", [1])])


# Sortformer streaming diarizer (about 117 M): a chunk of 112 mel frames through 8x convolutional
# subsampling to 14 frames of 512, joined to the 188-frame speaker cache and the 40-frame FIFO,
# 17 conformer layers of 512 over the 242 frames, then 18 transformer layers of 192 and the
# four speakers' activity.
class Sortformer(nn.Module):
    def __init__(self):
        super().__init__()
        c = 256
        self.sub1 = nn.Conv2d(1, c, 3, stride=2, padding=1)
        self.sub2 = nn.Conv2d(c, c, 3, stride=2, padding=1, groups=c)
        self.sub3 = nn.Conv2d(c, c, 1)
        self.sub4 = nn.Conv2d(c, c, 3, stride=2, padding=1, groups=c)
        self.sub5 = nn.Conv2d(c, c, 1)
        self.sub_out = nn.Linear(c * 16, 512)
        self.conformer = nn.ModuleList([ConformerBlock(512, 8, 2048) for _ in range(17)])
        self.proj = nn.Linear(512, 192)
        self.transformer = nn.ModuleList([Block(192, 8, 768) for _ in range(18)])
        self.head = nn.Linear(192, 4)

    def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
        h = x["chunk"].unsqueeze(1)
        h = F.relu(self.sub1(h))
        h = F.relu(self.sub3(self.sub2(h)))
        h = F.relu(self.sub5(self.sub4(h)))
        b, c, t, f = h.shape
        emb = self.sub_out(h.transpose(1, 2).reshape(b, t, c * f))
        h = torch.cat([x["spkcache"], x["fifo"], emb], 1)
        for layer in self.conformer:
            h = layer(h)
        h = self.proj(h)
        for layer in self.transformer:
            h = layer(h)
        out: Dict[str, Tensor] = {}
        out["speaker_preds"] = torch.sigmoid(self.head(h))
        out["chunk_pre_encoder_embs"] = emb
        out["chunk_pre_encoder_lengths"] = torch.full([1], t, dtype=torch.int32)
        return out


def sortformer(folder):
    save(folder, Sortformer(),
         [feature("chunk", [1, 112, 128]), feature("chunk_lengths", [1], "int32"),
          feature("spkcache", [1, 188, 512]), feature("spkcache_lengths", [1], "int32"),
          feature("fifo", [1, 40, 512]), feature("fifo_lengths", [1], "int32")],
         [feature("speaker_preds", [1, 242, 4]), feature("chunk_pre_encoder_lengths", [1], "int32"),
          feature("chunk_pre_encoder_embs", [1, 14, 512])])


# Speaker segmentation (about 1.5 M): learned filterbank front end on 10 s windows, 589 frames,
# four bidirectional recurrent layers of 128, powerset classes. Batched windows.
class Segmentation(nn.Module):
    def __init__(self):
        super().__init__()
        self.filters = nn.Conv1d(1, 80, 251, stride=10)
        self.norm0 = nn.InstanceNorm1d(80, affine=True)
        self.conv1 = nn.Conv1d(80, 60, 5)
        self.conv2 = nn.Conv1d(60, 60, 5)
        self.lstm = nn.LSTM(60, 128, num_layers=4, bidirectional=True, batch_first=True)
        self.lin1 = nn.Linear(256, 128)
        self.lin2 = nn.Linear(128, 128)
        self.out = nn.Linear(128, 7)

    def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
        h = F.max_pool1d(torch.abs(self.filters(x["audio"])), 3, 3)
        h = F.leaky_relu(self.norm0(h))
        h = F.leaky_relu(F.max_pool1d(self.conv1(h), 3, 3))
        h = F.leaky_relu(F.max_pool1d(self.conv2(h), 3, 3))
        h, _ = self.lstm(h.transpose(1, 2))
        h = F.leaky_relu(self.lin2(F.leaky_relu(self.lin1(h))))
        out: Dict[str, Tensor] = {}
        out["segments"] = torch.log_softmax(self.out(h), -1)
        return out


def segmentation(folder):
    save(folder, Segmentation(), [feature("audio", [-1, 1, 160000], shape_range=[[1, 32], [1, 1], [160000, 160000]])],
         [feature("segments", [-1, 589, 7])])


# Speaker embedding (about 6.6 M): 34-layer residual network of 32 to 256 channels over 80 filter
# banks of a 10 s window (998 frames), statistics pooling weighted by a speaker's frame mask,
# 256-value embedding. Batched rows.
class BasicBlock(nn.Module):
    def __init__(self, cin: int, cout: int, stride: int):
        super().__init__()
        self.c1 = nn.Conv2d(cin, cout, 3, stride=stride, padding=1, bias=False)
        self.b1 = nn.BatchNorm2d(cout)
        self.c2 = nn.Conv2d(cout, cout, 3, padding=1, bias=False)
        self.b2 = nn.BatchNorm2d(cout)
        self.skip = nn.Conv2d(cin, cout, 1, stride=stride, bias=False) if stride != 1 or cin != cout else nn.Identity()

    def forward(self, x: Tensor) -> Tensor:
        return F.relu(self.b2(self.c2(F.relu(self.b1(self.c1(x))))) + self.skip(x))


class WeSpeaker(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(1, 32, 3, padding=1, bias=False)
        blocks: List[nn.Module] = []
        cin = 32
        for cout, n, stride in [(32, 3, 1), (64, 4, 2), (128, 6, 2), (256, 3, 2)]:
            for i in range(n):
                blocks.append(BasicBlock(cin, cout, stride if i == 0 else 1))
                cin = cout
        self.blocks = nn.Sequential(*blocks)
        self.embed = nn.Linear(256 * 10 * 2, 256)

    def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
        h = self.blocks(F.relu(self.stem(x["fbank_features"].transpose(1, 2).unsqueeze(1))))
        b, c, f, t = h.shape
        h = h.reshape(b, c * f, t)
        w = F.interpolate(x["weights"].unsqueeze(1), size=t, mode="nearest")
        mean = (h * w).sum(2) / (w.sum(2) + 1e-8)
        std = torch.sqrt(((h - mean.unsqueeze(2)) ** 2 * w).sum(2) / (w.sum(2) + 1e-8) + 1e-5)
        out: Dict[str, Tensor] = {}
        out["embedding"] = self.embed(torch.cat([mean, std], 1))
        return out


def wespeaker(folder):
    save(folder, WeSpeaker(),
         [feature("fbank_features", [-1, 998, 80], shape_range=[[1, 32], [998, 998], [80, 80]]),
          feature("weights", [-1, 589], shape_range=[[1, 32], [589, 589]])],
         [feature("embedding", [-1, 256])])


# Flow-matching synthesis, the language model's step (about 76 M in six layers of 1,024, 16 heads
# of 64, 4,096 feed-forward): one new position against each layer's 512-position cache, passed in
# and returned whole as the toolkit's step models do.
class PocketFlowLm(nn.Module):
    def __init__(self):
        super().__init__()
        self.inp = nn.Linear(32, 1024)
        self.norm1 = nn.ModuleList([nn.LayerNorm(1024) for _ in range(6)])
        self.qkv = nn.ModuleList([nn.Linear(1024, 3072, bias=False) for _ in range(6)])
        self.o = nn.ModuleList([nn.Linear(1024, 1024, bias=False) for _ in range(6)])
        self.norm2 = nn.ModuleList([nn.LayerNorm(1024) for _ in range(6)])
        self.up = nn.ModuleList([nn.Linear(1024, 4096, bias=False) for _ in range(6)])
        self.down = nn.ModuleList([nn.Linear(4096, 1024, bias=False) for _ in range(6)])
        self.eos = nn.Linear(1024, 1)

    def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
        h = self.inp(x["sequence"][0])
        out: Dict[str, Tensor] = {}
        l = 0
        for norm1, qkv, o, norm2, up, down in zip(self.norm1, self.qkv, self.o, self.norm2, self.up, self.down):
            cache = x["cache" + str(l)].clone()
            pos = int(x["position" + str(l)][0].item())
            q, k, v = qkv(norm1(h)).view(1, 3, 16, 64).unbind(1)
            cache[0, 0, pos] = k[0]
            cache[1, 0, pos] = v[0]
            keys = cache[0, 0, :pos + 1].transpose(0, 1)
            values = cache[1, 0, :pos + 1].transpose(0, 1)
            att = torch.softmax(torch.matmul(q.transpose(0, 1), keys.transpose(1, 2)) / 8.0, -1)
            h = h + o(torch.matmul(att, values).transpose(0, 1).reshape(1, 1024))
            h = h + down(F.gelu(up(norm2(h))))
            out["new_cache_" + str(l)] = cache
            out["position_out" + str(l)] = x["position" + str(l)] + 1.0
            l += 1
        out["input"] = h.unsqueeze(0)
        out["eos"] = self.eos(h)[0]
        return out


def pocket_flowlm(folder):
    inputs = [feature("sequence", [1, 1, 32])]
    outputs = [feature("input", [1, 1, 1024]), feature("eos", [1])]
    for i in range(6):
        inputs += [feature(f"cache{i}", [2, 1, 512, 16, 64]), feature(f"position{i}", [1])]
        outputs += [feature(f"new_cache_{i}", [2, 1, 512, 16, 64]), feature(f"position_out{i}", [1])]
    save(folder, PocketFlowLm(), inputs, outputs)


# Flow-matching synthesis, the audio codec's decoder for one 80 ms frame (1,920 samples at 24 kHz):
# an 8-layer transformer of 512 over the frame, then transposed convolutions 512 -> 32 channels
# with strides 8, 6, 5, 4 and residual units.
class MimiDecoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.inp = nn.Linear(32, 512)
        self.layers = nn.ModuleList([Block(512, 8, 2048) for _ in range(8)])
        self.up0 = nn.ConvTranspose1d(512, 512, 4, stride=2, padding=1)
        chans = [512, 256, 128, 64, 32]
        self.pre = nn.Conv1d(512, 512, 7, padding=3)
        self.ups = nn.ModuleList([nn.ConvTranspose1d(chans[i], chans[i + 1], 2 * s, stride=s, padding=s // 2)
                                  for i, s in enumerate([8, 6, 5, 4])])
        self.res1 = nn.ModuleList([nn.Conv1d(c, c // 2, 3, padding=1) for c in chans[1:]])
        self.res2 = nn.ModuleList([nn.Conv1d(c // 2, c, 1) for c in chans[1:]])
        self.post = nn.Conv1d(32, 1, 7, padding=3)

    def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
        h = self.inp(x["latent"])
        for layer in self.layers:
            h = layer(h)
        h = self.pre(self.up0(h.transpose(1, 2)))
        for up, r1, r2 in zip(self.ups, self.res1, self.res2):
            h = up(F.elu(h))
            h = h + r2(F.elu(r1(F.elu(h))))
        out: Dict[str, Tensor] = {}
        out["audio"] = self.post(F.elu(h))[:, :, :1920]
        return out


def mimi_decoder(folder):
    save(folder, MimiDecoder(), [feature("latent", [1, 1, 32])], [feature("audio", [1, 1, 1920])])


# Flow-matching synthesis, the audio codec's encoder for voice cloning: up to 30 s of 24 kHz audio
# through convolutions of 64 -> 512 channels with strides 4, 5, 6, 8 and residual units, an
# 8-layer transformer of 512 at 25 frames a second, 2x downsampling and the 1,024-wide
# conditioning.
class MimiEncoder(nn.Module):
    def __init__(self):
        super().__init__()
        chans = [64, 128, 256, 512, 512]
        self.pre = nn.Conv1d(1, 64, 7, padding=3)
        self.res1 = nn.ModuleList([nn.Conv1d(c, c // 2, 3, padding=1) for c in chans[:4]])
        self.res2 = nn.ModuleList([nn.Conv1d(c // 2, c, 1) for c in chans[:4]])
        self.downs = nn.ModuleList([nn.Conv1d(chans[i], chans[i + 1], 2 * s, stride=s, padding=s // 2)
                                    for i, s in enumerate([4, 5, 6, 8])])
        self.post = nn.Conv1d(512, 512, 3, padding=1)
        self.layers = nn.ModuleList([Block(512, 8, 2048) for _ in range(8)])
        self.down = nn.Conv1d(512, 512, 4, stride=2, padding=1)
        self.out = nn.Linear(512, 1024)

    def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
        h = self.pre(x["audio"])
        for r1, r2, down in zip(self.res1, self.res2, self.downs):
            h = h + r2(F.elu(r1(F.elu(h))))
            h = down(F.elu(h))
        h = self.post(F.elu(h)).transpose(1, 2)
        for layer in self.layers:
            h = layer(h)
        h = self.down(h.transpose(1, 2)).transpose(1, 2)
        out: Dict[str, Tensor] = {}
        out["conditioning"] = self.out(h)
        return out


def mimi_encoder(folder):
    save(folder, MimiEncoder(), [feature("audio", [1, 1, -1], shape_range=[[1, 1], [1, 1], [24000, 720000]])],
         [feature("conditioning", [1, -1, 1024])])


# Voice activity (about 0.3 M): a learned 256-point spectrum of one 576-sample chunk, four
# convolutions, a recurrent cell of 128 and the speech probability.
class Silero(nn.Module):
    def __init__(self):
        super().__init__()
        self.stft = nn.Conv1d(1, 258, 256, stride=128, bias=False)
        self.convs = nn.ModuleList([nn.Conv1d(129, 128, 3, padding=1), nn.Conv1d(128, 64, 3, stride=2, padding=1),
                                    nn.Conv1d(64, 64, 3, stride=2, padding=1), nn.Conv1d(64, 128, 3, padding=1)])
        self.cell = nn.LSTMCell(128, 128)
        self.out = nn.Conv1d(128, 1, 1)

    def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
        spec = self.stft(F.pad(x["audio_input"].unsqueeze(1), [0, 64], mode="reflect"))
        h = torch.sqrt(spec[:, :129] ** 2 + spec[:, 129:] ** 2)
        for conv in self.convs:
            h = F.relu(conv(h))
        h = h.mean(2)
        hn, cn = self.cell(h, (x["hidden_state"], x["cell_state"]))
        out: Dict[str, Tensor] = {}
        out["vad_output"] = torch.sigmoid(self.out(F.relu(hn).unsqueeze(2)))[:, :, 0]
        out["new_hidden_state"] = hn
        out["new_cell_state"] = cn
        return out


def silero(folder):
    save(folder, Silero(),
         [feature("audio_input", [1, 576]), feature("hidden_state", [1, 128]), feature("cell_state", [1, 128])],
         [feature("vad_output", [1, 1]), feature("new_hidden_state", [1, 128]), feature("new_cell_state", [1, 128])])


BUILDERS = {
    "qwen3_decoder": qwen3_decoder,
    "qwen3_encoder": qwen3_encoder,
    "kokoro_15s": kokoro_15s,
    "sortformer": sortformer,
    "segmentation": segmentation,
    "wespeaker": wespeaker,
    "pocket_flowlm": pocket_flowlm,
    "mimi_decoder": mimi_decoder,
    "mimi_encoder": mimi_encoder,
    "silero": silero,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    torch.manual_seed(1)
    torch.set_num_threads(2)
    for name in args.names or list(BUILDERS):
        if name not in BUILDERS:
            sys.exit(f"unknown model {name}; one of {', '.join(BUILDERS)}")
        BUILDERS[name](os.path.join(args.output, name + ".mlmodelc"))


if __name__ == "__main__":
    main()
