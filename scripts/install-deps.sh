#!/usr/bin/env bash
# Installs every Debian package pellix-listen needs to build, run, test and benchmark.
# Safe to run again; works as root or through sudo.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us pocketsphinx-testdata pocketsphinx
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev ffmpeg
  libpulse-dev pulseaudio pulseaudio-utils
  pipewire pipewire-pulse wireplumber dbus
  libopenblas-dev libfftw3-dev nlohmann-json3-dev libcurl4-openssl-dev zlib1g-dev
  python3 python3-numpy sox espeak-ng procps time
  uuid-dev
  libssl-dev python3-venv
  libsleef-dev
  libwebrtc-audio-processing-dev
  # Speex's echo canceller, the echo bench's peer of WebRTC's.
  libspeexdsp-dev
  # Debian's oneDNN is built for OpenCL too: its CMake package looks for OpenCL's headers, which
  # it only recommends.
  libdnnl-dev ocl-icd-opencl-dev
  clang libclang-rt-14-dev clang-format
  # The man page is made from --help; the tests hold the event lines to their JSON Schema; CI
  # checks the Debian package.
  help2man python3-jsonschema lintian
)

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"
