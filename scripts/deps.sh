#!/usr/bin/env bash
# Installs every Debian package that building, testing and the test peers need.
# A quick no-op when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-format
  clang libclang-rt-14-dev llvm
  libgtest-dev libgmock-dev libbenchmark-dev
  libavcodec-dev libavutil-dev libswscale-dev ffmpeg
  libjpeg62-turbo-dev libturbojpeg0-dev
  libsqlite3-dev libpugixml-dev portaudio19-dev libsodium-dev
  qt6-base-dev xvfb xauth xdotool openbox x11-utils
  python3 python3-gi gir1.2-gst-rtsp-server-1.0 gir1.2-gstreamer-1.0
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-tools
  lighttpd sox iproute2 nftables procps libxvidcore-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# lighttpd's package starts a system instance; tests start their own on loopback.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now lighttpd >/dev/null 2>&1 || true; fi
$SUDO service lighttpd stop >/dev/null 2>&1 || true
