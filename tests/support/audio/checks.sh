# Sourced by the audio harness's shell tests. check NAME COMMAND... runs a check, prints "ok" or
# "FAILED" with its name and counts it in passed/failed; wait_for COMMAND... polls a condition for up
# to fifteen seconds; default_is NAME: the session manager's default output (what a new player is
# linked to) is NAME. resynced PROBE_OUTPUT and stalled PROBE_OUTPUT read zhp-vad-probe's report of a
# take: whether the machine lost the ring's place under it (the reason is printed).
passed=0
failed=0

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
