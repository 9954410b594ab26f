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
  xvfb xauth dbus dbus-x11 dunst xdg-utils x11-apps imagemagick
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
