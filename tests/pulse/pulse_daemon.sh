#!/usr/bin/env bash
# A private PulseAudio daemon whose files all live in DIR: the socket DIR/native, the null sinks
# "speakers" and "headset" (48 kHz stereo), "mic" (48 kHz mono) and "mic44k" (44.1 kHz mono, the
# rate many microphones have), the default sink "speakers" and the default source "mic.monitor".
# Clients reach it with PULSE_SERVER=unix:DIR/native.
# Each sink always plays silence from a loopback, as a real device does: an idle null sink renders
# its monitor erratically, in bursts or not at all.
#   pulse_daemon.sh start DIR   (re)starts it and waits until it answers
#   pulse_daemon.sh stop DIR    ends it and removes DIR
set -euo pipefail
action=${1:?start or stop} dir=${2:?directory}

stop_daemon() {
  local pid
  for file in "$dir/pulse/pid" "$dir/pid"; do
    [ -f "$file" ] || continue
    pid=$(tr -d '[:space:]' < "$file")
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
}

case $action in
  start)
    stop_daemon
    rm -rf "$dir"
    mkdir -p "$dir"
    chmod 700 "$dir"
    cat > "$dir/test.pa" <<PA
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-stream-restore
load-module module-null-sink sink_name=speakers rate=48000 channels=2
load-module module-null-sink sink_name=headset rate=48000 channels=2
load-module module-null-sink sink_name=mic rate=48000 channels=1
load-module module-null-sink sink_name=mic44k rate=44100 channels=1
load-module module-null-source source_name=silence rate=48000 channels=2
load-module module-loopback source=silence sink=speakers latency_msec=20 source_dont_move=true sink_dont_move=true
load-module module-loopback source=silence sink=headset latency_msec=20 source_dont_move=true sink_dont_move=true
load-module module-loopback source=silence sink=mic latency_msec=20 source_dont_move=true sink_dont_move=true
load-module module-loopback source=silence sink=mic44k latency_msec=20 source_dont_move=true sink_dont_move=true
set-default-sink speakers
set-default-source mic.monitor
PA
    # Its own session, so that it outlives the test that started it; it runs as root too.
    (cd "$dir" && HOME="$dir" XDG_RUNTIME_DIR="$dir" exec setsid pulseaudio -n -F test.pa --daemonize=no \
      --exit-idle-time=-1 --log-target=file:"$dir/log" </dev/null >/dev/null 2>&1) &
    echo $! > "$dir/pid"
    export PULSE_SERVER="unix:$dir/native"
    for _ in $(seq 100); do
      if pactl info >/dev/null 2>&1; then
        # Ready once every monitor delivers: the loopbacks take a moment to start.
        for monitor in speakers.monitor headset.monitor mic.monitor mic44k.monitor; do
          bytes=$( (timeout 10 parec --device=$monitor --raw --latency-msec=20 2>/dev/null || true) | head -c 19200 | wc -c)
          if [ "$bytes" -lt 19200 ]; then
            echo "the private PulseAudio daemon's $monitor delivers nothing" >&2
            stop_daemon
            exit 1
          fi
        done
        exit 0
      fi
      sleep 0.1
    done
    echo "the private PulseAudio daemon did not answer:" >&2
    cat "$dir/log" >&2 || true
    stop_daemon
    exit 1
    ;;
  stop)
    stop_daemon
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
