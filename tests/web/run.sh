#!/bin/sh
# Installs the pinned npm packages and runs the browser tests one file at a time.
set -eu
cd "$(dirname "$0")"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
"${NPM:-npm}" ci --no-audit --no-fund --prefer-offline --loglevel=error >/dev/null
exec "${NODE:-node}" --test --test-concurrency=1 ./*.test.mjs
