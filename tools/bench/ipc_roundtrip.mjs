// The same SET_ACTIVITY round trips as orvalo-bench-ipc, made by npm's discord-rpc client over
// the same peer: connect and handshake once, then send one listening activity again and again,
// waiting for each acknowledgement. Prints one JSON line of figures in microseconds.
//
//   node ipc_roundtrip.mjs CLIENT_ID [ROUND_TRIPS]
// The peer's socket is found the way discord-rpc always finds it: $XDG_RUNTIME_DIR/discord-ipc-0.

import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { Client } = require("discord-rpc");

const clientId = process.argv[2];
const roundTrips = Number(process.argv[3] ?? 2000);
if (!clientId || !Number.isInteger(roundTrips) || roundTrips < 10) {
  console.error("usage: node ipc_roundtrip.mjs CLIENT_ID [ROUND_TRIPS]");
  process.exit(2);
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  const index = Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)));
  return sorted[index];
}

const activity = {
  details: "Neon Harbor",
  state: "The Lantern Club",
  startTimestamp: 1765000000,
  endTimestamp: 1765000179,
  largeImageKey: "https://orvalo.example/artwork/neon-harbor.png",
  largeImageText: "Tidal Lights — The Lantern Club • 3:41",
  buttons: [
    { label: "Open track", url: "https://orvalo.example/track/neon-harbor" },
    { label: "Open Orvalo", url: "https://orvalo.example" },
  ],
  instance: false,
};

const client = new Client({ transport: "ipc" });
const limit = setTimeout(() => {
  console.error("discord-rpc did not finish in time");
  process.exit(1);
}, 120000);

try {
  await client.login({ clientId });
  const warmUp = Math.floor(roundTrips / 10);
  const micros = [];
  for (let i = 0; i < warmUp + roundTrips; i += 1) {
    const start = process.hrtime.bigint();
    await client.setActivity(activity, process.pid);
    const stop = process.hrtime.bigint();
    if (i >= warmUp) micros.push(Number(stop - start) / 1000);
  }
  const p50 = percentile(micros, 0.5).toFixed(1);
  const p95 = percentile(micros, 0.95).toFixed(1);
  console.log(`{"client":"discord-rpc","roundTrips":${micros.length},"p50Us":${p50},"p95Us":${p95}}`);
  clearTimeout(limit);
  await client.destroy();
  process.exit(0);
} catch (error) {
  console.error(`discord-rpc failed: ${error && error.message ? error.message : error}`);
  process.exit(1);
}
