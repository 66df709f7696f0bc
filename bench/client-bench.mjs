// What the Node.js client costs per call on top of a bare child_process.spawn
// of the same request: the same protocol-2 hash request on the example
// workspace, sent both ways in alternation, one call at a time. Reports the
// median of each and the median of the per-pair differences (goal: at most
// 0.5 ms).
//
//   (cd npm && npm ci && npm run build --workspace pelo-native)
//   node bench/client-bench.mjs [iterations] [--binary PATH]
//
// The executable: --binary, else PELO_NATIVE_BINARY, else build/release/pelo-native.
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { fileURLToPath } from "node:url";
import { createClient } from "../npm/pelo-native/dist/index.js";

const repo = fileURLToPath(new URL("..", import.meta.url));
const args = process.argv.slice(2);
const flag = args.indexOf("--binary");
const binary = flag >= 0 ? args[flag + 1] : process.env.PELO_NATIVE_BINARY || `${repo}build/release/pelo-native`;
const iterations = Number(args.find((a, i) => /^\d+$/.test(a) && args[i - 1] !== "--binary") ?? 300);
const payload = { root: `${repo}examples/workspace`, files: ["src/math.ts", "src/cart.ts"] };

/** One bare run: spawn, write the request line, read to the end, parse the answer. */
function bare() {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, [], { stdio: ["pipe", "pipe", "ignore"] });
    const chunks = [];
    child.stdout.on("data", (c) => chunks.push(c));
    child.on("error", reject);
    child.on("close", (code) => {
      const response = JSON.parse(Buffer.concat(chunks).toString("utf8"));
      if (code !== 0 || response.status !== "ok") reject(new Error(`bare run failed: ${code}`));
      else resolve(response.payload);
    });
    child.stdin.end(`${JSON.stringify({ v: 2, requestId: randomUUID(), candidateId: "bench", op: "hash", payload })}\n`);
  });
}

async function time(fn) {
  const start = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const client = createClient({ binary, concurrency: 1 });
await client.hash(payload); // the one-time version check, and warm caches
await bare();

const bareMs = [];
const clientMs = [];
const diffMs = [];
for (let i = 0; i < iterations; i++) {
  // Alternate the order so that neither side always runs second.
  let b;
  let c;
  if (i % 2 === 0) {
    b = await time(bare);
    c = await time(() => client.hash(payload));
  } else {
    c = await time(() => client.hash(payload));
    b = await time(bare);
  }
  bareMs.push(b);
  clientMs.push(c);
  diffMs.push(c - b);
}

const fmt = (x) => `${x.toFixed(3)} ms`;
console.log(`executable: ${binary}`);
console.log(`iterations: ${iterations} pairs (hash of 2 files, protocol 2)`);
console.log(`bare spawn median:   ${fmt(median(bareMs))}`);
console.log(`client call median:  ${fmt(median(clientMs))}`);
console.log(`difference of medians:        ${fmt(median(clientMs) - median(bareMs))}`);
console.log(`median per-pair difference:   ${fmt(median(diffMs))}  (goal <= 0.5 ms)`);
