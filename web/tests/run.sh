#!/usr/bin/env bash
# The web front's page in headless Chromium from the distribution, driven by
# puppeteer-core pinned in package-lock.json. Installs what it needs.
#   bash web/tests/run.sh [BIN_DIR] [SCREENSHOT_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$(cd "${1:-$here/../../build/bin}" && pwd)"
shots="${2:-}"

missing=()
command -v chromium >/dev/null || missing+=(chromium)
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq "${missing[@]}"
fi
# puppeteer-core fetches no browser; the lock file pins it and what it uses.
(cd "$here" && npm ci --no-audit --no-fund --ignore-scripts --silent)
node "$here/browser.mjs" "$bin" ${shots:+"$shots"}
