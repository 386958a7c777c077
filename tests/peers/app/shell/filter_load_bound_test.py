#!/usr/bin/python3
"""What the filter loader says against what the program plays: the program under pw-jack on the
private PipeWire graph of the audio-test harness, as the loader's program test starts it.

- A table of minimum-phase corrections at levels from 0 to -30 dB at 48 kHz and from 0 to -14 dB
  at 96 kHz, where the device's own band above 24 kHz bends quieter corrections in the top third
  octaves: each is refused, or accepted with a figure that the loudspeakers' third octaves (20 Hz
  up to the one at 20 kHz, in full to 22.6 kHz, the path's gain taken out) match within 0.1 dB and
  that lies within the loader's 1 dB bound. The quietest refused one, sent with --force, plays
  as far off as the loader then says, past the bound: the refusal was needed.
- Exports at 96 kHz whose peak lies 11.5 to 71.5 ms in: every refusal names one latest peak, and
  exports at 11.5 ms and at that latest peak load and play as the loader says.

Usage: filter_load_bound_test.py --program zolva-harth-processor --helper zolva-vad-sink
                                 --loader zhp-filter-load --check zhp-response-check --stubs DIR
"""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "filter_load"))
import peerkit as h  # noqa: E402
from peerkit import check  # noqa: E402
import roomfilters as rf  # noqa: E402
import filter_load_program_test as program  # noqa: E402

ARGS = h.args
BOUND = 1.0
# How far the loudspeakers' third octaves may lie from the loader's figure.
MATCH = 0.1


def figures(output):
    """The loader's figure per loudspeaker: "plays within X dB" or, with --force, "plays up to X dB"."""
    found = re.findall(r"^\s+loudspeaker (\d+) <- [^:]+: (?:plays within|sent with --force: plays up to) "
                       r"([0-9.]+) dB", output, re.M)
    return {int(n) - 1: float(x) for n, x in found}


def write(folder, rate, name, samples):
    path = os.path.join(folder, name)
    rf.write_wav(path, rate, [samples])
    return path


def load(session, files, slot, extra=()):
    device = ["--device", "%s:%d" % (program.ADDRESS, program.grpc_port(session))]
    done = session.run([ARGS.loader, "--slot", str(slot), "--name", "Bound"] + list(extra) + device + files,
                       timeout=120, check=False)
    print(done.stdout + done.stderr, flush=True)
    return done


def measure(session, stub, rate, name, files, gain_from, said):
    """The worst third-octave deviation per loudspeaker, the program's output level taken from
    loudspeaker gain_from; only a take the graph disturbed and that plays off what the loader `said`
    earns another."""
    def verdicts(results):
        return [(abs(worst - said[channel]) <= MATCH, "loudspeaker %d plays %.3f dB off the WAV, the loader said "
                 "%.2f dB" % (channel + 1, worst, said[channel])) for channel, (_, _, worst) in enumerate(results)]
    results, found = program.judged_take(session, stub, rate, name, files, verdicts, gain_from)
    if results is None:
        raise AssertionError(found[0][1])
    return [worst for _, _, worst in results]


def load_and_compare(session, stub, rate, files, what, slot, force=False):
    """Loads the pair, measures both loudspeakers and compares each with the loader's figure. The
    program's output level is the same for both: it is taken from the second loudspeaker, whose
    correction plays at its own level (the level error of a quieter one stays in what is compared)."""
    done = load(session, files, slot, ["--force"] if force else [])
    said = figures(done.stdout)
    if not check(done.returncode == 0 and len(said) == 2, "%s: the loader sends them (%s)" % (what, done.stderr.strip())):
        return None
    played = measure(session, stub, rate, "bound%d-%d" % (rate, slot), files, 1, said)
    for channel in (0, 1):
        check(abs(played[channel] - said[channel]) <= MATCH,
              "%s, loudspeaker %d: the program plays it %.3f dB off the WAV, the loader said %.2f dB" % (
                  what, channel + 1, played[channel], said[channel]))
    return said, played


