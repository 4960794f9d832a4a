// The entity-encoder anchor: the exported DeBERTa-v3-base-shaped encoder in
// onnxruntime, one full window of 128 tokens, on THREADS intra-op threads.
// Prints the median of the runs in ms.
//
// Usage: node bench/networks_onnx/run_deberta.js MODEL.onnx THREADS [RUNS]

'use strict';
const ort = require('onnxruntime-node');

async function main() {
  const [model, threadsText, runsText] = process.argv.slice(2);
  const threads = Number(threadsText);
  const runs = Number(runsText || 10);
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: 'sequential', graphOptimizationLevel: 'all',
  });
  const ids = BigInt64Array.from({ length: 128 }, (_, i) => BigInt((100 + i * 7) % 1000));
  const input = { input_ids: new ort.Tensor('int64', ids, [1, 128]) };
  for (let i = 0; i < 2; ++i) await session.run(input);
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const start = process.hrtime.bigint();
    await session.run(input);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  console.log(`onnxruntime encoder pass 128 tokens, ${threads} threads: median ${times[times.length >> 1].toFixed(2)} ms ` +
              `(min ${times[0].toFixed(2)}, ${runs} runs)`);
}

main().catch((error) => { console.error(error); process.exit(1); });
