#!/usr/bin/env bash
# Runs a command inside a private PipeWire graph that this script starts and removes again: never the
# desktop's own. A headless graph as CI can run it: no sound card, no systemd.
#
#   pw_session.sh [--channels 2|8] [--vad-channels N] [--helper PATH | --helper-module PATH | --no-helper]
#                 [--module-nofail] [--default-ring] [--keep] -- command [args...]
#
# The graph: a private dbus-daemon, pipewire and wireplumber under a temporary XDG_RUNTIME_DIR and
# HOME, the quantum forced to 1024 frames (a shared machine's scheduling jitter breaks shorter ones),
# a null sink "test_out" (description "Test-Output", 2 or 8 channels) standing in for the loudspeakers
# and made the default output, and the virtual-device helper (zolva-vad-sink) writing a private ring;
# with --helper-module the same sink runs inside the server instead, loaded as a module
# (libpipewire-module-zolva-vad-sink.so) at the server's start, mandatory for it (the server does not
# start without it) or, with --module-nofail, marked nofail. With --default-ring the ring has the name
# the helper, the module and the program give it by default (a file in the session's runtime folder):
# no ZHP_VAD_SHM_NAME, and no ring.name for the module.
#
# The command runs with, besides the session's XDG_RUNTIME_DIR, HOME, PIPEWIRE_RUNTIME_DIR and
# DBUS_SESSION_BUS_ADDRESS:
#   ZHP_AUDIO_SESSION_DIR  the session's folder (logs: pipewire.log, wireplumber.log, vad_sink.log)
#   ZHP_VAD_SHM_NAME       the private ring's name (kept when already set; unset with --default-ring)
#   ZHP_VAD_SINK           the helper program; ZHP_VAD_SINK_PID its process while the script runs it
#                          (neither with --helper-module: ZHP_VAD_SINK_MODULE names the module)
#   ZHP_TEST_OUTPUT        the null sink's node.name ("test_out")
#   ZHP_PIPEWIRE_PID       the graph's server
#   ZHP_WIREPLUMBER_PID    the session manager, which keeps the "default" metadata
#   ZHP_AUDIO_RT_PRIO      the SCHED_FIFO priority the graph's processes run at (empty where the
#                          machine gives none): a take's clients start with it too (peerkit's
#                          realtime(), checks.sh's realtime), so a parallel build cannot make a cycle late
# pw-play, pw-record, pw-metadata, pw-jack and wpctl reach the private graph as they are. The script
# exits with the command's status (1 when the graph could not be started), and removes everything it
# made unless --keep is given (then the folder is printed).
set -euo pipefail

channels=2
vad_channels=2
helper=""
module=""
start_helper=1
keep=0
default_ring=0
module_flags=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --channels) channels=$2; shift 2 ;;
    --vad-channels) vad_channels=$2; shift 2 ;;
    --helper) helper=$2; shift 2 ;;
    --helper-module) module=$2; start_helper=0; shift 2 ;;
    --no-helper) start_helper=0; shift ;;
    --module-nofail) module_flags=" flags = [ nofail ]"; shift ;;
    --default-ring) default_ring=1; shift ;;
    --keep) keep=1; shift ;;
    --) shift; break ;;
    *) echo "pw_session.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [[ $# -eq 0 ]]; then
  echo "usage: pw_session.sh [--channels 2|8] [--vad-channels N] [--helper PATH | --helper-module PATH | --no-helper] [--module-nofail] [--default-ring] [--keep] -- command" >&2
  exit 2
fi
case "$channels" in
  2) positions="FL FR" ;;
  8) positions="FL FR FC LFE RL RR SL SR" ;;
  *) echo "pw_session.sh: --channels must be 2 or 8" >&2; exit 2 ;;
esac
if [[ $start_helper -eq 1 && -z "$helper" ]]; then
  echo "pw_session.sh: --helper PATH (or --no-helper) is needed" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zhp-pw.XXXXXX")
export ZHP_AUDIO_SESSION_DIR=$work
export XDG_RUNTIME_DIR=$work/run HOME=$work/home
export PIPEWIRE_RUNTIME_DIR=$XDG_RUNTIME_DIR
unset PIPEWIRE_REMOTE PULSE_SERVER JACK_DEFAULT_SERVER
if [[ $default_ring -eq 1 ]]; then
  unset ZHP_VAD_SHM_NAME
else
  export ZHP_VAD_SHM_NAME=${ZHP_VAD_SHM_NAME:-/zhp_vad_$(basename "$work" | tr -c 'A-Za-z0-9_\n' '_')}
fi
export ZHP_TEST_OUTPUT=test_out
mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$HOME"

