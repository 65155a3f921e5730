#!/bin/sh
# Opens Velmora: its window on a desktop; without a display (SSH, a server) the local service,
# whose address is printed to open in a browser. Ctrl+C stops the service.
set -eu
cd "$(dirname "$0")/.."
program=build/release/corvane
if [ ! -x "$program" ]; then
  echo "Build Velmora first: ./scripts/build.sh" >&2
  exit 1
fi
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program"
fi
echo "No display here: starting the service without a window. Open the address below in a browser." >&2
exec "$program" serve
