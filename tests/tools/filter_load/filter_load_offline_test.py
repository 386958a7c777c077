#!/usr/bin/python3
"""The filter loader offline (in a network namespace of its own): WAV room corrections made as a measurement program exports them go
through zhp-filter-load --dry-run into a slot file, which zhp-slot-player plays through the
runtime as the device does; a sweep through it must come out with the WAV's response
(third-octave bands, 20 Hz to 20 kHz, within 0.5 dB) at the delay the loader reports: at 48 kHz
minimum-, mixed- and short linear-phase corrections and a mixed-phase one that peaks 13.5 ms in,
at 96 kHz the same but the linear-phase one. Responses the cells cannot hold are refused with the
reason, or with --force cut with the figure said; a boost above +12 dB is warned of, above +20 dB
refused without --force; files the loader cannot use are refused in one line and no slot file is
written. Against the endpoint test host (which verifies signed filters with a
key it is given): a filter signed with the matching key is stored and activated, one signed with
another key is refused in one line and stores nothing.

Usage: filter_load_offline_test.py --loader zhp-filter-load --player zhp-slot-player
                                   --check zhp-response-check --host zhp-endpoint-host --device FILE
"""

import argparse
import array
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402
import roomfilters as rf  # noqa: E402

# The options, filled in by peerkit.main().
ARGS = kit.args


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=kwargs.pop("timeout", 300), **kwargs)


def play_through(folder, slot, rate, channels, name):
    """The sweep on every channel through the slot; returns (input WAV, output WAV, runtime latency)."""
    sweep = rf.sweep(rate, 6.0)
    raw_in = os.path.join(folder, name + "-in.f32")
    raw_out = os.path.join(folder, name + "-out.f32")
    with open(raw_in, "wb") as f:
        f.write(array.array("f", (v for v in sweep for _ in range(channels))).tobytes())
    done = run([ARGS.player, "--slot", slot, "--rate", str(rate), "--in", raw_in, "--out", raw_out])
    if not check(done.returncode == 0, "%s: the slot player plays the slot (%s)" % (name, done.stderr.strip())):
        return None
    latency = int(done.stderr.split("latency:")[1].split()[0])
    out = array.array("f")
    with open(raw_out, "rb") as f:
        out.frombytes(f.read())
    wav_in = os.path.join(folder, name + "-in.wav")
    wav_out = os.path.join(folder, name + "-out.wav")
    rf.write_wav(wav_in, rate, [sweep])
    rf.write_wav(wav_out, rate, [list(out[c::channels]) for c in range(channels)])
    return wav_in, wav_out, latency


def scenario_reproduces(folder, rate, taps, kinds):
    """kinds: (kind, taps or None for `taps`, bits) per loudspeaker, one mono WAV each."""
    name = "rc%d" % rate
    wavs = []
    for channel, (kind, length, bits) in enumerate(kinds):
        wavs.append(os.path.join(folder, "%s-%d-%s.wav" % (name, channel, kind)))
        rf.write_wav(wavs[-1], rate, [rf.correction(rate, length or taps, kind)], bits=bits)
    slot = os.path.join(folder, name + ".slot")
    done = run([ARGS.loader, "--slot", "1", "--name", "Lounge", "--dry-run", slot] + wavs)
    print(done.stdout + done.stderr, flush=True)
    if not check(done.returncode == 0 and os.path.exists(slot), "%d Hz: the loader writes the slot file" % rate):
        return
    delay = rf.reported_delay(done.stdout)
    check(delay is not None and delay[1] == rate, "%d Hz: the loader reports the filter's delay (%s)" % (rate, delay))
    played = play_through(folder, slot, rate, len(wavs), name)
    if played is None or delay is None:
        return
    wav_in, wav_out, latency = played
    said = [float(x) for x in re.findall(r"^\s+loudspeaker \d+ <- [^:]+: plays within ([0-9.]+) dB", done.stdout, re.M)]
    for channel, (reference, (kind, _, _)) in enumerate(zip(wavs, kinds)):
        lag, worst, bands = rf.response_check(ARGS.check, run, wav_in + ":0", "%s:%d" % (wav_out, channel), reference)
        print("\n".join(bands), flush=True)
        check(worst <= 0.5, "%d Hz, %s phase: the played response is the WAV's within %.2f dB (third octaves, "
              "20 Hz up to the one at 20 kHz)" % (rate, kind, worst))
        check(len(said) == len(kinds) and abs(said[channel] - worst) <= 0.1,
              "%d Hz, %s phase: played %.3f dB off the WAV, the loader said %s" % (rate, kind, worst, said))
        # On top of the filter's delay: the runtime's block (the smallest power of two not below
        # rate / 500; the reframer holds one) and above 48 kHz the round trip of its sub-sampling
        # path (38 samples at 96 kHz), which it has with or without a filter.
        block = 1
        while block < rate // 500:
            block *= 2
        own = block + (38 if rate == 96000 else 0)
        check(lag == delay[0] + own, "%d Hz, %s phase: played %d samples late = the filter's delay %d + the "
              "runtime's own %d (it reports %d)" % (rate, kind, lag, delay[0], own, latency))


