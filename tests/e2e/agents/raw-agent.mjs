#!/usr/bin/env node
// A line-protocol agent without the SDK, for the faults an SDK would never
// commit. Usage: node raw-agent.mjs SCRIPT TRANSCRIPT
//
// SCRIPT is a file, or inline JSON when it starts with "{":
//   start        frames written at once
//   on           {METHOD: frames}: written when a request or notification of
//                that method arrives (a method not listed is never answered)
//   exit         exit at once with this status, before reading anything
//   stubborn     ignore the end of standard input and SIGTERM
//   pidFile      write "PID CHILD_PID" there, after starting a child in the
//                same process group that ignores SIGTERM too
// A frame is a text (written with "{{id}}" replaced by the request's id, JSON
// encoded, and a line break added), {"base64": B} written as raw bytes, or
// {"big": N} for a line of N bytes, or {"exit": status}.
//
// TRANSCRIPT receives every line read ("recv " and the line) and written
// ("send " and the line), raw.
import { spawn } from 'node:child_process';
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';

const [scriptArg, transcriptPath] = process.argv.slice(2);
if (!scriptArg || !transcriptPath) {
  process.stderr.write('usage: raw-agent.mjs SCRIPT TRANSCRIPT\n');
  process.exit(2);
}
const script = JSON.parse(scriptArg.startsWith('{') ? scriptArg : readFileSync(scriptArg, 'utf8'));
if (script.exit !== undefined) process.exit(script.exit);

if (script.stubborn) process.on('SIGTERM', () => {});
if (script.pidFile) {
  const child = spawn(process.execPath, ['-e', "process.on('SIGTERM', () => {}); setInterval(() => {}, 1e6)"], {
    stdio: 'ignore',
  });
  writeFileSync(script.pidFile, `${process.pid} ${child.pid}\n`);
}

function record(direction, bytes) {
  appendFileSync(transcriptPath, Buffer.concat([Buffer.from(`${direction} `), bytes]));
}

function write(frames, id) {
  for (const frame of frames) {
    let bytes;
    let recorded;
    if (typeof frame === 'string') {
      bytes = Buffer.from(`${frame.replaceAll('{{id}}', JSON.stringify(id ?? null))}\n`);
    } else if (frame.base64 !== undefined) {
      bytes = Buffer.from(frame.base64, 'base64');
    } else if (frame.big !== undefined) {
      bytes = Buffer.alloc(frame.big + 1, 'a');
      bytes[frame.big] = 0x0a;
      recorded = Buffer.from(`<${frame.big} bytes>\n`);
    } else if (frame.exit !== undefined) {
      process.exit(frame.exit);
    }
    record('send', recorded ?? bytes);
    process.stdout.write(bytes);
  }
}

function handle(line) {
  record('recv', Buffer.concat([line, Buffer.from('\n')]));
  let message;
  try {
    message = JSON.parse(line.toString('utf8'));
  } catch {
    return;
  }
  const frames = message && typeof message.method === 'string' ? script.on?.[message.method] : undefined;
  if (frames) write(frames, message.id);
}

write(script.start ?? []);
let pending = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  let end;
  while ((end = pending.indexOf(0x0a)) >= 0) {
    const line = pending.subarray(0, end);
    pending = pending.subarray(end + 1);
    handle(line);
  }
});
process.stdin.on('end', () => {
  if (script.stubborn) setInterval(() => {}, 1e6);
  else process.exit(0);
});
// Writes to a reader that has gone must not end a stubborn agent.
process.stdout.on('error', () => {});
