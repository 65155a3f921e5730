#!/bin/sh
# Builds the Debian package build/velmora_<version>_amd64.deb from the optimised program.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target corvane
rm -f build/release/package/velmora_*.deb
if ! cpack --config build/release/CPackConfig.cmake -B build/release/package >build/release/package.log 2>&1; then
  cat build/release/package.log >&2
  exit 1
fi
for deb in build/release/package/velmora_*.deb; do
  mv "$deb" build/
  echo "build/$(basename "$deb")"
done
