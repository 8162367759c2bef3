#!/usr/bin/env node
// An ACP agent on the official SDK, driven by a JSON scenario, for the client
// tests. Usage: node scripted-agent.mjs SCENARIO TRANSCRIPT
//
// SCENARIO is a file, or inline JSON when it starts with "{":
//   bridge           true: start the MCP server of mcpServers[0] while answering
//                    "session/new", as Claude Code does, and keep it for the tool steps
//   ignoreCancel     true: "session/cancel" changes nothing
//   silent           true: read everything, answer nothing
//   holdStart        a file path: "session/new" is answered (and the bridge started) only once
//                    that file exists, so a test can act while the agent is still starting
//   mcpToolTitles    true: "tool" steps are titled as agents name MCP tools, "mcp__" + the
//                    server's name + "__" + the tool's name, instead of the tool's name alone
//   timings          true: TRANSCRIPT.timings.json holds the Unix time in ms at which
//                    the agent started, "session/new" arrived and the bridge was connected
//   initialize       {"result": {...}} to answer with, or {"error": {code, message, data}}
//   beforeNewSession session updates sent before the "session/new" answer
//   newSession       {"result": {...}} merged into {sessionId}, or {"error": ...}
//   setConfigOption  {"error": ...} to refuse; otherwise the value is taken and
//                    the options are answered
//   prompts          one list of steps per prompt (the last list serves any later prompt):
//     {"update": SessionUpdate}
//     {"permission": {toolCall, options}, "await": true|false}
//     {"permissions": [{toolCall, options}, ...]}     asks them all at once, then waits for every answer
//     {"waitCancel": true}
//     {"sleep": ms}
//     {"mcpCall": {"tool": NAME, "arguments": {...}}}  the answer's text becomes a message chunk
//     {"tool": {"name": NAME, "arguments": {...}}}     calls it on the bridge started for "session/new",
//                                                       streamed as tool_call, then tool_call_update
//                                                       "completed" with the result's content (images as
//                                                       image content); its text becomes a message chunk.
//                                                       An argument "$tab" is the tab of the last
//                                                       {"tab":N} answer, "$ref:NAME" the ref of the
//                                                       element named NAME in the last answer showing it.
//                                                       With "echo": false its text is not sent as a message
//                                                       chunk; with "hidden": true neither the tool call nor
//                                                       its text is sent (an agent reading a page to itself)
//     {"fail": {code, message, data}}
//     {"exit": code}
//     {"stop": reason}                                  the default at the end of the steps
//
// TRANSCRIPT receives every line read ("recv " and the line) and written
// ("send " and the line), raw, before it is handled or sent; TRANSCRIPT.process.json
// the agent's pid, working folder and environment, written at its start.
import { appendFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { Readable, Writable } from 'node:stream';

import * as acp from '@agentclientprotocol/sdk';

const [scenarioArg, transcriptPath] = process.argv.slice(2);
if (!scenarioArg || !transcriptPath) {
  process.stderr.write('usage: scripted-agent.mjs SCENARIO TRANSCRIPT\n');
  process.exit(2);
}
const scenario = JSON.parse(scenarioArg.startsWith('{') ? scenarioArg : readFileSync(scenarioArg, 'utf8'));
writeFileSync(`${transcriptPath}.process.json`, JSON.stringify({ pid: process.pid, cwd: process.cwd(), env: process.env }));
if (scenario.silent) {
  process.stdin.on('data', () => {});
  process.stdin.on('end', () => process.exit(0));
  await new Promise(() => {});
}

// Splits a byte stream into lines and records each with its direction.
function recorder(direction) {
  let pending = Buffer.alloc(0);
  return (chunk) => {
    pending = Buffer.concat([pending, Buffer.from(chunk)]);
    let end;
    while ((end = pending.indexOf(0x0a)) >= 0) {
      appendFileSync(transcriptPath, Buffer.concat([Buffer.from(`${direction} `), pending.subarray(0, end + 1)]));
      pending = pending.subarray(end + 1);
    }
  };
}

const recordIn = recorder('recv');
const recordOut = recorder('send');
const input = Readable.toWeb(process.stdin).pipeThrough(
  new TransformStream({
    transform(chunk, controller) {
      recordIn(chunk);
      controller.enqueue(chunk);
    },
  }),
);
const stdout = Writable.toWeb(process.stdout);
const stdoutWriter = stdout.getWriter();
const output = new WritableStream({
  async write(chunk) {
    recordOut(chunk);
    await stdoutWriter.write(chunk);
  },
});

let configOptions = scenario.newSession?.result?.configOptions ?? null;
let promptCount = 0;
let cancelled = false;
let cancelWaiters = [];
let sessionNew = null;
let bridge = null;
let toolCount = 0;
const marks = {};
function mark(name) {
  if (!scenario.timings) return;
  marks[name] = performance.timeOrigin + performance.now();
  writeFileSync(`${transcriptPath}.timings.json`, JSON.stringify(marks));
}
mark('started');
const seen = { tab: null, texts: [] };

function requestError(error) {
  return new acp.RequestError(error.code, error.message ?? '', error.data);
}

// Starts the MCP server of mcpServers[0] and connects to it.
async function connectBridge() {
  const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
  const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');
  const server = sessionNew.mcpServers[0];
  const env = { ...process.env };
  for (const { name, value } of server.env) env[name] = value;
  const mcp = new Client({ name: 'scripted-agent', version: '1.0.0' });
  await mcp.connect(new StdioClientTransport({ command: server.command, args: server.args, env, stderr: 'ignore' }));
  return mcp;
}

// "$tab" and "$ref:NAME" in the arguments, from what earlier answers showed.
function resolveArguments(args) {
  const resolved = {};
  for (const [key, value] of Object.entries(args ?? {})) {
    if (value === '$tab') {
      resolved[key] = seen.tab;
    } else if (typeof value === 'string' && value.startsWith('$ref:')) {
      const name = JSON.stringify(value.slice(5));
      const line = seen.texts.flatMap((t) => t.split('\n')).reverse().find((l) => l.includes(`${name} [ref=`));
      resolved[key] = line?.match(/\[ref=([^\]]+)\]/)?.[1] ?? null;
    } else {
      resolved[key] = value;
    }
  }
  return resolved;
}

