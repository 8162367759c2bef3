// A loopback peer for the push client's tests. "h2": HTTP/2 over TLS alone;
// "https": HTTPS over HTTP/1.1 alone. Prints "port N", then one JSON line per
// request it receives. /ok answers 200, /reject 403 with a JSON body,
// /moved 301 to /ok, /hang never answers.
import fs from 'node:fs';
import http2 from 'node:http2';
import https from 'node:https';

const [mode, certFile, keyFile] = process.argv.slice(2);
const tls = { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) };
const rejection = '{"reason":"BadDeviceToken","timestamp":1700000000000}';

function answer(path, respond) {
  if (path === '/ok') respond(200, {}, '');
  else if (path === '/reject') respond(403, { 'content-type': 'application/json' }, rejection);
  else if (path === '/moved') respond(301, { location: '/ok' }, 'moved');
  else if (path !== '/hang') respond(404, {}, 'no such path');
}

function record(method, path, headers, body) {
  const seen = {};
  for (const name of ['authorization', 'apns-topic', 'apns-push-type', 'content-type']) seen[name] = headers[name];
  process.stdout.write(JSON.stringify({ method, path, headers: seen, body }) + '\n');
}

function collect(readable, done) {
  const chunks = [];
  readable.on('data', (chunk) => chunks.push(chunk));
  readable.on('end', () => done(Buffer.concat(chunks).toString('utf8')));
}

let server;
if (mode === 'h2') {
  server = http2.createSecureServer(tls);
  server.on('stream', (stream, headers) => {
    collect(stream, (body) => {
      record(headers[':method'], headers[':path'], headers, body);
      answer(headers[':path'], (status, extra, text) => {
        stream.respond({ ':status': status, ...extra });
        stream.end(text);
      });
    });
  });
} else {
  server = https.createServer(tls, (request, response) => {
    collect(request, (body) => {
      record(request.method, request.url, request.headers, body);
      answer(request.url, (status, extra, text) => {
        response.writeHead(status, extra);
        response.end(text);
      });
    });
  });
}
server.listen(0, '127.0.0.1', () => process.stdout.write(`port ${server.address().port}\n`));
