#!/usr/bin/env bash
# The onnxruntime anchors of the network benchmarks: installs onnxruntime-node
# here (once), exports the PyTorch network into FOLDER (once) and times it.
#   bench/networks_onnx/run.sh speaker|deberta FOLDER THREADS [RUNS]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
WHAT="$1"
FOLDER="$2"
shift 2
LOCK_SHA="$(sha256sum "$HERE/package-lock.json" | cut -d' ' -f1)"
STAMP="$HERE/node_modules/.voxlet-lock.sha256"
if [ ! -f "$STAMP" ] || [ "$(cat "$STAMP")" != "$LOCK_SHA" ]; then
  # The package's install script fetches GPU builds; its CPU build ships in the package.
  (cd "$HERE" && npm ci --ignore-scripts --no-audit --no-fund)
  printf '%s\n' "$LOCK_SHA" >"$STAMP"
fi
mkdir -p "$FOLDER"
case "$WHAT" in
  speaker)
    [ -f "$FOLDER/speaker.onnx" ] || /usr/bin/python3 "$HERE/export_speaker.py" "$FOLDER/speaker.onnx"
    exec node "$HERE/run_speaker.js" "$FOLDER/speaker.onnx" "$@" ;;
  deberta)
    [ -f "$FOLDER/deberta.onnx" ] || /usr/bin/python3 "$HERE/export_deberta.py" "$FOLDER/deberta.onnx"
    exec node "$HERE/run_deberta.js" "$FOLDER/deberta.onnx" "$@" ;;
  *) echo "unknown network: $WHAT" >&2; exit 2 ;;
esac
