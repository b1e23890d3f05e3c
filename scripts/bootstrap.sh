#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. The one place
# that installs anything; safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-format
  nlohmann-json3-dev libcli11-dev libglib2.0-dev libplist-dev librsvg2-dev libcairo2-dev libpng-dev
  libcurl4-openssl-dev libsodium-dev libarchive-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-pil shellcheck libxml2-utils icnsutils desktop-file-utils libglib2.0-bin fonts-dejavu-core
  librsvg2-bin imagemagick procps file
  # real terminal windows in tests: a private X server, window names, key presses, three terminals
  xvfb x11-utils xdotool xterm xfce4-terminal alacritty kitty
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
