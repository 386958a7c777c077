# Sourced by the audio harness's shell tests. check NAME COMMAND... runs a check, prints "ok" or
# "FAILED" with its name and counts it in passed/failed; "${realtime[@]}" COMMAND... starts a take's
# client at the graph's real-time priority; wait_for COMMAND... polls a condition for up
# to fifteen seconds; default_is NAME: the session manager's default output (what a new player is
# linked to) is NAME. resynced PROBE_OUTPUT and stalled PROBE_OUTPUT read zhp-vad-probe's report of a
# take: whether the machine lost the ring's place under it (the reason is printed). mark_writer_logs
# before a take and writer_missed_cycles after it read the virtual device writer's own report: whether
# the graph ran cycles it did not get.
passed=0
failed=0

# "${realtime[@]}" COMMAND...: starts a client of a take (a player, a recorder, a probe) at the
# graph's real-time priority where pw_session.sh found one, so that a busy machine cannot make it
# late. It execs the command: started in the background, $! is the command's own process.
realtime=()
if [[ -n ${ZHP_AUDIO_RT_PRIO:-} ]]; then realtime=(chrt -f "$ZHP_AUDIO_RT_PRIO"); fi

check() {
  local name=$1
  shift
  if "$@"; then
    echo "ok: $name"
    passed=$((passed + 1))
  else
    echo "FAILED: $name"
    failed=$((failed + 1))
  fi
}
wait_for() {
  for _ in $(seq 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  return 1
}
default_is() { pw-metadata 0 default.audio.sink 2>/dev/null | grep -c >/dev/null "\"name\":\"$1\""; }

# The probe's reader resynchronised once the sound had begun.
resynced() {
  local n
  n=$(sed -n 's/^pulls .* resyncs \([0-9]*\)$/\1/p' "$1")
  if [[ -n "$n" && "$n" -gt 0 ]]; then
    echo "the reader resynchronised $n time(s) while the tone played: measured again"
    return 0
  fi
  return 1
}

# The probe's reader moved back to its distance behind the writer (a realignment: its answer to a
# cycle that came late or twice on either side), which plays a few milliseconds again by design.
realigned() {
  local n
  n=$(sed -n 's/^late .* realigns \([0-9]*\)$/\1/p' "$1")
  if [[ -n "$n" && "$n" -gt 0 ]]; then
    echo "the reader realigned $n time(s) after a cycle came late or twice: measured again"
    return 0
  fi
  return 1
}

# As resynced, or a stall that no ring can ride out happened while the tone played: the probe itself
# woke more than a period late, or the writer (which writes in every cycle of the graph) wrote nothing
# for longer than the reader's latency.
stalled() {
  resynced "$1" && return 0
  local late silent
  late=$(sed -n 's/^late \([0-9]*\) worst \([0-9.]*\) .*/\1 \2/p' "$1")
  silent=$(sed -n 's/^writer-silent \([0-9]*\) worst \([0-9.]*\)$/\1 \2/p' "$1")
  if [[ -n "$late" && "${late%% *}" -gt 0 ]]; then
    echo "the probe woke late ${late%% *} time(s), by up to ${late##* } ms, while the tone played: measured again"
    return 0
  fi
  if [[ -n "$silent" && "${silent%% *}" -gt 0 ]]; then
    echo "the writer wrote nothing for up to ${silent##* } ms while the tone played: measured again"
    return 0
  fi
  return 1
}

# The virtual device's writer (the helper, or its module in the server) reads the graph's clock in
# every cycle it gets: a cycle the graph ran without it, because a player feeding it or the writer
# itself was late, is written as silence and reported ("skipped graph cycles made up with silence").
# Such a take holds a quantum of silence that no one of ours made: the graph's xrun. mark_writer_logs
# notes where the writer's logs end; writer_missed_cycles tells whether a report came after that.
writer_logs=(vad_sink.log pipewire.log)
mark_writer_logs() {
  writer_marks=()
  local log
  for log in "${writer_logs[@]}"; do writer_marks+=("$(stat -c %s "$ZHP_AUDIO_SESSION_DIR/$log" 2>/dev/null || echo 0)"); done
}
writer_missed_cycles() {
  local i report
  for i in "${!writer_logs[@]}"; do
    report=$(tail -c +"$((writer_marks[i] + 1))" "$ZHP_AUDIO_SESSION_DIR/${writer_logs[i]}" 2>/dev/null |
      grep -a 'skipped graph cycles made up with silence' | tail -n1)
    if [[ -n "$report" ]]; then
      echo "the graph ran cycles without the virtual device's writer while the tone played (${report#*: }): measured again"
      return 0
    fi
  done
  return 1
}
