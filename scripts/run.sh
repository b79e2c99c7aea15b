#!/usr/bin/env bash
# Sets up the machine, builds Quillfen and starts it. Its configuration and backups live in the
# folder it runs in: run/ in this checkout. On a machine without a display it starts the back end
# on loopback instead and prints the address to open in a browser.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
mkdir -p run
cd run
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec ../build/quillfen
fi
echo "No display here (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot open."
echo "Starting the back end on loopback instead; open the address below in a browser."
exec ../build/quillfen-bridge --ui ../ui/dist "$@"
