#!/usr/bin/env bash
# Sets up a fresh machine, builds the agent with its tests, and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
cd "$build"
# The desktop and page tests need a display and a session bus; the bus is started inside the
# display so that services it starts (the notification server) can reach the display too.
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- ctest --output-on-failure -j "$(nproc)"