pids=()
cleanup() {
  local status=$?
  # Newest first: the helper before the server, the server before the bus.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -z ${ZHP_VAD_SHM_NAME:-} ]] || rm -f "/dev/shm/${ZHP_VAD_SHM_NAME#/}"
  if [[ $keep -eq 1 ]]; then echo "pw_session.sh: kept $work" >&2; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Polls a condition for up to ten seconds.
wait_for() {
  for _ in $(seq 200); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  return 1
}
fail() {
  echo "pw_session.sh: $1" >&2
  for log in "$work"/*.log; do [[ -s $log ]] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }; done
  exit 1
}

# Real-time scheduling where the machine gives it (root, or a user the limits allow): the server,
# the session manager and the helper run as SCHED_FIFO processes, below the priority PipeWire gives
# the audio threads themselves (88), so that the build beside a test cannot delay a cycle. Without it
# a busy machine makes cycles late, and the takes say so.
if [[ -z ${ZHP_AUDIO_RT_PRIO+set} ]]; then
  ZHP_AUDIO_RT_PRIO=20
  chrt -f "$ZHP_AUDIO_RT_PRIO" true 2>/dev/null || ZHP_AUDIO_RT_PRIO=""
fi
export ZHP_AUDIO_RT_PRIO
realtime=()
if [[ -n $ZHP_AUDIO_RT_PRIO ]]; then
  realtime=(chrt -f "$ZHP_AUDIO_RT_PRIO")
else
  echo "pw_session.sh: no real-time scheduling here (chrt -f refused, or ZHP_AUDIO_RT_PRIO set empty): the graph and the takes run at normal priority, and a busy machine can make their cycles late" >&2
fi

# WirePlumber will not run without a session bus.
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile >"$work/dbus.log" 2>&1 &
pids+=($!)
wait_for test -S "$XDG_RUNTIME_DIR/bus" || fail "the session bus did not start"
if [[ -n $module ]]; then
  [[ $module == /* && -f $module ]] || fail "--helper-module needs the module's absolute path, not $module"
  mkdir -p "$HOME/.config/pipewire/pipewire.conf.d"
  ring_arg=""
  [[ -z ${ZHP_VAD_SHM_NAME:-} ]] || ring_arg=" ring.name = \"$ZHP_VAD_SHM_NAME\""
  cat >"$HOME/.config/pipewire/pipewire.conf.d/zolva-vad-sink.conf" <<CONF
context.modules = [
  { name = "$(basename "$module" .so)" args = { channels = $vad_channels$ring_arg }$module_flags }
]
CONF
  export ZHP_VAD_SINK_MODULE=$module
fi
# The server reads its drop-ins from the private home only, whatever the caller's XDG_CONFIG_HOME.
# A module is looked up by name in the server's module folders: the module's own first.
server_env=(XDG_CONFIG_HOME="$HOME/.config")
if [[ -n $module ]]; then
  system_modules=$(pkg-config --variable=moduledir libpipewire-0.3 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/pipewire-0.3)
  server_env+=(PIPEWIRE_MODULE_DIR="$(dirname "$module"):$system_modules")
fi
env "${server_env[@]}" "${realtime[@]}" pipewire >"$work/pipewire.log" 2>&1 &
export ZHP_PIPEWIRE_PID=$!
pids+=($ZHP_PIPEWIRE_PID)
wait_for pw-cli info 0 || fail "pipewire did not start"
"${realtime[@]}" wireplumber >"$work/wireplumber.log" 2>&1 &
export ZHP_WIREPLUMBER_PID=$!
pids+=($ZHP_WIREPLUMBER_PID)
settings_ready() { pw-metadata -n settings 0 2>/dev/null | grep -c >/dev/null clock.rate; }
wait_for settings_ready || fail "the graph's settings did not appear"
pw-metadata -n settings 0 clock.force-quantum 1024 >/dev/null

pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=test_out
  node.description=Test-Output media.class=Audio/Sink audio.position=[ $positions ]
  priority.session=1000 priority.driver=1000 object.linger=true }" >/dev/null
default_is_test_out() { pw-metadata 0 default.audio.sink 2>/dev/null | grep -c >/dev/null '"test_out"'; }
wait_for default_is_test_out || fail "test_out did not become the default output"

helper_listed() { pw-cli ls Node 2>/dev/null | grep -c >/dev/null 'node.description = "Zolva Virtual Device"'; }
if [[ $start_helper -eq 1 ]]; then
  export ZHP_VAD_SINK=$helper
  "${realtime[@]}" "$helper" -c "$vad_channels" >"$work/vad_sink.log" 2>&1 &
  export ZHP_VAD_SINK_PID=$!
  pids+=($ZHP_VAD_SINK_PID)
  wait_for helper_listed || fail "the virtual device did not appear"
elif [[ -n $module ]]; then
  wait_for helper_listed || fail "the virtual device did not appear in the server (see pipewire.log)"
fi

set +e
"$@"
status=$?
set -e
exit $status
