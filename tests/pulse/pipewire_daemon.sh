#!/usr/bin/env bash
# A private PipeWire server, as current desktops run it: pipewire, WirePlumber (on a D-Bus session
# bus of its own) and pipewire-pulse, every file in DIR. Null sinks "speakers" (48 kHz stereo, the
# default sink), "headset" (the same), "micA" and "micB" (48 kHz mono), and two real sources made
# from their monitors,
# "voiceA" (the default source) and "voiceB". Clients reach it with PULSE_SERVER=unix:DIR/pulse/native.
#   pipewire_daemon.sh start DIR         (re)starts it and waits until every source delivers; when
#                                        it can't, DIR/why says exactly why and it still exits 0,
#                                        so that the tests that need it are skipped with that reason
#   pipewire_daemon.sh stop DIR          ends it and removes DIR
#   pipewire_daemon.sh crash-pulse DIR   kills pipewire-pulse as a crash does (its sinks and
#                                        sources go with it)
#   pipewire_daemon.sh start-pulse DIR   starts it again with them, as an update's restart does
set -uo pipefail
action=${1:?start, stop, crash-pulse or start-pulse} dir=${2:?directory}

stop_daemons() {
  local pids=() pid
  for name in pipewire-pulse wireplumber pipewire dbus; do
    [ -f "$dir/$name.pid" ] || continue
    pid=$(tr -d '[:space:]' < "$dir/$name.pid")
    [ -n "$pid" ] && pids+=("$pid")
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  kill "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "${pids[@]}" 2>/dev/null || break; sleep 0.1; done
  kill -9 "${pids[@]}" 2>/dev/null || true
}

# Says why it can't be had, leaves nothing running, and lets the tests skip.
give_up() {
  echo "$1" > "$dir/why"
  echo "PipeWire for the tests: $1" >&2
  stop_daemons
  exit 0
}

environment() {
  export XDG_RUNTIME_DIR="$dir" HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus" PULSE_SERVER="unix:$dir/pulse/native"
  unset PIPEWIRE_REMOTE DISPLAY WAYLAND_DISPLAY
}

# Its own session, so that it outlives the test that started it; it runs as root too.
start_one() {
  (cd "$dir" && exec setsid "$1" </dev/null >"$dir/$1.log" 2>&1) &
  echo $! > "$dir/$1.pid"
}

# pipewire-pulse with the test's sinks and sources, once each of them delivers.
start_pulse() {
  start_one pipewire-pulse
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || give_up "pipewire-pulse does not answer: $(tail -n 3 "$dir/pipewire-pulse.log")"
  pactl load-module module-null-sink sink_name=speakers rate=48000 channels=2 >/dev/null &&
    pactl load-module module-null-sink sink_name=headset rate=48000 channels=2 >/dev/null &&
    pactl load-module module-null-sink sink_name=micA rate=48000 channels=1 >/dev/null &&
    pactl load-module module-null-sink sink_name=micB rate=48000 channels=1 >/dev/null &&
    pactl load-module module-remap-source master=micA.monitor source_name=voiceA >/dev/null &&
    pactl load-module module-remap-source master=micB.monitor source_name=voiceB >/dev/null ||
    give_up "pipewire-pulse made no null sinks or sources"
  # WirePlumber takes a moment to see new nodes before it can make one the default.
  for _ in $(seq 100); do
    pactl set-default-sink speakers 2>/dev/null && pactl set-default-source voiceA 2>/dev/null &&
      pactl info 2>/dev/null | grep -q "^Default Source: voiceA" && break
    sleep 0.1
  done
  pactl info | grep -q "^Default Source: voiceA" ||
    give_up "WirePlumber takes no default source: $(tail -n 3 "$dir/wireplumber.log")"
  for source in speakers.monitor headset.monitor micA.monitor micB.monitor voiceA voiceB; do
    bytes=$( (timeout 10 parec --device=$source --raw --latency-msec=20 2>/dev/null || true) | head -c 19200 | wc -c)
    [ "$bytes" -ge 19200 ] || give_up "$source delivers nothing: $(tail -n 3 "$dir/pipewire.log")"
  done
}

case $action in
  start)
    stop_daemons
    rm -rf "$dir"
    mkdir -p "$dir"
    chmod 700 "$dir"
    for program in pipewire wireplumber pipewire-pulse dbus-daemon pactl parec; do
      command -v $program >/dev/null || give_up "$program is not installed (scripts/install-deps.sh installs it)"
    done
    environment
    # WirePlumber wants a session bus; the test's own, not whatever the machine has.
    dbus-daemon --session --fork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" --print-pid > "$dir/dbus.pid" \
      2> "$dir/dbus.log" || give_up "dbus-daemon does not start: $(tail -n 3 "$dir/dbus.log")"
    start_one pipewire
    for _ in $(seq 50); do [ -S "$dir/pipewire-0" ] && break; sleep 0.1; done
    [ -S "$dir/pipewire-0" ] || give_up "pipewire made no socket: $(tail -n 3 "$dir/pipewire.log")"
    start_one wireplumber
    start_pulse
    ;;
  start-pulse)
    environment
    start_pulse
    ;;
  crash-pulse)
    pid=$(tr -d '[:space:]' < "$dir/pipewire-pulse.pid")
    kill -9 "$pid" || exit 1
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.1; done
    exit 1
    ;;
  stop)
    stop_daemons
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|stop|crash-pulse|start-pulse DIR" >&2
    exit 2
    ;;
esac
