#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. The one place
# that installs anything; safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-format
  # a compiler cache: scripts/test.sh uses it, so a fresh clone reuses an earlier one's objects
  ccache
  nlohmann-json3-dev libcli11-dev libglib2.0-dev libplist-dev librsvg2-dev libcairo2-dev libpng-dev
  libcurl4-openssl-dev libsodium-dev libarchive-dev libzstd-dev
  # the import tests compress their hostile archives with the zstd tool; the benchmarks compare with tar --zstd
  zstd
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-pil shellcheck libxml2-utils icnsutils desktop-file-utils libglib2.0-bin fonts-dejavu-core
  librsvg2-bin imagemagick procps file
  # the page's browser tests and the window-class test drive Debian's chromium (no browser download)
  chromium
  # Chinese and Japanese text in the page's screenshots
  fonts-wqy-microhei
  # the desktop program, its end-to-end test (Xvfb, private session bus, WebDriver) and benchmark
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev libx11-dev
  webkit2gtk-driver xvfb xauth dbus dbus-x11 x11-utils xdotool
  # packages and self-update: signatures made by minisign, a test HTTPS server's certificate,
  # dependency lists for the .deb, validation of the installed metainfo
  minisign openssl dpkg-dev appstream
  # the libFuzzer targets
  clang libclang-rt-14-dev
  # the loopback HTTP bridge (`lumenary serve`)
  libsoup-3.0-dev
  # the small tool the command line's start-up is measured against
  jq
  # real terminal windows in tests: a private X server, window names, key presses, three terminals
  xvfb x11-utils xdotool xterm xfce4-terminal alacritty kitty
  # the command line's completion scripts are tested in each shell they are written for
  zsh fish
)

# Node.js and npm build the page; a machine that already has them (from any source) keeps its own.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

# One query for all of them: when nothing is missing this is the whole run.
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The official command-line tools, outside the system, for the tests that run them for real
# (tests/cli finds them here), at the versions tests/tools locks. Without the registry those
# tests skip with a message.
root="$(cd "$(dirname "$0")/.." && pwd)"
tools="$root/build/tools"
if command -v npm >/dev/null 2>&1 &&
  ! cmp -s "$root/tests/tools/package-lock.json" "$tools/package-lock.json"; then
  mkdir -p "$tools"
  cp "$root/tests/tools/package.json" "$root/tests/tools/package-lock.json" "$tools/"
  (cd "$tools" && npm ci --no-audit --no-fund >/dev/null) ||
    echo "could not install claude and codex into $tools: their tests will skip" >&2
fi
