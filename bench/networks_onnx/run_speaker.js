// The speaker-encoder anchor: the exported ResNet34 in onnxruntime on 3 s of
// features (300 frames × 80 bands), on THREADS intra-op threads. Prints each
// run's time and the median in ms.
//
// Usage: node bench/networks_onnx/run_speaker.js MODEL.onnx THREADS [RUNS]

'use strict';
const ort = require('onnxruntime-node');

async function main() {
  const [model, threadsText, runsText] = process.argv.slice(2);
  const threads = Number(threadsText);
  const runs = Number(runsText || 20);
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: 'sequential', graphOptimizationLevel: 'all',
  });
  const feats = new Float32Array(300 * 80);
  for (let i = 0; i < feats.length; ++i) feats[i] = Math.sin(i * 0.37) * 3 - 1;
  const input = { feats: new ort.Tensor('float32', feats, [1, 300, 80]) };
  for (let i = 0; i < 3; ++i) await session.run(input);
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const start = process.hrtime.bigint();
    await session.run(input);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  console.log(`onnxruntime speaker embedding 3 s, ${threads} threads: median ${times[times.length >> 1].toFixed(2)} ms ` +
              `(min ${times[0].toFixed(2)}, ${runs} runs)`);
}

main().catch((error) => { console.error(error); process.exit(1); });
