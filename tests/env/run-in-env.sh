#!/usr/bin/env bash
# Runs a command inside a private test environment of its own:
#   --x11    an Xvfb server (DISPLAY set)
#   --dbus   a private session bus (DBUS_SESSION_BUS_ADDRESS set)
#   --pulse  a PulseAudio server with a null sink "vmic" whose monitor is the default source, so ALSA's
#            "default" capture device hears, in real time, whatever is played into the sink
# Usage: run-in-env.sh [--x11] [--dbus] [--pulse] -- command [args...]
# Listing a test program's tests needs no environment, so --gtest_list_tests runs the command as is.
set -euo pipefail

want_x11=0 want_dbus=0 want_pulse=0
while [ $# -gt 0 ]; do
  case "$1" in
    --x11) want_x11=1 ;;
    --dbus) want_dbus=1 ;;
    --pulse) want_pulse=1 ;;
    --) shift; break ;;
    *) echo "run-in-env: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
for a in "$@"; do
  [ "$a" = "--gtest_list_tests" ] && exec "$@"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/talvex-env-XXXXXX")
# A runtime folder of its own: what the program keeps there (its tray images) never meets the
# caller's or another test's.
mkdir -p "$work/runtime"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
pids=()
cleanup() {
  local rc=$?
  if [ "$want_pulse" = 1 ] && [ -n "${PULSE_PID:-}" ]; then kill "$PULSE_PID" 2>/dev/null || true; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT INT TERM

wait_for() {  # wait_for SECONDS command...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then return 1; fi
    sleep 0.05
  done
}

if [ "$want_x11" = 1 ]; then
  exec 3<> "$work/displayfd"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset +extension RECORD +extension XTEST \
    >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  wait_for 30 grep -q '[0-9]' "$work/displayfd" || { echo "run-in-env: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  exec 3>&-
  export DISPLAY=":$(head -n1 "$work/displayfd" | tr -dc 0-9)"
  wait_for 30 xdpyinfo || { echo "run-in-env: display $DISPLAY not answering" >&2; exit 1; }
fi

if [ "$want_dbus" = 1 ]; then
  dbus-daemon --session --nofork --nopidfile --print-address=4 --address="unix:path=$work/bus" 4>"$work/bus.addr" \
    >"$work/dbus.log" 2>&1 &
  pids+=($!)
  wait_for 30 test -s "$work/bus.addr" || { echo "run-in-env: session bus did not start" >&2; exit 1; }
  export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/bus.addr")"
fi

# No CPU-limit watchdog and no real-time scheduling: on a loaded test machine either can end the
# server in the middle of a test. No D-Bus either: the server gets a bus address where nothing
# listens, so it never claims names on the caller's session bus (on a desktop whose own sound server
# holds them, a second server asking for them fails to start).
start_pulse() {
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
  pulseaudio -n -F "$work/pulse.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit --log-target=stderr \
    --no-cpu-limit --realtime=no --high-priority=no \
    >"$work/pulse.log" 2>&1 &
  PULSE_PID=$!
  pids+=($PULSE_PID)
  wait_for 30 pactl info || { echo "run-in-env: PulseAudio did not start" >&2; cat "$work/pulse.log" >&2; exit 1; }
}

if [ "$want_pulse" = 1 ]; then
  mkdir -p "$work/home"
  export HOME="$work/home"
  export PULSE_RUNTIME_PATH="$work/runtime/pulse"
  cat >"$work/pulse.pa" <<PA
load-module module-native-protocol-unix
load-module module-null-sink sink_name=vmic rate=48000 channels=2
set-default-sink vmic
set-default-source vmic.monitor
PA
  start_pulse
fi

sound_server_died() { [ "$want_pulse" = 1 ] && ! kill -0 "$PULSE_PID" 2>/dev/null; }

rc=0
"$@" || rc=$?
# The test sound server itself occasionally dies under load (SIGABRT, nothing in its log). That is the
# fixture failing, not the code under test: the test runs once more on a fresh server.
if [ "$rc" != 0 ] && sound_server_died; then
  echo "run-in-env: the sound server ended during the test; its last lines:" >&2
  tail -n 20 "$work/pulse.log" >&2
  echo "run-in-env: running the test again on a fresh sound server" >&2
  start_pulse
  rc=0
  "$@" || rc=$?
fi
exit "$rc"
