#!/usr/bin/env bash
# The sink helper leaves (exit 1, saying why) when its PipeWire server goes away, instead of staying
# behind with the ring. Runs inside tests/support/audio/pw_session.sh --no-helper.
# Usage: sink_leaves_with_server_test.sh <zolva-vad-sink>
set -uo pipefail
helper=$1
log=$ZHP_AUDIO_SESSION_DIR/sink.log
"$helper" -c 2 2>"$log" &
pid=$!
for _ in $(seq 100); do grep -q "graph runs at" "$log" && break; sleep 0.1; done
grep -q "graph runs at" "$log" || { echo "FAIL: the helper never ran"; cat "$log"; kill -9 $pid; exit 1; }
# Our own server only: the one that runs in this session's runtime folder.
for p in $(pgrep -x pipewire); do
  tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -cx >/dev/null "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" && kill -9 "$p"
done
for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
if kill -0 $pid 2>/dev/null; then echo "FAIL: the helper stayed after its server went away"; kill -9 $pid; exit 1; fi
wait $pid; status=$?
[[ $status -eq 1 ]] || { echo "FAIL: exit status $status, expected 1"; exit 1; }
grep -q "server went away" "$log" || { echo "FAIL: no reason given"; cat "$log"; exit 1; }
echo "PASS: the helper left with its server"
