// A David MCP server made with the reference MCP TypeScript SDK, served over
// Streamable HTTP with stateful sessions, for the local team server to pass
// its MCP endpoint to.
//   node upstream.mjs json|sse
// Prints "listening on http://127.0.0.1:<port>/mcp" once it listens.
//
// Tools: echo (answers its arguments as JSON text), slow (waits `ms`, then
// answers like echo), chatty (sends a log message before its answer), and
// david_send / david_reply (answer the record of a message that asks, with
// their arguments). GET /stats tells what arrived: the count of each method,
// the sessions opened, the initialize params and the most calls at once.
import http from "node:http";
import { randomUUID } from "node:crypto";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema, isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";

const mode = process.argv[2] ?? "json";
const stats = { methods: {}, sessions: 0, initializeParams: [], running: 0, mostRunning: 0 };

const tools = [
  { name: "echo", description: "Answers its arguments.", inputSchema: { type: "object", properties: {} } },
  { name: "slow", description: "Waits ms, then answers its arguments.", inputSchema: { type: "object", properties: {} } },
  { name: "chatty", description: "Logs a line, then answers.", inputSchema: { type: "object", properties: {} } },
  { name: "david_send", description: "Sends a message.", inputSchema: { type: "object", properties: {} } },
  { name: "david_reply", description: "Replies in a thread.", inputSchema: { type: "object", properties: {} } },
];

function makeServer() {
  const server = new Server({ name: "david-upstream", version: "1.0.0" }, { capabilities: { tools: {}, logging: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const args = request.params.arguments ?? {};
    const text = (value) => ({ content: [{ type: "text", text: JSON.stringify(value) }] });
    stats.running += 1;
    stats.mostRunning = Math.max(stats.mostRunning, stats.running);
    try {
      switch (request.params.name) {
        case "echo":
          return text(args);
        case "slow":
          await new Promise((resolve) => setTimeout(resolve, Number(args.ms ?? 1000)));
          return text(args);
        case "chatty":
          await extra.sendNotification({ method: "notifications/message", params: { level: "info", data: "working" } });
          return text(args);
        case "david_send":
        case "david_reply":
          return text({ thread: args.thread ?? "th-77", seq: 3, asked: true, arguments: args });
        default:
          return { content: [{ type: "text", text: "Unknown tool" }], isError: true };
      }
    } finally {
      stats.running -= 1;
    }
  });
  return server;
}

const transports = new Map();

function jsonError(res, status, code, message) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify({ jsonrpc: "2.0", error: { code, message }, id: null }));
}

async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks).toString("utf8");
}

const httpServer = http.createServer(async (req, res) => {
  try {
    if (req.url === "/stats") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(stats));
      return;
    }
    const text = req.method === "POST" ? await readBody(req) : "";
    let body;
    try {
      body = text ? JSON.parse(text) : undefined;
    } catch {
      body = undefined;
    }
    for (const m of Array.isArray(body) ? body : [body]) {
      if (m && typeof m.method === "string") stats.methods[m.method] = (stats.methods[m.method] ?? 0) + 1;
    }
    const sid = req.headers["mcp-session-id"];
    let transport = sid ? transports.get(sid) : undefined;
    if (!transport) {
      if (sid) {
        // As the SDK's own transport answers a session it does not know.
        jsonError(res, 404, -32001, "Session not found");
        return;
      }
      if (req.method !== "POST" || !isInitializeRequest(body)) {
        jsonError(res, 400, -32000, "Bad Request: No valid session ID provided");
        return;
      }
      stats.initializeParams.push(body.params);
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: mode === "json",
        onsessioninitialized: (id) => {
          stats.sessions += 1;
          transports.set(id, transport);
        },
      });
      transport.onclose = () => {
        if (transport.sessionId) transports.delete(transport.sessionId);
      };
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  } catch (error) {
    if (!res.headersSent) jsonError(res, 500, -32603, String(error));
  }
});
httpServer.keepAliveTimeout = 60000;

httpServer.listen(0, "127.0.0.1", () => {
  console.log(`listening on http://127.0.0.1:${httpServer.address().port}/mcp`);
});
process.on("SIGTERM", () => process.exit(0));
