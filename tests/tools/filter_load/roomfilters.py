"""Room-correction impulse responses as a measurement program exports them, the sweep that measures
a correction, and what the filter loader prints, for the loader's tests (plain Python: no numpy).

A typical correction: narrow cuts and boosts at the room's modes below a few hundred hertz (long
responses: a mode at 38 Hz with Q 6 rings for about 50 ms per neper) and a gentle, short shaping
above (a shelf and a broad peak), faded out at its end as such programs do.
"""

import array
import math
import re
import struct


def _peak(fs, f0, gain_db, q):
    a = 10 ** (gain_db / 40.0)
    w0 = 2 * math.pi * f0 / fs
    alpha = math.sin(w0) / (2 * q)
    b = (1 + alpha * a, -2 * math.cos(w0), 1 - alpha * a)
    den = (1 + alpha / a, -2 * math.cos(w0), 1 - alpha / a)
    return [v / den[0] for v in b] + [den[1] / den[0], den[2] / den[0]]


def _high_shelf(fs, f0, gain_db, slope=1.0):
    a = 10 ** (gain_db / 40.0)
    w0 = 2 * math.pi * f0 / fs
    alpha = math.sin(w0) / 2 * math.sqrt((a + 1 / a) * (1 / slope - 1) + 2)
    c = math.cos(w0)
    b0 = a * ((a + 1) + (a - 1) * c + 2 * math.sqrt(a) * alpha)
    b1 = -2 * a * ((a - 1) + (a + 1) * c)
    b2 = a * ((a + 1) + (a - 1) * c - 2 * math.sqrt(a) * alpha)
    a0 = (a + 1) - (a - 1) * c + 2 * math.sqrt(a) * alpha
    a1 = 2 * ((a - 1) - (a + 1) * c)
    a2 = (a + 1) - (a - 1) * c - 2 * math.sqrt(a) * alpha
    return [b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0]


def _run(sections, x):
    for b0, b1, b2, a1, a2 in sections:
        y = [0.0] * len(x)
        x1 = x2 = y1 = y2 = 0.0
        for n, v in enumerate(x):
            out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2
            x2, x1, y2, y1 = x1, v, y1, out
            y[n] = out
        x = y
    return x


def _fade_out(x, fraction=0.2):
    n = len(x)
    length = max(1, int(n * fraction))
    for i in range(length):
        x[n - length + i] *= 0.5 * (1 + math.cos(math.pi * (i + 1) / length))
    return x


