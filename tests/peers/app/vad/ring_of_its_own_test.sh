#!/usr/bin/env bash
# Each user's ring is the user's own: another user (uid 65534) who made objects first under the
# ring's old name, one for all users, and under the shared-memory name that holds our uid stands in
# no one's way. The virtual device (the helper, or the server's module: mandatory or nofail), the
# bridge (the probe) and the program's processor (zhp-processor-host under pw-jack, as the program's
# holder runs it) take the ring by its default name, in the session's runtime folder: the device
# appears, the ring there is ours alone, a tone played to the device reaches the bridge's pulls
# unchanged and the loudspeakers through the processor.
#
#   ring_of_its_own_test.sh PW_SESSION PROBE HOST (--helper PATH | --helper-module PATH [--module-nofail])
#
# Runs in a mount namespace of its own with a /dev/shm of its own, so that the other user's objects
# never reach the machine's. Needs root (to act as another user): exit 77 without it.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
audio=$(cd "$here/../../../support/audio" && pwd)
nobody=65534
ring_bytes=2099200

if [[ ${1:-} != --in-session ]]; then
  session=$1 probe=$2 host=$3
  shift 3
  if [[ -z ${ZHP_RING_TEST_NAMESPACE:-} ]]; then
    if [[ $(id -u) -ne 0 ]]; then
      echo "SKIP: acting as another user needs root"
      exit 77
    fi
    ZHP_RING_TEST_NAMESPACE=1 exec unshare --mount --propagation private -- "$0" "$session" "$probe" "$host" "$@"
  fi
  mount -t tmpfs -o mode=1777,size=16m zhp-ring-test /dev/shm || { echo "cannot mount a /dev/shm of the test's own"; exit 1; }
  # No standard runtime folder either: without $XDG_RUNTIME_DIR the ring's name is the shared-memory one.
  if [[ -d /run/user ]]; then
    mount -t tmpfs -o mode=0755,size=1m zhp-ring-test /run/user || { echo "cannot hide /run/user"; exit 1; }
  fi
  # The other user comes first, under the old name and under ours in the shared-memory namespace:
  # a ring's size and open to all, and an empty one of its own alone.
  setpriv --reuid=$nobody --regid=$nobody --clear-groups -- sh -c '
    umask 0 && : >/dev/shm/SHM_ZOLVA_VAD && truncate -s "$2" /dev/shm/SHM_ZOLVA_VAD &&
    chmod 0666 /dev/shm/SHM_ZOLVA_VAD && : >"/dev/shm/SHM_ZOLVA_VAD-$1" && chmod 0600 "/dev/shm/SHM_ZOLVA_VAD-$1"
  ' sh "$(id -u)" "$ring_bytes" || { echo "the other user could not make its objects"; exit 1; }
  exec "$session" --default-ring "$@" -- "$0" --in-session "$probe" "$host"
fi

# Inside the private graph.
probe=$2 host=$3
work=$ZHP_AUDIO_SESSION_DIR
uid=com.zolva.audio.vad_UID
ring=$XDG_RUNTIME_DIR/SHM_ZOLVA_VAD
# shellcheck source=../../../support/audio/checks.sh
source "$audio/checks.sh"
sink_log() { cat "$work/vad_sink.log" "$work/pipewire.log" 2>/dev/null; }

owned_by() {  # owned_by PATH UID MODE SIZE
  [[ $(stat -c '%u %a %s' "$1" 2>/dev/null) == "$2 $3 $4" ]]
}
check "no ring name is given: each party takes its own" test -z "${ZHP_VAD_SHM_NAME:-}"
check "the ring is a file of ours alone in the runtime folder" owned_by "$ring" "$(id -u)" 600 "$ring_bytes"
check "the other user's object under the old name is left as it was" \
  owned_by /dev/shm/SHM_ZOLVA_VAD "$nobody" 666 "$ring_bytes"
check "the other user's object under our shared-memory name is left as it was" \
  owned_by "/dev/shm/SHM_ZOLVA_VAD-$(id -u)" "$nobody" 600 0
cannot_make() { ! setpriv --reuid=$nobody --regid=$nobody --clear-groups -- sh -c ": >'$XDG_RUNTIME_DIR/x'" 2>/dev/null; }
check "the other user cannot put anything into the runtime folder" cannot_make
if [[ -n ${ZHP_VAD_SINK_MODULE:-} ]]; then
  check "the server's module writes the runtime folder's ring" \
    grep -qF "zolva-vad-sink module: 2 channels on the ring $ring" "$work/pipewire.log"
fi
refused() { sink_log | grep -q "belongs to another user"; }
check "the device refused nothing" eval '! refused'
if [[ -n ${ZHP_VAD_SINK:-} ]]; then
  # Without a runtime folder the ring's name is the shared-memory one that holds our uid, which the
  # other user took first: refused, with a line, and nothing of the other user's used.
  env -u XDG_RUNTIME_DIR "$ZHP_VAD_SINK" >"$work/no_runtime.out" 2>&1
  status=$?
  check "without a runtime folder a helper meeting the other user's object exits 1" test "$status" -eq 1
  check "and says whose it is" grep -qF "the object /SHM_ZOLVA_VAD-$(id -u) belongs to another user (uid $nobody)" \
    "$work/no_runtime.out"
fi

# A tone played to the device reaches the bridge's pulls unchanged. Taken again (up to three
# attempts) only when the probe reports that the machine lost the ring's place while it played, or
# the writer reports graph cycles it did not get.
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
check "the probe connected" test "$connected" -eq 0
check "1 kHz -6 dBFS tone reaches the pulls, no click or gap" test "$clean" -eq 0

# The program's processor plays what the device takes on the loudspeakers, at -6 dBFS through its
# master gain's start value of -12.5 dB. Taken again only when the host reported a dropout of the
# graph or of the ring while the tone played, or the writer graph cycles it did not get.
mkfifo "$work/host.in"
pw-jack "$host" device Test-Output <"$work/host.in" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
exec 3>"$work/host.in"
playing() { grep -qE '^started [0-9]+ [0-9]+ [1-9]' "$work/host.out"; }
wait_for playing && wait_for default_is "$uid"
started=$?
for attempt in 1 2 3; do
  mark_writer_logs
  before=$(wc -l <"$work/host.out")
  "${realtime[@]}" pw-record --target test_out -P '{ stream.capture.sink=true }' "$work/out$attempt.wav" &
  recorder=$!
  sleep 0.5
  "${realtime[@]}" timeout 20 pw-play "$work/tone2s.wav"
  sleep 0.5
  kill "$recorder"
  wait "$recorder"
  python3 "$audio/analyze.py" "$work/out$attempt.wav" --freq 1000 --dbfs -18.5 --tol-db 0.2 --segments 1 \
    --duration-ms 2048
  heard=$?
  [[ $heard -eq 0 ]] && break
  if tail -n "+$((before + 1))" "$work/host.out" | grep -E '^(xrun|resync|late) '; then
    echo "the host reported a dropout while the tone played: measured again"
  else
    writer_missed_cycles || break
  fi
done
echo quit >&3
exec 3>&-
ended() { ! kill -0 "$host_pid" 2>/dev/null; }
wait_for ended
wait "$host_pid"
host_status=$?
check "the program's processor started on the loudspeakers with the device as the default output" test "$started" -eq 0
check "the tone reaches the loudspeakers through the processor, no click or gap" test "$heard" -eq 0
check "the program's processor quits cleanly" test "$host_status" -eq 0

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
