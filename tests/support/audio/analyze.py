#!/usr/bin/python3
"""Measures a captured WAV file: where sound starts and ends, how many separate sounding stretches
there are, and, over the steady part of each channel's first stretch, its frequency, its level,
clicks (second differences that a pure sine of that frequency and level cannot have) and gaps (runs
of 64 or more exact zeros).

  analyze.py file.wav [--freq HZ] [--dbfs DB] [--tol-db 0.1] [--tol-freq 0.01] [--channels 0,1]
                      [--segments N] [--duration-ms MS --tol-ms MS] [--silent-channels 2,3]
                      [--ignore-clicks]

Prints one line per channel; with any expectation given, also PASS or FAIL, and exits 1 on FAIL.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from peerkit import audio  # noqa: E402

SOUND = 1e-4          # a sample above this is sound
SEGMENT_GAP_S = 0.05  # silence longer than this separates two sounding stretches
EDGE_S = 0.02         # fades and onsets left out of the steady part


def read_wav(path):
    try:
        return audio.read_wav(path)
    except (AssertionError, OSError) as e:
        raise SystemExit("analyze.py: %s" % e)


def segments(x, rate):
    """Sounding stretches as (first, last) sample indexes."""
    out, start, last, gap = [], None, None, int(SEGMENT_GAP_S * rate)
    for i, v in enumerate(x):
        if abs(v) > SOUND:
            if start is None:
                start = i
            elif i - last > gap:
                out.append((start, last))
                start = i
            last = i
    if start is not None:
        out.append((start, last))
    return out


def measure(x, rate):
    segs = segments(x, rate)
    if not segs:
        return None
    first, last = segs[0]
    trim = int(EDGE_S * rate)
    begin, end = (first + trim, last + 1 - trim) if last - first > 4 * trim else (first, last + 1)
    if end - begin < 16:
        begin, end = first, max(last + 1, first + 16)
    m = audio.measure(x, rate, begin, end - begin)
    return dict(first_ms=1000.0 * first / rate, last_ms=1000.0 * last / rate,
                dur_ms=1000.0 * (last - first + 1) / rate, segments=len(segs), freq=m["frequency"],
                dbfs=m["level"] if m["level"] != -float("inf") else -999.0,
                clicks=len(m["clicks"]), click_ms=[round(1000.0 * i / rate, 1) for i in m["clicks"][:6]],
                gaps=m["gaps"])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("wav")
    p.add_argument("--freq", type=float)
    p.add_argument("--dbfs", type=float)
    p.add_argument("--tol-db", type=float, default=0.1)
    p.add_argument("--tol-freq", type=float, default=0.01, help="relative")
    p.add_argument("--channels", default="0,1", help="channels that must carry the tone")
    p.add_argument("--silent-channels", default="", help="channels that must be silent")
    p.add_argument("--segments", type=int, help="sounding stretches expected on the tone channels")
    p.add_argument("--duration-ms", type=float)
    p.add_argument("--tol-ms", type=float, default=30.0)
    p.add_argument("--ignore-clicks", action="store_true", help="an abrupt end is expected")
    a = p.parse_args()
    rate, chans = read_wav(a.wav)
    tone = [int(c) for c in a.channels.split(",") if c != ""]
    silent = [int(c) for c in a.silent_channels.split(",") if c != ""]
    checking = any(v is not None for v in (a.freq, a.dbfs, a.segments, a.duration_ms)) or bool(silent)
    ok = True
    for c, x in enumerate(chans):
        m = measure(x, rate)
        if m is None:
            print("ch%d: silence" % c)
        else:
            print("ch%d: start %.1f ms, %.0f ms long, %d stretch(es), %.2f Hz, %.3f dBFS, clicks %d %s, gaps %d"
                  % (c, m["first_ms"], m["dur_ms"], m["segments"], m["freq"], m["dbfs"], m["clicks"],
                     m["click_ms"], m["gaps"]))
        if c in silent and m is not None:
            ok = False
        if c not in tone:
            continue
        if m is None:
            ok = ok and not checking
            continue
        if a.freq is not None and abs(m["freq"] - a.freq) > a.tol_freq * a.freq:
            ok = False
        if a.dbfs is not None and abs(m["dbfs"] - a.dbfs) > a.tol_db:
            ok = False
        if a.segments is not None and m["segments"] != a.segments:
            ok = False
        if a.duration_ms is not None and abs(m["dur_ms"] - a.duration_ms) > a.tol_ms:
            ok = False
        if checking and not a.ignore_clicks and (m["clicks"] or m["gaps"]):
            ok = False
    for c in tone + silent:
        if c >= len(chans):
            print("ch%d: missing" % c)
            ok = False
    if checking:
        print("PASS" if ok else "FAIL")
        sys.exit(0 if ok else 1)


main()