def _low_pass(fs, f0, q):
    w0 = 2 * math.pi * f0 / fs
    alpha = math.sin(w0) / (2 * q)
    c = math.cos(w0)
    a0 = 1 + alpha
    return [(1 - c) / 2 / a0, (1 - c) / a0, (1 - c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0]


def correction(fs, taps, kind, peak_ms=None):
    """One loudspeaker's correction: 'minimum' phase (the modes' cuts and boosts as they are),
    'mixed' (other modes, and above them a linear-phase part that rings before its peak), 'late'
    (mixed phase as a correction of the bass's timing is: the 'mixed' one behind a zero-phase bass
    part that rings 13.5 ms ahead of the peak, its energy reaching about 40 ms; with peak_ms, its
    peak that far in) or 'linear' (the 'minimum' one's levels at linear phase: the peak in the
    middle of the taps)."""
    if kind == "late":
        # The 'mixed' part peaks 24 samples after its start.
        lead = int(0.0135 * fs) if peak_ms is None else int(round(peak_ms / 1000.0 * fs)) - 24
        x = [0.0] * lead + correction(fs, taps - lead, "mixed")
        # Forward and backward through a resonant low-pass: a zero-phase bass part around the peak.
        bass = _run([_low_pass(fs, 70, 2.0)], _run([_low_pass(fs, 70, 2.0)], x)[::-1])[::-1]
        y = [0.75 * a + 0.25 * b for a, b in zip(x, bass)]
        fade = lead // 2
        for i in range(fade):
            y[i] *= 0.5 * (1 - math.cos(math.pi * i / fade))
        return y
    if kind == "linear":
        half = taps // 2
        # Half of each section's gain forwards and half backwards: zero phase, the whole gain.
        sections = [_peak(fs, 38, -4, 6), _peak(fs, 63, 2.5, 4), _peak(fs, 110, -3, 5), _peak(fs, 220, -2, 3),
                    _high_shelf(fs, 3000, -1.5), _peak(fs, 12000, 1, 1)]
        x = [0.0] * taps
        x[half] = 0.5
        y = _run(sections, _run(sections, x)[::-1])[::-1]
        n = len(y)
        for i in range(n):
            y[i] *= 0.5 * (1 - math.cos(2 * math.pi * (i + 0.5) / n))
        return y
    if kind == "minimum":
        sections = [_peak(fs, 38, -8, 6), _peak(fs, 63, 5, 4), _peak(fs, 110, -6, 5), _peak(fs, 220, -4, 3),
                    _high_shelf(fs, 3000, -3), _peak(fs, 12000, 2, 1)]
    else:
        sections = [_peak(fs, 45, -9, 7), _peak(fs, 85, 4, 5), _peak(fs, 160, -5, 4), _peak(fs, 300, 3, 2),
                    _high_shelf(fs, 5000, -2), _peak(fs, 9000, -2, 2)]
    x = [0.0] * taps
    x[0] = 0.5
    x = _run(sections, x)
    if kind == "mixed":
        # A symmetric (linear-phase) short low-pass blended in: it rings 24 samples ahead of its peak.
        half = 24
        fc = 14000.0 / fs
        lp = []
        for i in range(-half, half + 1):
            s = 2 * fc if i == 0 else math.sin(2 * math.pi * fc * i) / (math.pi * i)
            lp.append(s * (0.5 + 0.5 * math.cos(math.pi * i / (half + 1))))
        g = [0.3 * v for v in lp]
        g[half] += 0.7
        y = [0.0] * taps
        for n in range(taps):
            acc = 0.0
            for k, gk in enumerate(g):
                if 0 <= n - k:
                    acc += gk * x[n - k]
            y[n] = acc
        x = y
    return _fade_out(x)


def write_wav(path, rate, channels, bits=32):
    """Interleaved channels as a float (bits 32) or PCM (16, 24) WAV."""
    frames = len(channels[0])
    if bits == 32:
        data = array.array("f", (channels[c][n] for n in range(frames) for c in range(len(channels)))).tobytes()
        tag = 3
    else:
        scale = 2 ** (bits - 1) - 1
        out = bytearray()
        for n in range(frames):
            for c in range(len(channels)):
                v = int(round(max(-1.0, min(1.0, channels[c][n])) * scale))
                out += v.to_bytes(bits // 8, "little", signed=True)
        data = bytes(out)
        tag = 1
    block = len(channels) * bits // 8
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, tag, len(channels), rate, rate * block, block, bits))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def sweep(rate, seconds, lead=0.5, tail=1.0, dbfs=-12.0):
    """An exponential sweep from 10 Hz to 0.95 x Nyquist, faded in and out, with silence before and
    after (the tail holds the longest response)."""
    f1, f2 = 10.0, 0.475 * rate
    n = int(seconds * rate)
    k = math.log(f2 / f1)
    amp = 10 ** (dbfs / 20.0)
    fade = int(0.01 * rate)
    out = [0.0] * int(lead * rate)
    for i in range(n):
        t = i / rate
        v = amp * math.sin(2 * math.pi * f1 * seconds / k * (math.exp(t / seconds * k) - 1))
        if i < fade:
            v *= i / fade
        elif i > n - fade:
            v *= (n - i) / fade
        out.append(v)
    out.extend([0.0] * int(tail * rate))
    return out


def reported_delay(output):
    """The filter's delay the loader prints: (samples, rate)."""
    m = re.search(r"the filter's delay is (\d+) samples \([0-9.]+ ms\) at (\d+) Hz", output)
    return (int(m.group(1)), int(m.group(2))) if m else None


def response_check(tool, run, input_spec, output_spec, reference=None, segment=None, **kwargs):
    """Runs zhp-response-check; returns (lag, max deviation, band lines)."""
    args = [tool, "--in", input_spec, "--out", output_spec]
    if reference:
        args += ["--reference", reference]
    if segment:
        args += ["--segment", segment]
    done = run(args, **kwargs)
    lag = int(re.search(r"^lag (-?\d+)$", done.stdout, re.M).group(1))
    worst = float(re.search(r"^max-deviation ([0-9.]+)$", done.stdout, re.M).group(1))
    bands = [line for line in done.stdout.splitlines() if line.startswith("band ")]
    return lag, worst, bands
