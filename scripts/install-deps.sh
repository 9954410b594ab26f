#!/usr/bin/env bash
# Installs every Debian package the build, the agent and the tests need.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libssl-dev
  libstb-dev libwebp-dev libbrotli-dev libicu-dev
  libcups2-dev cups cups-client cups-daemon cups-bsd
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  xvfb xauth dbus dbus-x11 dunst xdg-utils x11-apps imagemagick libglib2.0-bin at-spi2-core libatspi2.0-dev
  chromium fonts-dejavu-core fonts-noto-color-emoji
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The page is built with npm on Node.js 20 or newer. Debian's own nodejs (18) is too old for the
# page's build tools, so the machine's Node.js 20 is used; without it the build cannot go on.
node_major() { node --version 2>/dev/null | sed -E 's/^v([0-9]+).*/\1/'; }
if [ -z "$(node_major)" ]; then
  $SUDO apt-get install -y --no-install-recommends nodejs npm || true
fi
if [ -z "$(node_major)" ] || [ "$(node_major)" -lt 20 ] || ! command -v npm >/dev/null; then
  echo "install-deps: Node.js 20 or newer with npm is needed to build the page; found: $(node --version 2>/dev/null || echo none)." >&2
  echo "install-deps: Debian's nodejs package is version 18; install Node.js 20 (for example from NodeSource) and run again." >&2
  exit 1
fi
