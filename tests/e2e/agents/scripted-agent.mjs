#!/usr/bin/env node
// An ACP agent on the official SDK, driven by a JSON scenario, for the client
// tests. Usage: node scripted-agent.mjs SCENARIO TRANSCRIPT
//
// SCENARIO is a file, or inline JSON when it starts with "{":
//   initialize       {"result": {...}} to answer with, or {"error": {code, message, data}}
//   beforeNewSession session updates sent before the "session/new" answer
//   newSession       {"result": {...}} merged into {sessionId}, or {"error": ...}
//   setConfigOption  {"error": ...} to refuse; otherwise the value is taken and
//                    the options are answered
//   prompts          one list of steps per prompt (the last list serves any later prompt):
//     {"update": SessionUpdate}
//     {"permission": {toolCall, options}, "await": true|false}
//     {"waitCancel": true}
//     {"sleep": ms}
//     {"mcpCall": {"tool": NAME, "arguments": {...}}}  the answer's text becomes a message chunk
//     {"fail": {code, message, data}}
//     {"exit": code}
//     {"stop": reason}                                  the default at the end of the steps
//
// TRANSCRIPT receives every line read ("recv " and the line) and written
// ("send " and the line), raw, before it is handled or sent.
import { appendFileSync, readFileSync } from 'node:fs';
import { Readable, Writable } from 'node:stream';

import * as acp from '@agentclientprotocol/sdk';

const [scenarioArg, transcriptPath] = process.argv.slice(2);
if (!scenarioArg || !transcriptPath) {
  process.stderr.write('usage: scripted-agent.mjs SCENARIO TRANSCRIPT\n');
  process.exit(2);
}
const scenario = JSON.parse(scenarioArg.startsWith('{') ? scenarioArg : readFileSync(scenarioArg, 'utf8'));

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

function requestError(error) {
  return new acp.RequestError(error.code, error.message ?? '', error.data);
}

async function mcpCall(step, client, sessionId) {
  const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
  const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');
  const server = sessionNew.mcpServers[0];
  const env = { ...process.env };
  for (const { name, value } of server.env) env[name] = value;
  const mcp = new Client({ name: 'scripted-agent', version: '1.0.0' });
  await mcp.connect(new StdioClientTransport({ command: server.command, args: server.args, env, stderr: 'ignore' }));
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
  } else if (step.waitCancel) {
    if (!cancelled) await new Promise((resolve) => cancelWaiters.push(resolve));
  } else if (step.sleep) {
    await new Promise((resolve) => setTimeout(resolve, step.sleep));
  } else if (step.mcpCall) {
    await mcpCall(step.mcpCall, client, sessionId);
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
    const sessionId = scenario.newSession?.result?.sessionId ?? 'scripted-session';
    for (const update of scenario.beforeNewSession ?? []) {
      await client.notify(acp.methods.client.session.update, { sessionId, update });
    }
    if (scenario.newSession?.error) throw requestError(scenario.newSession.error);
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
    cancelled = true;
    const waiters = cancelWaiters;
    cancelWaiters = [];
    for (const resolve of waiters) resolve();
  });

const connection = app.connect(acp.ndJsonStream(output, input));
await connection.closed;
process.exit(0);
