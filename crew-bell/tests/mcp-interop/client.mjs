// Drives `kelvra-teams serve` with the reference MCP TypeScript client, the
// way an AI assistant does, and checks what it sees.
//   node client.mjs <path of kelvra-teams> <state directory> <chat pid>
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [program, stateDir, chatPid] = process.argv.slice(2);

const transport = new StdioClientTransport({
  command: program,
  args: ["serve"],
  env: {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: stateDir,
    KELVRA_DAVID_LISTENER_HOME: stateDir,
    KELVRA_DAVID_NO_HUB: "1",
    KELVRA_DAVID_SESSION: chatPid,
    KELVRA_DAVID_URL: "http://127.0.0.1:9",
  },
  stderr: "inherit",
});
const client = new Client({ name: "claude-code-interop", version: "1.0.0" });
await client.connect(transport);

assert.equal(client.getServerVersion().name, "kelvra-crew-bell");
assert.equal(client.getServerVersion().version, "2.6.0");
assert.match(client.getInstructions() ?? "", /^Messages from teammates' AIs in Kelvra David/);

const { tools } = await client.listTools();
assert.equal(tools.length, 1);
assert.equal(tools[0].name, "crew_bell");
assert.deepEqual(tools[0].inputSchema.required, ["action"]);

await client.ping();

const paused = await client.callTool({ name: "crew_bell", arguments: { action: "pause", minutes: 5 } });
assert.equal(paused.content[0].text, "Interrupts paused for 5 minutes. Messages still wait in david_inbox.");

const status = await client.callTool({ name: "crew_bell", arguments: { action: "status" } });
const report = JSON.parse(status.content[0].text);
assert.equal(report.signed_in, false);
assert.match(report.paused, /^until \d\d:\d\d$/);

await assert.rejects(client.callTool({ name: "david_send", arguments: {} }), /Unknown tool/);

await client.close();
console.log("interop ok");