def scenario_cuts(folder):
    """Responses the cells cannot hold: refused with the reason; with --force sent as the best the
    cells allow, and the report says what was left out."""
    rate = 48000
    # Energy above the low band spread over 60 ms: a click 40 ms after the main one.
    spread = rf.correction(rate, 16384, "minimum")
    for i, v in enumerate(rf.correction(rate, 64, "mixed")):
        spread[1920 + i] += v - (0.5 if i == 0 else 0.0)
    spread_wav = os.path.join(folder, "spread.wav")
    # Longer than the low-rate taps reach (1024 taps at 3 kHz: 341 ms): a 1 s response whose mode
    # rings on.
    long = rf.correction(rate, 48000, "minimum")
    for n in range(48000):
        long[n] += 0.05 * (0.9999 ** n) * (1 if (n // 400) % 2 == 0 else -1) * (n > 20000)
    long_wav = os.path.join(folder, "long.wav")
    rf.write_wav(spread_wav, rate, [spread, spread])
    rf.write_wav(long_wav, rate, [long, long])
    slot = os.path.join(folder, "spread.slot")
    done = run([ARGS.loader, "--slot", "1", "--dry-run", slot, spread_wav])
    lines = done.stderr.strip().splitlines()
    check(done.returncode == 1 and len(lines) == 1 and "off the WAV from " in lines[0] and
          "spreads over more than the 21.3 ms that the 1024 full-rate taps hold" in lines[0] and
          "--force" in lines[0] and not os.path.exists(slot),
          "a response whose high band spreads out: refused in one line with the reason (%r)" % done.stderr)
    done = run([ARGS.loader, "--slot", "1", "--force", "--dry-run", slot, spread_wav])
    print(done.stdout, flush=True)
    check(done.returncode == 0 and "sent with --force: plays up to " in done.stdout and
          "spreads over more than 1024 full-rate taps (21.3 ms)" in done.stdout and
          " dB of the energy left out" in done.stdout, "with --force the loader sends it and says what it left out")
    done = run([ARGS.loader, "--slot", "1", "--force", "--dry-run", os.path.join(folder, "long.slot"), long_wav])
    print(done.stdout, flush=True)
    check(done.returncode == 0 and "cut at " in done.stdout and "dB of the energy left out" in done.stdout,
          "a response longer than the cells reach: the loader says where it cut and how much it left out")
    # Report lines that contradict nothing: what fits says nothing of what was left out.
    good = run([ARGS.loader, "--slot", "1", "--dry-run", os.path.join(folder, "good.slot"),
                os.path.join(folder, "rc48000-0-minimum.wav"), os.path.join(folder, "rc48000-1-mixed.wav")])
    lines = [l for l in good.stdout.splitlines() if l.strip().startswith("loudspeaker ")]
    check(len(lines) == 2 and all("plays within 0.0" in l for l in lines) and "cut at" not in good.stdout and
          "spreads" not in good.stdout and "left out" not in good.stdout,
          "a response that fits: one line per loudspeaker with its error, nothing said to be left out (%r)" % lines)


def scenario_refusals(folder):
    rate = 48000
    short = rf.correction(rate, 2048, "minimum")
    files = {}
    for name, fs in (("r22050.wav", 22050), ("r48000.wav", 48000), ("r44100.wav", 44100)):
        files[name] = os.path.join(folder, name)
        rf.write_wav(files[name], fs, [short])
    files["empty.wav"] = os.path.join(folder, "empty.wav")
    open(files["empty.wav"], "wb").close()
    hostile = bytearray(open(files["r48000.wav"], "rb").read())
    hostile[40:44] = (0x7FFFFFF0).to_bytes(4, "little")  # the data chunk claims 2 GiB
    files["hostile.wav"] = os.path.join(folder, "hostile.wav")
    open(files["hostile.wav"], "wb").write(bytes(hostile))
    for name, gain in (("boost18.wav", 18.0), ("boost26.wav", 26.0)):
        files[name] = os.path.join(folder, name)
        rf.write_wav(files[name], rate, [[10 ** (gain / 20.0)] + [0.0] * 2047])
    for name, taps in (("linear.wav", 16384),):
        files[name] = os.path.join(folder, name)
        rf.write_wav(files[name], rate, [rf.correction(rate, taps, "linear")])
    cases = [
        ("a rate no variant takes", ["r22050.wav"], "22050 Hz; the device takes 44100, 48000, 88200, 96000, "
                                                    "176400, 192000 Hz"),
        ("a boost above the hard bound", ["boost26.wav"], "boost26.wav boosts by +26.0 dB at every frequency, more "
                                                          "than the +20.0 dB this loader sends without --force"),
        ("a linear-phase correction whose peak lies beyond the full-rate taps", ["linear.wav"],
         "linear.wav: the device would play it more than the 1.0 dB this loader allows off the WAV from 1587 Hz"),
        ("the same: the cause and what would fit", ["linear.wav"],
         "its part above 1500 Hz peaks at 170.7 ms, where the device's full-rate taps do not reach (they cover 0.0 to "
         "113.6 ms); a shorter or minimum-phase export, its peak before 108 ms, fits"),
        ("an empty file", ["empty.wav"], "empty.wav: the file is empty"),
        ("a hostile header", ["hostile.wav"], "hostile.wav: the \"data\" chunk claims 2147483632 bytes"),
        ("files at two rates", ["r48000.wav", "r44100.wav"], "r44100.wav: 44100 Hz, but r48000.wav is at 48000 Hz"),
        ("a missing file", ["missing.wav"], "missing.wav: cannot open the file"),
    ]
    for what, names, says in cases:
        slot = os.path.join(folder, "refused.slot")
        done = run([ARGS.loader, "--slot", "1", "--dry-run", slot] + [files.get(n, os.path.join(folder, n))
                                                                      for n in names])
        lines = done.stderr.strip().splitlines()
        check(done.returncode == 1 and len(lines) == 1 and says in lines[0] and not os.path.exists(slot),
              "%s: refused in one line, no slot file (%d, %r)" % (what, done.returncode, done.stderr.strip()))
    done = run([ARGS.loader, "--help"])
    check(done.returncode == 0 and "--slot N" in done.stdout and "--dry-run" in done.stdout, "--help tells the usage")
    done = run([ARGS.loader, "--name", "x", files["r48000.wav"]])
    check(done.returncode == 2 and "--slot is required" in done.stderr, "no --slot: a usage error")
    done = run([ARGS.loader, "--slot", "0", "--dry-run", os.path.join(folder, "zero.slot"), files["r48000.wav"]])
    check(done.returncode == 2 and "slots are numbered from 1" in done.stderr and
          not os.path.exists(os.path.join(folder, "zero.slot")), "--slot 0: a usage error, as the window's rows "
          "count from 1 (%r)" % done.stderr)
    # A boost between the warning and the hard bound is sent with a warning; above the bound --force sends it.
    for name, force, says in (("boost18.wav", [], "boosts by +18.0 dB at every frequency (more than +12.0 dB)"),
                              ("boost26.wav", ["--force"], "boosts by +26.0 dB at every frequency (more than +12.0 dB)")):
        slot = os.path.join(folder, name + ".slot")
        done = run([ARGS.loader, "--slot", "1", "--dry-run", slot] + force + [files[name]])
        check(done.returncode == 0 and os.path.exists(slot) and "warning: " in done.stderr and says in done.stderr,
              "%s%s: written, with a warning (%r)" % (name, " with --force" if force else "", done.stderr.strip()))


def scenario_texts(folder):
    """Texts in the user's terms: what a path is when it is no file, what is in the WAV as given,
    figures that read as past the bound they are said to pass, a flat gain that has no frequency
    of its own, and the latest peak that an export at 48 kHz may have, which then loads."""
    fifo = os.path.join(folder, "pipe.wav")
    os.mkfifo(fifo)
    folder_wav = os.path.join(folder, "folder.wav")
    os.mkdir(folder_wav)
    files = {}

    def wav(name, rate, samples):
        files[name] = os.path.join(folder, name)
        rf.write_wav(files[name], rate, [samples])

    # A correction whose part above the low band peaks at 3 ms and echoes 6 dB down at 33 ms.
    direct = [0.0] * 288 + rf.correction(96000, 16384, "minimum")
    echo = direct + [0.0] * 2880
    for i, v in enumerate(direct):
        echo[i + 2880] += 0.5 * v
    wav("stress_echo_96000.wav", 96000, echo)
    # 11.2 dB down at 96 kHz: the device's own band above 24 kHz bends it just past the bound.
    wav("quiet_96000.wav", 96000, [v * 10 ** (-11.2 / 20) for v in rf.correction(96000, 16384, "minimum")])
    # Flat: +26 dB at every frequency, its impulse a little way in.
    wav("flat26.wav", 48000, [0.0] * 100 + [10 ** (26 / 20.0)] + [0.0] * 2000)
    # All but nothing of it beyond what the low-rate taps reach.
    wav("late2s.wav", 48000, [0.0] * 40000 + [0.5] + [0.0] * 2000)
    # The latest peak at 48 kHz that a refusal names, read back from the refusal of a later one.
    wav("late120.wav", 48000, rf.correction(48000, 16384, "late", 120.5))
    cases = [
        ("a pipe", [fifo], [], ["pipe.wav: not a regular file (a pipe, a device or a socket), not a WAV file"], []),
        ("a directory", [folder_wav], [], ["folder.wav: a directory, not a WAV file"], ["too large"]),
        ("an echo beyond the full-rate taps", [files["stress_echo_96000.wav"]], [],
         ["spreads over more than the 21.3 ms that the 1024 full-rate taps hold, its peak at 3.0 ms"], ["33.0 ms"]),
        ("a correction just past the bound", [files["quiet_96000.wav"]], [],
         ["the device would play it more than the 1.0 dB this loader allows"], []),
        ("a flat boost", [files["flat26.wav"]], [], ["flat26.wav boosts by +26.0 dB at every frequency, more than"],
         []),
        ("nearly all of it beyond the low-rate taps, with --force", [files["late2s.wav"]], ["--force"],
         ["nearly all of the energy left out"], ["-0.0 dB", " 0.0 dB of the energy"]),
        ("a peak later than fits at 48 kHz", [files["late120.wav"]], [], ["a shorter or minimum-phase export, its peak "
                                                                           "before 108 ms, fits"], []),
    ]
    for what, paths, options, says, never in cases:
        slot = os.path.join(folder, "texts.slot")
        try:
            done = run([ARGS.loader, "--slot", "1", "--dry-run", slot] + options + paths, timeout=60)
        except subprocess.TimeoutExpired:
            check(False, "%s: the loader still runs after a minute" % what)
            continue
        text = (done.stdout + done.stderr).strip()
        print(text, flush=True)
        check(all(part in text for part in says) and not any(part in text for part in never),
              "%s: says %r and never %r (%r)" % (what, says, never, text))
        if "--force" not in options:
            lines = done.stderr.strip().splitlines()
            check(done.returncode == 1 and len(lines) == 1 and not os.path.exists(slot),
                  "%s: refused in one line, no slot file" % what)
        # A figure beside a bound it is said to pass reads as past it.
        for figure in re.findall(r"more than the 1\.0 dB this loader allows off the WAV from \d+ Hz \(([0-9.]+) dB",
                                 text):
            check(float(figure) > 1.0, "%s: the figure said to pass the 1.0 dB bound reads %s dB" % (what, figure))
        if os.path.exists(slot):
            os.remove(slot)
    # An export peaking just before the latest peak named loads, and plays within the bound.
    wav("late107.wav", 48000, rf.correction(48000, 16384, "late", 107.9))
    done = run([ARGS.loader, "--slot", "1", "--dry-run", os.path.join(folder, "late107.slot"), files["late107.wav"]])
    check(done.returncode == 0 and "plays within 0.0" in done.stdout,
          "an export peaking at 107.9 ms at 48 kHz loads (%s)" % (done.stdout + done.stderr).strip())


def scenario_signed(folder):
    keys = {}
    for name in ("device", "other"):
        keys[name] = os.path.join(folder, name + ".pem")
        run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", keys[name]])
    public = os.path.join(folder, "device-public.pem")
    run(["openssl", "pkey", "-in", keys["device"], "-pubout", "-out", public])
    settings = os.path.join(folder, "settings.json")
    with open(settings, "w") as f:
        f.write('{"filterType": "DRFIR", "teltra": "NONE"}')
    store = os.path.join(folder, "store")
    host = subprocess.Popen([ARGS.host, "--device", ARGS.device, "--store", store, "--settings", settings,
                             "--filter-public-key", public], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        port = host.stdout.readline().split()
        if not check(len(port) == 2 and port[0] == "port", "the test host serves (%r)" % port):
            return
        host.stdout.readline()
        # The test device has three loudspeakers.
        wav = os.path.join(folder, "three.wav")
        rf.write_wav(wav, 48000, [rf.correction(48000, 4096, "minimum")] * 3)
        device = ["--device", "127.0.0.1:" + port[1]]
        # --slot counts as the window's rows do: slot 2 is the device's slot with index 1.
        done = run([ARGS.loader, "--slot", "2", "--name", "Signed", "--key", keys["device"]] + device + [wav])
        check(done.returncode == 0 and '(signed)' in done.stdout and "slot 2 is the active slot" in done.stdout and
              os.path.exists(os.path.join(store, "1", "filter.bin")),
              "a filter signed with the device's key is stored and activated (%s)" % done.stderr.strip())
        done = run([ARGS.loader, "--slot", "3", "--name", "Forged", "--key", keys["other"]] + device + [wav])
        lines = done.stderr.strip().splitlines()
        check(done.returncode == 1 and len(lines) == 1 and "filter verification error" in lines[0] and
              not os.path.exists(os.path.join(store, "2")),
              "a filter signed with another key is refused in one line and stores nothing (%r)" % done.stderr.strip())
    finally:
        host.stdin.close()
        host.terminate()
        host.wait(timeout=10)


class OfflineLoader(kit.PeerTest):
    def test_corrections_cuts_refusals_and_signed_uploads(self):
        with tempfile.TemporaryDirectory(prefix="filter-load-") as folder:
            # A short linear-phase correction fits at 48 kHz (its peak at 42.7 ms); at 96 kHz the cells'
            # full-rate taps reach only 28.7 ms, so it is refused there (the program's test shows that).
            kinds48 = [("minimum", None, 32), ("mixed", None, 24), ("linear", 4096, 16), ("late", None, 32)]
            kinds96 = [("minimum", None, 32), ("mixed", None, 24), ("late", None, 32)]
            for scenario in (lambda: scenario_reproduces(folder, 48000, 16384, kinds48),
                             lambda: scenario_reproduces(folder, 96000, 32768, kinds96),
                             lambda: scenario_cuts(folder), lambda: scenario_refusals(folder),
                             lambda: scenario_texts(folder),
                             lambda: scenario_signed(folder)):
                scenario()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--loader", required=True)
    parser.add_argument("--player", required=True)
    parser.add_argument("--check", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--device", required=True)
    # The test host serves on loopback: only in a namespace of the test's own.
    kit.main(parser, lambda args: kit.enter_private_network())
