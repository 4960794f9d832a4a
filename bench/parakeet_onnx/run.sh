#!/usr/bin/env bash
# The Parakeet anchor of bench/transcription_bench: installs onnxruntime-node
# here (once), exports the PyTorch reference model at the 0.6B shapes into
# FOLDER (once; about 2.5 GB) and times it.
#   bench/parakeet_onnx/run.sh FOLDER SECONDS THREADS [RUNS]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
FOLDER="$1"
LOCK_SHA="$(sha256sum "$HERE/package-lock.json" | cut -d' ' -f1)"
STAMP="$HERE/node_modules/.voxlet-lock.sha256"
if [ ! -f "$STAMP" ] || [ "$(cat "$STAMP")" != "$LOCK_SHA" ]; then
  # The package's install script fetches GPU builds; its CPU build ships in the package.
  (cd "$HERE" && npm ci --ignore-scripts --no-audit --no-fund)
  printf '%s\n' "$LOCK_SHA" >"$STAMP"
fi
if [ ! -f "$FOLDER/joiner.onnx" ]; then
  /usr/bin/python3 "$HERE/export_anchor.py" "$FOLDER"
fi
exec node "$HERE/run_anchor.js" "$@"
