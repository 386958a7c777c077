#!/usr/bin/env bash
# The virtual device end to end on a private PipeWire graph (run inside tests/support/audio/pw_session.sh,
# which starts the helper): player -> zolva-vad-sink -> ring -> bridge -> paced probe -> measured.
#   vad_pipewire_test.sh PROBE
set -uo pipefail
probe=$1
here=$(cd "$(dirname "$0")" && pwd)
audio=$(cd "$here/../../../support/audio" && pwd)
work=$ZHP_AUDIO_SESSION_DIR
uid=com.zolva.audio.vad_UID
# shellcheck source=../../../support/audio/checks.sh
source "$audio/checks.sh"
configured_default() { pw-metadata 0 default.configured.audio.sink 2>/dev/null | grep -o "value:'[^']*'" | head -n1; }
configured_is() { configured_default | grep -c >/dev/null "\"name\":\"$1\""; }
# The session manager's default (default_is) follows the configured one a moment later.
gone() { ! kill -0 "$1" 2>/dev/null || grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
helper_listed() { pw-cli ls Node 2>/dev/null | grep -c >/dev/null 'node.description = "Zolva Virtual Device"'; }
helper_named() { pw-cli ls Node 2>/dev/null | grep -c >/dev/null "node.name = \"$uid\""; }
start_probe() {  # start_probe NAME SECONDS [PROBE OPTIONS]: the probe in the background, connected
  local name=$1 seconds=$2
  shift 2
  "${realtime[@]}" "$probe" -s "$seconds" "$@" -o "$work/$name.wav" >"$work/$name.out" 2>"$work/$name.err" &
  probe_pid=$!
  wait_for grep -q '^connected' "$work/$name.out" && wait_for default_is "$uid"
}
start_helper() {
  "$ZHP_VAD_SINK" -c 2 >>"$work/vad_sink.log" 2>&1 &
  ZHP_VAD_SINK_PID=$!
  wait_for helper_listed
}

# The tone ran into the end of the probe's recording (SECONDS long, from its connection): the waits
# before the player (the session manager's default, polled through a busy machine) took so long that
# the probe stopped before the tone had played. Nothing of the program's was measured: taken again.
cut_by_probe() {  # cut_by_probe ANALYSIS SECONDS
  local start long
  read -r start long < <(sed -n 's/^ch0: start \([0-9]*\)[.0-9]* ms, \([0-9]*\) ms long.*/\1 \2/p' <<<"$1")
  if [[ -n $start && $((start + long)) -ge $(($2 * 1000 - 50)) ]]; then
    echo "the tone ran into the end of the probe's $2 s: the waits before the player took its time, taken again"
    return 0
  fi
  return 1
}

# Whole quanta (1,024 frames at 48 kHz): a player drops a last, partial quantum.
python3 "$audio/tone.py" "$work/tone2s.wav" --freq 1000 --dbfs -6 --seconds 2.048
python3 "$audio/tone.py" "$work/tone1s.wav" --freq 1000 --dbfs -6 --seconds 1.024
python3 "$audio/tone.py" "$work/tone6s.wav" --freq 1000 --dbfs -6 --seconds 6

# The helper is a device of the graph, under the UID, shown as "Zolva Virtual Device"; a second
# helper finds the ring held and leaves with status 1.
check "helper listed as Zolva Virtual Device" helper_listed
check "helper's node.name is the UID" helper_named
"$ZHP_VAD_SINK" -c 2 >"$work/second.out" 2>&1
second=$?
check "a second helper exits 1" test "$second" -eq 1
check "a second helper says why" grep -q "held by another writer" "$work/second.out"
# Without a server to connect to (a ring of its own, so that the lock is free): status 1, and why.
ZHP_VAD_SHM_NAME=${ZHP_VAD_SHM_NAME}_noserver PIPEWIRE_REMOTE=zhp-no-such-server "$ZHP_VAD_SINK" >"$work/noserver.out" 2>&1
noserver=$?
rm -f "/dev/shm/${ZHP_VAD_SHM_NAME#/}_noserver"
check "a helper without PipeWire exits 1" test "$noserver" -eq 1
check "a helper without PipeWire says why" grep -q "no PipeWire server" "$work/noserver.out"
"$ZHP_VAD_SINK" -c 9 >"$work/badchannels.out" 2>&1
check "a helper asked for 9 channels refuses" test $? -eq 2

# A measurement is taken again (up to three attempts) only when the probe reports that the machine
# lost the ring's place while the tone played (resynced and stalled, in checks.sh), or the writer
# reports graph cycles it did not get (writer_missed_cycles): this graph runs without real-time
# scheduling, and on a loaded machine a cycle can come so late that the ring loses its place, or a
# player so late that the graph runs a cycle without its audio. Any other gap, click or level error
# fails at once; each attempt's measurement is printed. The takes that stop the writer on purpose
# take again only for a resynchronisation or a missed cycle.

# A tone played to the default output reaches the bridge's pulls unchanged; the virtual device is
# the configured default while the bridge is connected, and the loudspeakers again after release.
for attempt in 1 2 3; do
  mark_writer_logs
  start_probe tone$attempt 5
  connected=$?
  wait_for configured_is "$uid"
  during=$?
  "${realtime[@]}" timeout 20 pw-play "$work/tone2s.wav"
  wait "$probe_pid"
  configured_is test_out
  after=$?
  analysis=$(python3 "$audio/analyze.py" "$work/tone$attempt.wav" --freq 1000 --dbfs -6 --tol-db 0.1 --segments 1 \
    --duration-ms 2048)
  clean=$?
  echo "$analysis"
  grep -E '^(pulls|late|writer-silent) ' "$work/tone$attempt.out"
  [[ $clean -eq 0 ]] && break
  stalled "$work/tone$attempt.out" || writer_missed_cycles || cut_by_probe "$analysis" 5 || break
done
check "probe connected" test "$connected" -eq 0
check "configured default names the UID while connected" test "$during" -eq 0
check "configured default is test_out after release" test "$after" -eq 0
check "1 kHz -6 dBFS tone reaches the pulls, no click or gap" test "$clean" -eq 0

# SIGTERM while the tone's tail is still in the ring: the helper writes silence long enough for the
# reader to play it out, so the whole tone arrives. On a loaded machine the helper's last cycles can
# come late or twice, and the reader's realignment then plays a few milliseconds again: taken again.
for attempt in 1 2 3; do
  mark_writer_logs
  [[ $attempt -gt 1 ]] && start_helper
  start_probe term$attempt 4
  "${realtime[@]}" timeout 20 pw-play "$work/tone1s.wav"
  kill -TERM "$ZHP_VAD_SINK_PID"
  wait_for gone "$ZHP_VAD_SINK_PID"
  left=$?
  wait "$probe_pid"
  python3 "$audio/analyze.py" "$work/term$attempt.wav" --freq 1000 --dbfs -6 --segments 1 --duration-ms 1024 --tol-ms 10
  clean=$?
  grep -E '^(pulls|late|writer-silent) ' "$work/term$attempt.out"
  [[ $clean -eq 0 ]] && break
  resynced "$work/term$attempt.out" || realigned "$work/term$attempt.out" || writer_missed_cycles || break
done
check "SIGTERM: the helper leaves" test "$left" -eq 0
check "SIGTERM: the tone's end arrives" test "$clean" -eq 0

# kill -9 while playing: the ring stays marked active, but once the bridge has played what was
# written it plays silence, never the stale ring again. Eight outputs: the warm-up silence after a
# resynchronisation (2,048 + 8 x 512 values) then covers only 768 frames, so a replay would show.
for attempt in 1 2 3; do
  mark_writer_logs
  start_helper
  started=$?
  start_probe kill$attempt 6 -n 8
  "${realtime[@]}" timeout 20 pw-play "$work/tone6s.wav" &
  player=$!
  wait_for grep -q '^sound' "$work/kill$attempt.out"
  sleep 1
  kill -KILL "$ZHP_VAD_SINK_PID"
  kill "$player" 2>/dev/null
  wait "$probe_pid"
  wait "$player" 2>/dev/null
  python3 "$audio/analyze.py" "$work/kill$attempt.wav" --freq 1000 --segments 1 --ignore-clicks \
    --silent-channels 2,3,4,5,6,7
  clean=$?
  [[ $clean -eq 0 ]] && break
  resynced "$work/kill$attempt.out" || writer_missed_cycles || break
done
check "helper restarted" test "$started" -eq 0
check "kill -9: one stretch of tone, then silence" test "$clean" -eq 0
start_helper  # leave the session as it was found

# A player stopped for a tenth of a second mid-tone: the graph runs cycles without its audio, and the
# writer reports them, which is what measures a take again above. The tone lasts six seconds, so
# that the stop lands in it however late a busy machine lets the poll see the sound begin. The
# player is found before and signalled by the shell's own kill, but a busy machine can still stretch
# the stop: past the writer's watchdog (250 ms without a cycle) the writer marks the ring idle and
# makes nothing up, and the reader starts over (its resynchronisation is what measures a take again
# then). The probe's longest silence of the writer tells which: a stop stretched past the watchdog is
# taken again, and after three such takes the reader's resynchronisation is what must report it.
# The pause itself is the shell's read on a pipe nobody writes: no program to start either.
mkfifo "$work/pause"
exec {pause}<>"$work/pause"
for attempt in 1 2 3; do
  mark_writer_logs
  start_probe stall$attempt 4
  "${realtime[@]}" timeout 20 pw-play "$work/tone6s.wav" &
  player=$!
  wait_for grep -q '^sound' "$work/stall$attempt.out"
  stopped=$(pgrep -P "$player" -x pw-play)
  kill -STOP "$stopped"
  read -r -t 0.1 -u "$pause" || true
  kill -CONT "$stopped"
  wait "$player"
  wait "$probe_pid"
  grep -E '^(pulls|late|writer-silent) ' "$work/stall$attempt.out"
  silent=$(sed -n 's/^writer-silent [0-9]* worst \([0-9]*\).*/\1/p' "$work/stall$attempt.out")
  [[ ${silent:-0} -lt 250 ]] && break
  echo "the writer heard nothing for $silent ms, past its watchdog: the machine stretched the stop, taken again"
done
if [[ ${silent:-0} -lt 250 ]]; then
  check "a player stopped mid-tone: the writer reports the graph's cycles without it" writer_missed_cycles
else
  check "a player stopped mid-tone past the writer's watchdog: the reader starts over" \
    resynced "$work/stall$attempt.out"
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
