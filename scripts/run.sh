#!/usr/bin/env bash
# Sets up this machine, builds the agent and starts it. Without a display the agent runs under a
# virtual one (xvfb-run) with its own session bus, so the job service still runs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QP_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" -j"$(nproc)" --target quorlemint-printer

agent="$build/web/quorlemint-printer"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting Quorlemint Printer under a virtual display (dbus-run-session -- xvfb-run -a)."
  echo "The window is not visible there; the page and its job service run as usual. Stop it with Ctrl+C."
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x960x24" "$agent" "$@"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$agent" "$@"
fi
exec "$agent" "$@"
