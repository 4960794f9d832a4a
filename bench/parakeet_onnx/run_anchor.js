// The Parakeet anchor: the exported encoder, decoder (prediction network) and
// joiner in onnxruntime, on the mel features of the benchmark's test tone,
// with the greedy TDT loop here. Prints the median of the runs in ms.
//
// Usage: node bench/parakeet_onnx/run_anchor.js FOLDER SECONDS THREADS [RUNS]
// (FOLDER from export_anchor.py; dependencies: npm ci --ignore-scripts here)

'use strict';
const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');

const BLANK = 8192;
const DURATIONS = [0, 1, 2, 3, 4];
const MAX_SYMBOLS = 10;

function readFeatures(file) {
  const bytes = fs.readFileSync(file);
  const mels = bytes.readInt32LE(0);
  const frames = bytes.readInt32LE(4);
  const data = new Float32Array(bytes.buffer.slice(bytes.byteOffset + 8, bytes.byteOffset + 8 + mels * frames * 4));
  return { mels, frames, data };
}

function argmax(values, from, to) {
  let best = from;
  for (let i = from + 1; i < to; ++i) if (values[i] > values[best]) best = i;
  return best;
}

async function transcribe(sessions, feats) {
  const enc = (await sessions.encoder.run({
    feats: new ort.Tensor('float32', feats.data, [1, feats.mels, feats.frames]),
    length: new ort.Tensor('int64', BigInt64Array.from([BigInt(feats.frames)]), [1]),
  })).enc;
  const [, width, count] = enc.dims;
  const frame = new Float32Array(width);
  let h = new ort.Tensor('float32', new Float32Array(2 * 640), [2, 1, 640]);
  let c = new ort.Tensor('float32', new Float32Array(2 * 640), [2, 1, 640]);
  const predict = async (token) => {
    const out = await sessions.decoder.run({
      token: new ort.Tensor('int64', BigInt64Array.from([BigInt(token)]), [1, 1]), h, c,
    });
    h = out.h_out;
    c = out.c_out;
    return new ort.Tensor('float32', out.g.data, [640]);
  };
  let g = await predict(BLANK);
  const tokens = [];
  let t = 0;
  let emitted = 0;
  while (t < count) {
    for (let k = 0; k < width; ++k) frame[k] = enc.data[k * count + t];
    const logits = (await sessions.joiner.run({ f: new ort.Tensor('float32', frame, [width]), g })).logits.data;
    const best = argmax(logits, 0, BLANK + 1);
    let duration = DURATIONS[argmax(logits, BLANK + 1, BLANK + 1 + DURATIONS.length) - BLANK - 1];
    if (best === BLANK) {
      t += duration === 0 ? 1 : duration;
      emitted = 0;
      continue;
    }
    tokens.push(best);
    g = await predict(best);
    if (duration > 0) {
      t += duration;
      emitted = 0;
    } else if (++emitted >= MAX_SYMBOLS) {
      t += 1;
      emitted = 0;
    }
  }
  return tokens;
}

async function main() {
  const [folder, seconds, threads, runs = '3'] = process.argv.slice(2);
  const options = { intraOpNumThreads: Number(threads), interOpNumThreads: 1, graphOptimizationLevel: 'all' };
  const sessions = {};
  for (const name of ['encoder', 'decoder', 'joiner'])
    sessions[name] = await ort.InferenceSession.create(path.join(folder, name + '.onnx'), options);
  const feats = readFeatures(path.join(folder, `feats-${seconds}.bin`));
  await transcribe(sessions, feats);  // warm-up, as the app keeps its model loaded
  const times = [];
  for (let i = 0; i < Number(runs); ++i) {
    const started = process.hrtime.bigint();
    await transcribe(sessions, feats);
    times.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
  times.sort((a, b) => a - b);
  console.log(`anchor onnxruntime ${seconds} s clip, ${threads} threads: median ${times[times.length >> 1].toFixed(1)} ms ` +
              `(runs ${times.map((x) => x.toFixed(0)).join(', ')})`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
