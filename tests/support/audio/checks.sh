# Sourced by the audio harness's shell tests. check NAME COMMAND... runs a check, prints "ok" or
# "FAILED" with its name and counts it in passed/failed; wait_for COMMAND... polls a condition for up
# to fifteen seconds; default_is NAME: the session manager's default output (what a new player is
# linked to) is NAME.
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
