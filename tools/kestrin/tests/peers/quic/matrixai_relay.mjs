// A relay peer on @matrixai/quic (quiche and BoringSSL: a QUIC stack nobody here wrote), for
// the interop test of the QUIC relay client. Speaks just enough of the relay protocol: answers
// the authentication line, takes the subscribe line, then sends one datagram and one
// length-prefixed unidirectional stream with the messages given on the command line.
//
//   node matrixai_relay.mjs --cert server.pem --key server.key --datagram <hex> --stream <hex>
//
// Prints "listening <port>", then "line: <text>" for each control line, "sent", and on the
// client's close "close: app=<bool> code=<n> reason=<text>".
import { QUICServer, events } from '@matrixai/quic';
import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
import { readFileSync } from 'node:fs';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const out = (line) => process.stdout.write(line + '\n');

const hmac = (key, data) => createHmac('sha256', Buffer.from(key)).update(Buffer.from(data)).digest();
const ops = {
  async sign(key, data) {
    const mac = hmac(key, data);
    return mac.buffer.slice(mac.byteOffset, mac.byteOffset + mac.byteLength);
  },
  async verify(key, data, sig) {
    const mac = hmac(key, data);
    const given = Buffer.from(sig);
    return given.length === mac.length && timingSafeEqual(given, mac);
  },
};

const server = new QUICServer({
  crypto: { key: randomBytes(32).buffer, ops },
  config: {
    key: readFileSync(args.key, 'utf8'),
    cert: readFileSync(args.cert, 'utf8'),
    applicationProtos: [args.alpn ?? 'brantle-l2'],
    verifyPeer: false,
    enableDgram: [true, 1000, 1000],
    maxIdleTimeout: 30000,
  },
});

let connection;
server.addEventListener(events.EventQUICServerConnection.name, (evt) => {
  connection = evt.detail;
  connection.addEventListener(events.EventQUICConnectionClose.name, (close) => {
    const d = close.detail?.data ?? {};
    const reason = d.reason ? Buffer.from(d.reason).toString('utf8') : '';
    out(`close: app=${d.isApp} code=${d.errorCode} reason=${reason}`);
  });
});

// Stream events are re-dispatched on the server: listening there misses none.
server.addEventListener(events.EventQUICConnectionStream.name, async (evt) => {
  const stream = evt.detail;
  const reader = stream.readable.getReader();
  const writer = stream.writable.getWriter();
  let buffered = '';
  let lines = 0;
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch {
      return;
    }
    if (chunk.done) return;
    buffered += Buffer.from(chunk.value).toString('utf8');
    for (let nl = buffered.indexOf('\n'); nl >= 0; nl = buffered.indexOf('\n')) {
      const line = buffered.slice(0, nl);
      buffered = buffered.slice(nl + 1);
      out(`line: ${line}`);
      lines += 1;
      if (lines === 1) await writer.write(Buffer.from('{"status":"ok"}\n'));
      if (lines === 2) await sendMessages();
    }
  }
});

async function sendMessages() {
  const datagram = Buffer.from(args.datagram, 'hex');
  connection.conn.dgramSend(datagram);
  await connection.send();
  const message = Buffer.from(args.stream, 'hex');
  const framed = Buffer.alloc(4 + message.length);
  framed.writeUInt32BE(message.length, 0);
  message.copy(framed, 4);
  const uni = connection.newStream('uni');
  const w = uni.writable.getWriter();
  await w.write(framed);
  await w.close();
  out('sent');
}

await server.start({ host: '127.0.0.1', port: 0 });
out(`listening ${server.port}`);
process.on('SIGTERM', async () => {
  await server.stop({ force: true });
  process.exit(0);
});
