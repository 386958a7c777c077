#!/usr/bin/env bash
# The virtual device loaded into the PipeWire server as a module, on a private graph (run inside
# tests/support/audio/pw_session.sh --helper-module): player -> the server's sink node -> ring ->
# bridge -> paced probe -> measured; and the arguments and rings the module refuses.
#   vad_module_test.sh PROBE
set -uo pipefail
probe=$1
here=$(cd "$(dirname "$0")" && pwd)
audio=$(cd "$here/../../../support/audio" && pwd)
work=$ZHP_AUDIO_SESSION_DIR
module=$ZHP_VAD_SINK_MODULE
uid=com.zolva.audio.vad_UID
# shellcheck source=../../../support/audio/checks.sh
source "$audio/checks.sh"

# The node is the server's own: its client is the server's process.
owner=$(pw-dump | python3 -c '
import sys
sys.path.insert(0, sys.argv[2])
from peerkit.audio import graph_objects
objects = graph_objects(sys.stdin.read())
props = {o["id"]: (o.get("info") or {}).get("props", {}) for o in objects}
for o in objects:
    p = props[o["id"]]
    if o.get("type", "").endswith(":Node") and p.get("node.name") == sys.argv[1]:
        print(props.get(p.get("client.id"), {}).get("application.process.id", ""))
' "$uid" "$(dirname "$audio")")
check "the node is listed once under the UID" test "$(echo "$owner" | grep -c .)" -eq 1
check "the node belongs to the server's process ($owner, server $ZHP_PIPEWIRE_PID)" test "$owner" = "$ZHP_PIPEWIRE_PID"

# Refusals, each from a module loaded by pw-cli into a context of its own (the same entry point the
# server calls): the reason on standard error and no node left behind.
export PIPEWIRE_MODULE_DIR
PIPEWIRE_MODULE_DIR=$(dirname "$module"):$(pkg-config --variable=moduledir libpipewire-0.3)
module_name=$(basename "$module" .so)
free_ring=/zhp_module_test_$$
refuse() {  # refuse ARGS EXPECTED
  local out
  out=$(timeout 20 pw-cli load-module "$module_name" "{ $1 }" 2>&1)
  if ! grep -qF -- "$2" <<<"$out"; then
    echo "  load-module { $1 } said: $out"
    return 1
  fi
  [[ $(pw-cli ls Node 2>/dev/null | grep -c "node.name = \"$uid\"") -eq 1 ]]
}
check "refuses 9 channels" refuse "channels = 9 ring.name = $free_ring" "channels must be 1 to 8, not '9'"
check "refuses 0 channels" refuse "channels = 0 ring.name = $free_ring" "channels must be 1 to 8, not '0'"
check "refuses a channel count with trailing text" refuse "channels = 2x ring.name = $free_ring" "not '2x'"
check "refuses an unknown argument" refuse "colour = red" "unknown argument 'colour'"
check "refuses a ring name with a path in it" refuse "ring.name = /../../etc/passwd" "ring.name must be"
check "refuses a ring name without its slash" refuse "ring.name = zhp" "ring.name must be"
check "refuses the ring the server's module holds" refuse "" "is held by another writer"
check "refused loads created no ring" test ! -e "/dev/shm${free_ring}"

# A tone played to the device reaches the bridge's pulls unchanged. Taken again (up to three
# attempts) only when the probe reports that the machine lost the ring's place while the tone played
# (stalled, in checks.sh), or the module reports graph cycles it did not get (writer_missed_cycles).
python3 "$audio/tone.py" "$work/tone2s.wav" --freq 1000 --dbfs -6 --seconds 2.048
for attempt in 1 2 3; do
  mark_writer_logs
  "${realtime[@]}" "$probe" -s 5 -o "$work/tone$attempt.wav" >"$work/tone$attempt.out" 2>"$work/tone$attempt.err" &
  probe_pid=$!
  wait_for grep -q '^connected' "$work/tone$attempt.out" && wait_for default_is "$uid"
  connected=$?
  "${realtime[@]}" timeout 20 pw-play "$work/tone2s.wav"
  wait "$probe_pid"
  python3 "$audio/analyze.py" "$work/tone$attempt.wav" --freq 1000 --dbfs -6 --tol-db 0.1 --segments 1 \
    --duration-ms 2048
  clean=$?
  grep -E '^(pulls|late|writer-silent) ' "$work/tone$attempt.out"
  [[ $clean -eq 0 ]] && break
  stalled "$work/tone$attempt.out" || writer_missed_cycles || break
done
check "probe connected" test "$connected" -eq 0
check "1 kHz -6 dBFS tone reaches the pulls, no click or gap" test "$clean" -eq 0
check "the server logged the module's start" grep -q "zolva-vad-sink module: 2 channels on the ring $ZHP_VAD_SHM_NAME" \
  "$work/pipewire.log"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
