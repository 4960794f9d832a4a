#!/usr/bin/env bash
# Decode of the language-model runtime while a real parallel compile keeps the
# same cores busy, against the same machine idle, ours and the anchor's
# (llama-bench) in turn: `llm_runtime_bench`'s BM_DecodeUnderLoad (the default
# thread rule, and a fixed count) and BM_AnchorDecodeUnderLoad, with a looping
# `make -jN` of any CMake source tree as the load. The tree is configured and
# built in a temporary folder, never in the source tree, without ccache (a
# cached compile is no load).
#
#   bench/llm-decode-under-compile.sh <llm_runtime_bench> <cmake source tree> [cmake options...]
#
# Environment: CORES (taskset list, 4-7), THREADS (the fixed count and the
# anchor's, 4), JOBS (the load's -j, 8), ROUNDS (3), MEASURE_LOCK (a file each
# timed run holds with flock, released between runs), VOXLET_LLAMA_BENCH (the
# anchor), ANCHOR=0 (ours only). Prints the medians of loaded ÷ idle per benchmark.
set -euo pipefail

bench=$(realpath "${1:?usage: $0 <llm_runtime_bench> <cmake source tree> [cmake options...]}")
tree=$(realpath "${2:?usage: $0 <llm_runtime_bench> <cmake source tree> [cmake options...]}")
shift 2
cores=${CORES:-4-7}
threads=${THREADS:-4}
jobs=${JOBS:-8}
rounds=${ROUNDS:-3}

work=$(mktemp -d "${TMPDIR:-/tmp}/llm-under-compile.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "configuring the load in $work/load" >&2
CCACHE_DISABLE=1 cmake -S "$tree" -B "$work/load" -DCMAKE_BUILD_TYPE=Release "$@" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }

# The bench starts this on its own cores and stops its process group; the
# loop also ends with the bench, should the bench end without stopping it.
export CCACHE_DISABLE=1
export VOXLET_LOAD_COMMAND="parent=\$PPID; while kill -0 \$parent 2>/dev/null; do cmake --build '$work/load' --clean-first -j$jobs >/dev/null 2>&1; done"

timed() {
  if [[ -n "${MEASURE_LOCK:-}" ]]; then
    flock "$MEASURE_LOCK" taskset -c "$cores" "$@"
  else
    taskset -c "$cores" "$@"
  fi
}

for ((round = 1; round <= rounds; ++round)); do
  echo "round $round of $rounds" >&2
  timed "$bench" --benchmark_filter="^BM_DecodeUnderLoad/(0/0|$threads/$threads)/" \
    --benchmark_format=json --benchmark_out="$work/ours-$round.json" >/dev/null
  if [[ "${ANCHOR:-1}" != 0 ]]; then
    timed "$bench" --benchmark_filter="^BM_AnchorDecodeUnderLoad/$threads/" \
      --benchmark_format=json --benchmark_out="$work/anchor-$round.json" >/dev/null
  fi
done

shopt -s nullglob
python3 - "$work"/ours-*.json "$work"/anchor-*.json <<'EOF'
import json, statistics, sys
runs = {}
for path in sys.argv[1:]:
    for b in json.load(open(path))["benchmarks"]:
        if "loaded_vs_idle" in b:
            runs.setdefault(b["name"], []).append(b)
for name, bs in sorted(runs.items()):
    med = lambda key: statistics.median(b[key] for b in bs)
    ratios = " ".join(f"{b['loaded_vs_idle']:.3f}" for b in bs)
    threads = f" threads idle/loaded {bs[-1]['idle_threads']:.0f}/{bs[-1]['loaded_threads']:.0f}" if "idle_threads" in bs[0] else ""
    print(f"{name}: idle {med('idle_tokens_per_s'):.1f} t/s, loaded {med('loaded_tokens_per_s'):.2f} t/s, "
          f"loaded/idle median {med('loaded_vs_idle'):.3f} ({ratios}){threads}")
EOF
