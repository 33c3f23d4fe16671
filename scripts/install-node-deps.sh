#!/usr/bin/env bash
# Installs the npm packages of the Node.js client and the demo web map (from
# package-lock.json) and compiles their TypeScript. Needs Node.js 20 or later.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Node.js 20 or later and npm are needed (https://nodejs.org or your distribution's packages)" >&2
  exit 1
fi
major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$major" -lt 20 ]; then
  echo "Node.js 20 or later is needed; this is $(node --version)" >&2
  exit 1
fi
# Only when the lock changed since the last install.
stamp=node_modules/.orvex-lock
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi
npm run build --silent