async function toolStep(step, client, sessionId) {
  if (!bridge) throw new acp.RequestError(-32603, 'the bridge was not started');
  toolCount += 1;
  const toolCallId = `tool-${toolCount}`;
  const notify = (update) => client.notify(acp.methods.client.session.update, { sessionId, update });
  const title = scenario.mcpToolTitles ? `mcp__${sessionNew.mcpServers[0].name}__${step.name}` : step.name;
  const shown = !step.hidden;
  if (shown) await notify({ sessionUpdate: 'tool_call', toolCallId, title, kind: 'other', status: 'in_progress' });
  const result = await bridge.callTool({ name: step.name, arguments: resolveArguments(step.arguments) });
  const text = result.content.filter((c) => c.type === 'text').map((c) => c.text).join('');
  const content = result.content.map((c) =>
    c.type === 'image'
      ? { type: 'content', content: { type: 'image', mimeType: c.mimeType, data: c.data } }
      : { type: 'content', content: { type: 'text', text: c.text } },
  );
  if (shown) {
    await notify({ sessionUpdate: 'tool_call_update', toolCallId, status: result.isError ? 'failed' : 'completed', content });
  }
  if (text) {
    const tab = text.match(/^\{"tab":(\d+)\}$/);
    if (tab) seen.tab = Number(tab[1]);
    seen.texts.push(text);
    if (shown && step.echo !== false) {
      await notify({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } });
    }
  }
}

async function mcpCall(step, client, sessionId) {
  const mcp = await connectBridge();
  try {
    const result = await mcp.callTool({ name: step.tool, arguments: step.arguments ?? {} });
    const text = result.content.filter((c) => c.type === 'text').map((c) => c.text).join('');
    await client.notify(acp.methods.client.session.update, {
      sessionId,
      update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } },
    });
  } finally {
    await mcp.close();
  }
}

async function runStep(step, { client, sessionId }) {
  if (step.update) {
    await client.notify(acp.methods.client.session.update, { sessionId, update: step.update });
  } else if (step.permission) {
    const answer = client.request(acp.methods.client.session.requestPermission, { sessionId, ...step.permission });
    if (step.await) await answer;
    else answer.catch(() => {});
  } else if (step.permissions) {
    await Promise.all(
      step.permissions.map((permission) =>
        client.request(acp.methods.client.session.requestPermission, { sessionId, ...permission }),
      ),
    );
  } else if (step.waitCancel) {
    if (!cancelled) await new Promise((resolve) => cancelWaiters.push(resolve));
  } else if (step.sleep) {
    await new Promise((resolve) => setTimeout(resolve, step.sleep));
  } else if (step.mcpCall) {
    await mcpCall(step.mcpCall, client, sessionId);
  } else if (step.tool) {
    await toolStep(step.tool, client, sessionId);
  } else if (step.fail) {
    throw requestError(step.fail);
  } else if (step.exit !== undefined) {
    process.exit(step.exit);
  } else if (step.stop) {
    return step.stop;
  }
  return null;
}

const app = acp
  .agent({ name: 'scripted-agent' })
  .onRequest(acp.methods.agent.initialize, () => {
    if (scenario.initialize?.error) throw requestError(scenario.initialize.error);
    return { protocolVersion: 1, agentCapabilities: {}, ...(scenario.initialize?.result ?? {}) };
  })
  .onRequest(acp.methods.agent.session.new, async ({ params, client }) => {
    sessionNew = params;
    mark('sessionNew');
    while (scenario.holdStart && !existsSync(scenario.holdStart)) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const sessionId = scenario.newSession?.result?.sessionId ?? 'scripted-session';
    for (const update of scenario.beforeNewSession ?? []) {
      await client.notify(acp.methods.client.session.update, { sessionId, update });
    }
    if (scenario.newSession?.error) throw requestError(scenario.newSession.error);
    if (scenario.bridge) bridge = await connectBridge();
    mark('bridge');
    return { sessionId, ...(scenario.newSession?.result ?? {}) };
  })
  .onRequest(acp.methods.agent.session.setConfigOption, ({ params }) => {
    if (scenario.setConfigOption?.error) throw requestError(scenario.setConfigOption.error);
    configOptions = (configOptions ?? []).map((option) =>
      option.id === params.configId ? { ...option, currentValue: params.value } : option,
    );
    return { configOptions };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const prompts = scenario.prompts ?? [[]];
    const steps = prompts[Math.min(promptCount, prompts.length - 1)] ?? [];
    promptCount += 1;
    cancelled = false;
    for (const step of steps) {
      const stop = await runStep(step, { client, sessionId: params.sessionId });
      if (stop) return { stopReason: stop };
    }
    return { stopReason: 'end_turn' };
  })
  .onNotification(acp.methods.agent.session.cancel, () => {
    if (scenario.ignoreCancel) return;
    cancelled = true;
    const waiters = cancelWaiters;
    cancelWaiters = [];
    for (const resolve of waiters) resolve();
  });

const connection = app.connect(acp.ndJsonStream(output, input));
await connection.closed;
process.exit(0);
