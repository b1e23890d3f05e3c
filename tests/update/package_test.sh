#!/usr/bin/env bash
# The packages a user installs: the .deb through apt (then removed again) and the .tar.gz update
# package through the updater's own install step. Exit 77: skipped.
set -euo pipefail
build=$1
probe=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null || ! command -v cpack >/dev/null; then
  echo "skipped: installing a .deb needs root, apt-get and cpack"
  exit 77
fi
if dpkg-query -W -f='${Status}' lumenary 2>/dev/null | grep -q 'install ok installed'; then
  echo "skipped: a lumenary package is already installed on this machine; not touching it"
  exit 77
fi

cd "$build"
cpack -G "DEB;TGZ" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/lumenary_*.deb)
tgz=$(ls "$work"/out/lumenary-*.tar.gz)

# The update package unpacks over an installed tree through the updater's install step.
mkdir -p "$work/opt"
tar -C "$work/opt" -xzf "$tgz"
mv "$work"/opt/lumenary-* "$work/opt/lumenary"
echo stale >"$work/opt/lumenary/share/lumenary/stale.txt"
"$probe" "$tgz" "$work/opt/lumenary"
test ! -e "$work/opt/lumenary/share/lumenary/stale.txt"
test -x "$work/opt/lumenary/bin/lumenary"
test -x "$work/opt/lumenary/bin/lumenary-desktop"
test -x "$work/opt/lumenary/bin/lumenary-serve"
test -f "$work/opt/lumenary/lib/lumenary/liblumenary-update.so"
test -s "$work/opt/lumenary/share/man/man1/lumenary.1"
HOME="$work/home" XDG_DATA_HOME="$work/home/data" "$work/opt/lumenary/bin/lumenary" call get_shell_state >/dev/null
# The updater's module is found beside the unpacked tree's program (an error of its own otherwise).
out=$(HOME="$work/home" XDG_DATA_HOME="$work/home/data" "$work/opt/lumenary/bin/lumenary" call update_check || true)
case "$out" in
  '"updates are not offered'*) ;;
  *) echo "unexpected update check from the unpacked tree: $out"; exit 1 ;;
esac

cleanup() {
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -o DPkg::Lock::Timeout=300 lumenary >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 "$deb" \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
out=$(HOME="$work/home" XDG_DATA_HOME="$work/home/data" /usr/bin/lumenary call get_shell_state)
case "$out" in
  *'"platform":"linux"'*) ;;
  *) echo "unexpected shell state from the installed program: $out"; exit 1 ;;
esac
test -x /usr/bin/lumenary-desktop
test -x /usr/bin/lumenary-serve
out=$(HOME="$work/home" XDG_DATA_HOME="$work/home/data" /usr/bin/lumenary call update_check || true)
case "$out" in
  '"updates are not offered'*) ;;
  *) echo "unexpected update check from the installed program: $out"; exit 1 ;;
esac
desktop-file-validate /usr/share/applications/com.lumenary.desktop.desktop
appstreamcli validate --no-net /usr/share/metainfo/com.lumenary.desktop.metainfo.xml
for size in 16 32 48 64 128 256 512; do
  test -s "/usr/share/icons/hicolor/${size}x${size}/apps/com.lumenary.desktop.png"
done
# The tray's icon, where the installed program looks for it.
test -s /usr/share/icons/hicolor/symbolic/apps/com.lumenary.desktop-symbolic.svg
test -s /usr/share/lumenary/installation
# The manual page, readable by man.
test -s /usr/share/man/man1/lumenary.1
test -s /usr/share/bash-completion/completions/lumenary
test -s /usr/share/zsh/vendor-completions/_lumenary
test -s /usr/share/fish/vendor_completions.d/lumenary.fish
if command -v man >/dev/null; then
  man -l -P cat /usr/share/man/man1/lumenary.1 | grep -q 'lumenary exec'
fi
echo "installed and validated $(basename "$deb")"
