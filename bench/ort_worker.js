// ONNX Runtime side of the inference comparison (vantrel_infer_bench): one
// model at a time, driven by JSON lines on stdin, answering JSON lines on
// stdout. A yardstick only: it needs `onnxruntime-node` (and
// `onnxruntime-common`) unpacked under a node_modules folder named by
// NODE_PATH; nothing of the library or its tests uses it.
//
//   {"cmd":"load","model":path,"threads":n,"input":path,"name":s,"shape":[...]}
//     -> {"load_ms":t,"peak_mb":m}  (session creation and the first run; peak
//        resident growth of this process over that span)
//   {"cmd":"run","n":k}  -> {"times":[ms, ...]}  (k runs, each timed alone)
//   {"cmd":"reshape","shape":[...]} -> {"first_ms":t}  (the first run at a new
//        input size, on zeros; later runs use it)
//   {"cmd":"close"}      -> {}
'use strict';
const fs = require('fs');
const readline = require('readline');
const ort = require('onnxruntime-node');

let session = null;
let feeds = null;

function rssKb(field) {
  const m = fs.readFileSync('/proc/self/status', 'utf8').match(new RegExp(field + ':\\s+(\\d+)'));
  return m ? Number(m[1]) : 0;
}

function resetPeak() {
  try {
    fs.writeFileSync('/proc/self/clear_refs', '5');
  } catch (e) {
    // Without a reset the peak is the process's whole-life peak.
  }
}

function nowMs() {
  const t = process.hrtime.bigint();
  return Number(t) / 1e6;
}

async function load(req) {
  if (global.gc) global.gc();
  const bytes = fs.readFileSync(req.input);
  const data = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
  const base = rssKb('VmRSS');
  resetPeak();
  const t0 = nowMs();
  session = await ort.InferenceSession.create(req.model, {
    intraOpNumThreads: req.threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  });
  feeds = {};
  feeds[req.name] = new ort.Tensor('float32', data, req.shape);
  await session.run(feeds);
  const t1 = nowMs();
  const peak = rssKb('VmHWM');
  return { load_ms: t1 - t0, peak_mb: (peak - base) / 1024 };
}

async function run(req) {
  const times = [];
  for (let i = 0; i < req.n; ++i) {
    const t0 = nowMs();
    await session.run(feeds);
    times.push(nowMs() - t0);
  }
  return { times };
}

async function reshape(req) {
  const name = Object.keys(feeds)[0];
  const n = req.shape.reduce((a, b) => a * b, 1);
  feeds[name] = new ort.Tensor('float32', new Float32Array(n), req.shape);
  const t0 = nowMs();
  await session.run(feeds);
  return { first_ms: nowMs() - t0 };
}

async function handle(line) {
  const req = JSON.parse(line);
  try {
    if (req.cmd === 'load') return await load(req);
    if (req.cmd === 'run') return await run(req);
    if (req.cmd === 'reshape') return await reshape(req);
    if (req.cmd === 'close') {
      if (session) await session.release();
      session = null;
      feeds = null;
      return {};
    }
    return { error: 'unknown command ' + req.cmd };
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
}

const rl = readline.createInterface({ input: process.stdin, terminal: false });
let queue = Promise.resolve();
rl.on('line', (line) => {
  queue = queue.then(async () => {
    const answer = await handle(line);
    process.stdout.write(JSON.stringify(answer) + '\n');
  });
});
rl.on('close', () => queue.then(() => process.exit(0)));