def level_table(session, stub, rate, levels, slot):
    base = rf.correction(rate, 16384 * rate // 48000, "minimum")
    files = {db: write(session.root, rate, "min%d-%d.wav" % (rate, -db), [v * 10 ** (db / 20.0) for v in base])
             for db in levels}
    device = ["--device", "%s:%d" % (program.ADDRESS, program.grpc_port(session))]
    accepted, refused = [], []
    for db in levels:
        done = session.run([ARGS.loader, "--slot", "1", "--dry-run", os.path.join(session.root, "verdict.slot")] +
                           device + [files[db], files[db]], timeout=120, check=False)
        (accepted if done.returncode == 0 else refused).append(db)
        if done.returncode != 0:
            check(done.returncode == 1 and "the device would play it more than the 1.0 dB" in done.stderr,
                  "%d Hz, %d dB: refused for playing off the WAV (%r)" % (rate, db, done.stderr.strip()))
    print("%d Hz: accepted %s, refused %s" % (rate, accepted, refused), flush=True)
    if not check(0 in accepted, "%d Hz: the correction at its own level is accepted" % rate):
        return
    for db in accepted[1:]:
        pair = [db, 0]
        what = "%d Hz, %s dB" % (rate, " and ".join(str(db) for db in pair))
        result = load_and_compare(session, stub, rate, [files[db] for db in pair], what, slot)
        if result:
            said, played = result
            for channel in (0, 1):
                check(said[channel] <= BOUND and played[channel] <= BOUND,
                      "%s, loudspeaker %d: within the loader's %.1f dB bound (said %.2f, played %.3f)" % (
                          what, channel + 1, BOUND, said[channel], played[channel]))
    if refused:
        # The real load refuses as the dry run did, and the refusal was needed: sent anyway, the quietest
        # plays as far off as the loader then says, past the bound.
        quietest = [files[refused[-1]], files[0]]
        done = load(session, quietest, slot + 1)
        check(done.returncode == 1 and len(done.stderr.strip().splitlines()) == 1 and not done.stdout.strip(),
              "%d Hz, %d dB: the device is not sent it (%r)" % (rate, refused[-1], done.stderr.strip()))
        result = load_and_compare(session, stub, rate, quietest, "%d Hz, %d dB with --force" % (rate, refused[-1]),
                                  slot + 1, force=True)
        if result:
            check(result[0][0] > BOUND, "%d Hz, %d dB: the forced figure passes the bound (%s)" % (
                rate, refused[-1], result[0]))


def peak_bracket(session, stub, slot):
    rate = 96000
    taps = 32768
    said = set()
    loaded = []
    for ms in (11.5, 21.5, 31.5, 41.5, 46.5, 56.5, 71.5):
        path = write(session.root, rate, "peak%.1f.wav" % ms, rf.correction(rate, taps, "late", ms))
        done = load(session, [path, path], slot, ["--no-activate"])
        if done.returncode == 0:
            loaded.append(ms)
            continue
        named = re.findall(r"its peak before (\d+) ms, fits", done.stderr)
        check(done.returncode == 1 and named, "96000 Hz, peak at %.1f ms: refused, naming the latest peak (%r)" % (
            ms, done.stderr.strip()))
        said.update(int(n) for n in named)
    print("96000 Hz: loaded peaks %s, refusals name %s ms" % (loaded, sorted(said)), flush=True)
    check(11.5 in loaded and 21.5 in loaded, "96000 Hz: exports peaking at 11.5 and 21.5 ms load (%s)" % loaded)
    if not check(len(said) == 1, "96000 Hz: every refusal of a late peak names one latest peak (%s ms)" % sorted(said)):
        return
    latest = said.pop()
    check(all(ms < latest for ms in loaded), "96000 Hz: no export later than %d ms loaded (%s)" % (latest, loaded))
    first = write(session.root, rate, "peak11.5.wav", rf.correction(rate, taps, "late", 11.5))
    last = write(session.root, rate, "peak-latest.wav", rf.correction(rate, taps, "late", latest - 0.01))
    result = load_and_compare(session, stub, rate, [last, first], "96000 Hz, peaks at %d and 11.5 ms" % latest, slot)
    if result:
        check(max(result[0].values()) <= BOUND, "96000 Hz, peaks at 11.5 and %d ms: within the bound (%s)" % (
            latest, result[0]))


class FilterLoadBound(h.PeerTest):
    def test_what_the_loader_accepts_plays_as_it_says(self):
        session = program.new_session()
        try:
            process = session.start("program", h.realtime(["pw-jack", ARGS.program]))
            h.wait_for(lambda: "vad_UID" in session.default_sink(), 30, "the virtual device as the default output")
            stub = program.stub_for(session)
            try:
                level_table(session, stub, 48000, [0, -15, -30], 2)
            except AssertionError as e:
                check(False, str(e))
            session.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", "96000"])
            log = os.path.join(session.env["HOME"], "Zolva", "logs", "ZolvaHarthProcessor", "ZolvaHarthProcessor.log")
            h.wait_for(lambda: "Sample rate now 96000" in open(log, errors="replace").read(), 30,
                       "the program to run at 96 kHz")
            time.sleep(3.0)
            for scenario in (lambda: level_table(session, stub, 96000, [0, -5, -10, -12, -14], 4),
                             lambda: peak_bracket(session, stub, 6)):
                try:
                    scenario()
                except AssertionError as e:
                    check(False, str(e))
            check(process.poll() is None, "the program still runs")
            h.stop(process)
        finally:
            session.close()


if __name__ == "__main__":
    h.main(h.options("program", "helper", "loader", "check", "stubs"), program.prepare)
