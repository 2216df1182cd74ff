// Times tool calls of the reference MCP client two ways: over Streamable
// HTTP straight to the team server's MCP endpoint, and over stdio through
// `kelvra-teams david`, which relays to the same endpoint.
//   node bench-client.mjs <program> <base URL> <access token> <rounds> <calls>
// Each round runs, for each way in turn, <calls> calls one after another and
// <calls> calls with 32 in flight. Prints one JSON object: the milliseconds of
// every call, by way ("direct", "relay") and by kind ("sequential",
// "concurrent").
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [program, base, token, roundsText, callsText] = process.argv.slice(2);
const rounds = Number(roundsText);
const calls = Number(callsText);
const width = 32;

async function connect(way) {
  const client = new Client({ name: "relay-bench", version: "1.0.0" });
  const transport =
    way === "direct"
      ? new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
          // Uncompressed, as the relay asks: the local team server would
          // otherwise spend about a millisecond compressing each answer.
          requestInit: { headers: { Authorization: `Bearer ${token}`, "Accept-Encoding": "identity" } },
        })
      : new StdioClientTransport({ command: program, args: ["david"], env: { ...process.env }, stderr: "inherit" });
  await client.connect(transport);
  return client;
}

async function timedCall(client, i) {
  const started = performance.now();
  const result = await client.callTool({ name: "echo", arguments: { i } });
  const took = performance.now() - started;
  if (result.content?.[0]?.text !== JSON.stringify({ i })) throw new Error(`wrong answer: ${JSON.stringify(result)}`);
  return took;
}

async function sequential(client, n, into) {
  for (let i = 0; i < n; i++) into.push(await timedCall(client, i));
}

async function concurrent(client, n, into) {
  let next = 0;
  const lane = async () => {
    while (next < n) into.push(await timedCall(client, next++));
  };
  await Promise.all(Array.from({ length: width }, lane));
}

const clients = { direct: await connect("direct"), relay: await connect("relay") };
const times = {};
for (const way of Object.keys(clients)) {
  times[way] = { sequential: [], concurrent: [] };
  // Warm both paths up: connections, caches, the JIT.
  await sequential(clients[way], 200, []);
  await concurrent(clients[way], 200, []);
}
for (let r = 0; r < rounds; r++) {
  for (const way of Object.keys(clients)) await sequential(clients[way], calls, times[way].sequential);
  for (const way of Object.keys(clients)) await concurrent(clients[way], calls, times[way].concurrent);
}
for (const client of Object.values(clients)) await client.close();
process.stdout.write(JSON.stringify(times) + "\n");
