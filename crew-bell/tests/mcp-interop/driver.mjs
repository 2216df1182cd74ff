// The reference MCP TypeScript client on a stdio server, steered line by line
// by a test: each line on standard input is one step, each line on standard
// output one JSON outcome.
//   node driver.mjs <program> [words...]
// The server runs with this process's environment.
//
// Steps (each may carry a "tag", repeated in its outcome; steps run at once,
// so a slow call does not hold the next one back):
//   {"op":"connect","name":"client name"}  -> {"server", "instructions", "pid"}
//   {"op":"listTools"}                     -> {"tools": [names]}
//   {"op":"call","name","arguments","timeoutMs"} -> {"result"} or {"error"}
//   {"op":"ping"}                          -> {}
//   {"op":"send","message"}                -> the message as it is, no answer awaited
//   {"op":"burst","count","method"}        -> that many notifications, sent in one go
//   {"op":"close"}                         -> ends the client and this program
// Outcomes are {"tag", "ok": true, ...} or {"tag", "ok": false, "error"}.
// Besides, every message the server writes is reported as {"event":
// "message", "message"}, and every error the client sees (an unreadable
// line, an answer to no request) as {"event": "error", "error"}.
import readline from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [program, ...words] = process.argv.slice(2);
const emit = (value) => process.stdout.write(JSON.stringify(value) + "\n");

let client;
let transport;

async function step(s) {
  switch (s.op) {
    case "connect": {
      transport = new StdioClientTransport({ command: program, args: words, env: { ...process.env }, stderr: "inherit" });
      client = new Client({ name: s.name ?? "claude-code", version: "1.0.0" }, { capabilities: {} });
      client.onerror = (error) => emit({ event: "error", error: String(error) });
      await client.connect(transport);
      const delivered = transport.onmessage;
      transport.onmessage = (message, extra) => {
        emit({ event: "message", message });
        delivered?.(message, extra);
      };
      return { server: client.getServerVersion(), instructions: client.getInstructions() ?? null, pid: transport.pid };
    }
    case "listTools":
      return { tools: (await client.listTools()).tools.map((t) => t.name) };
    case "call":
      return {
        result: await client.callTool({ name: s.name, arguments: s.arguments ?? {} }, undefined, {
          timeout: s.timeoutMs ?? 20000,
        }),
      };
    case "ping":
      await client.ping({ timeout: s.timeoutMs ?? 20000 });
      return {};
    case "send":
      await transport.send(s.message);
      return {};
    case "burst": {
      const sent = [];
      for (let i = 0; i < s.count; i++) sent.push(transport.send({ jsonrpc: "2.0", method: s.method, params: { i } }));
      await Promise.all(sent);
      return { sent: s.count };
    }
    case "close":
      await client.close();
      emit({ tag: s.tag, ok: true });
      process.exit(0);
    default:
      throw new Error(`unknown step ${s.op}`);
  }
}

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  let s;
  try {
    s = JSON.parse(line);
  } catch {
    emit({ event: "error", error: `not a step: ${line}` });
    return;
  }
  step(s).then(
    (outcome) => emit({ tag: s.tag, ok: true, ...outcome }),
    (error) => emit({ tag: s.tag, ok: false, error: String(error?.message ?? error) }),
  );
});
