#!/bin/sh
# Installs the served tools' command-line programs into DEST with `npm ci`, exactly as
# package-lock.json pins them, and checks that each one starts. An installation of the same
# package.json and lock is kept (the programs are about 1 GB).
set -eu
src=$(cd "$(dirname "$0")" && pwd)
dest=${1:?usage: install.sh DEST}
mkdir -p "$dest"
stamp="$dest/node_modules/.corvane-installed"
if [ -f "$stamp" ] && cat "$src/package.json" "$src/package-lock.json" | cmp -s - "$stamp"; then
  exit 0
fi
rm -f "$stamp"
cp "$src/package.json" "$src/package-lock.json" "$dest/"
cd "$dest"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"${NPM:-npm}" ci --no-audit --no-fund --prefer-offline --loglevel=error
for program in claude codex opencode; do
  # Each prints its version without reading any configuration.
  if ! version=$(HOME="$scratch" timeout 120 "node_modules/.bin/$program" --version 2>/dev/null </dev/null); then
    echo "$program from $dest/node_modules does not start" >&2
    exit 1
  fi
  echo "$program: $version"
done
cat "$src/package.json" "$src/package-lock.json" > "$stamp"
