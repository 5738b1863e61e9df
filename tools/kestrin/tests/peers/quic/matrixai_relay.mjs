// A relay peer on @matrixai/quic (quiche and BoringSSL: a QUIC stack nobody here wrote), for
// the interop tests of the QUIC relay client. Speaks just enough of the relay protocol: answers
// the authentication line, takes the subscribe line, then sends one datagram and one
// length-prefixed unidirectional stream with the messages given on the command line.
//
//   node matrixai_relay.mjs --cert server.pem --key server.key --datagram <hex> --stream <hex>
//
// With --feed <messages per second> it sends a steady feed instead: depth messages numbered
// from 1 (the number is their seq and their position), the odd ones as datagrams, the even ones
// each on a stream of its own (the message, then the stream's end in a packet of its own), for as
// long as the connection lasts; on SIGUSR1 it prints "longest credit wait <ms>" (the longest
// time the feed waited for the client's credit for a new stream, one still going on included),
// "most open <n>" (the most streams it held open at once, with --unended) and "fed <last number
// sent>", and goes on (later packets have what was lost before them sent again). With
// --unended 1 each stream carries its message and is never ended: the relay holds it open until
// the client asks it to stop sending it (the stack then resets it).
//
// The feed opens a stream only with the client's credit for it (after one refused open, that
// library refuses every later one); without it the feed waits, whole, and each wait longer
// than a second is told as it ends: "credit wait <ms>".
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

// Its own log goes to the console at INFO, a few lines a stream: warnings and errors only.
const warnLevel = 3;  // @matrixai/logger's LogLevel.WARN
server.logger.setLevel(warnLevel);

let connection;
server.addEventListener(events.EventQUICServerConnection.name, (evt) => {
  connection = evt.detail;
  connection.addEventListener(events.EventQUICConnectionClose.name, (close) => {
    feeding = false;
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

// A depth message as the relay encodes it: seq and position carry `n`.
function depth(n) {
  const parts = [];
  const str = (text) => {
    const b = Buffer.from(text, 'utf8');
    parts.push(Buffer.from([0xa0 | b.length]), b);
  };
  const u64 = Buffer.alloc(9);
  u64[0] = 0xcf;
  u64.writeBigUInt64BE(BigInt(n), 1);
  const i32 = Buffer.alloc(5);
  i32[0] = 0xd2;
  i32.writeInt32BE(n, 1);
  const f64 = Buffer.alloc(9);
  f64[0] = 0xcb;
  f64.writeDoubleBE(20.25, 1);
  parts.push(Buffer.from([0x89]));
  str('seq'); parts.push(u64);
  str('type'); str('depth');
  str('symbol'); str('ACME');
  str('position'); parts.push(i32);
  str('operation'); parts.push(Buffer.from([0x00]));
  str('side'); str('ask');
  str('price'); parts.push(f64);
  str('size'); parts.push(Buffer.from([0xcd, 0x01, 0x2c]));
  str('exchange'); str('IEX');
  return Buffer.concat(parts);
}

let fed = 0;
let feeding = false;
const unended = args.unended === '1';
// The writers of the streams held open (--unended), by stream id: held here, so that nothing
// lets them go before the client stops them. The library tells a stopped stream's writer nothing
// (it leaves it to the stack, which resets the stream): each is looked at every so often, and
// one the stack no longer takes data for is let go (aborted, which frees it in the library).
const open = new Map();
let mostOpen = 0;
const sweepEvery = 100;  // ms

function sweepStopped() {
  for (const [id, w] of open) {
    try {
      connection.conn.streamCapacity(id);
    } catch {
      open.delete(id);
      w.abort().catch(() => {});
    }
  }
}

// Waits for stream credit: since when the current one goes on (null: none), the longest so far.
let creditWaitSince = null;
let longestCreditWait = 0;
const creditWaitTold = 1000;  // ms

// Whether a stream may be opened now; notes the feed's waits for credit.
function streamCredit() {
  const now = Date.now();
  if (connection.conn.peerStreamsLeftUni() > 0) {
    if (creditWaitSince !== null) {
      const waited = now - creditWaitSince;
      longestCreditWait = Math.max(longestCreditWait, waited);
      if (waited > creditWaitTold) out(`credit wait ${waited}`);
      creditWaitSince = null;
    }
    return true;
  }
  if (creditWaitSince === null) creditWaitSince = now;
  return false;
}

async function sendOnStream(message) {
  const framed = Buffer.alloc(4 + message.length);
  framed.writeUInt32BE(message.length, 0);
  message.copy(framed, 4);
  const uni = connection.newStream('uni');
  const w = uni.writable.getWriter();
  if (unended) {
    open.set(uni.streamId, w);
    mostOpen = Math.max(mostOpen, open.size);
    w.closed.catch(() => {}).finally(() => open.delete(uni.streamId));  // also on the connection's end
  }
  await w.write(framed);
  await connection.send();  // the message goes out before its end
  if (!unended) await w.close();
}

async function feed(rate) {
  feeding = true;
  const tick = 10;  // ms
  const perTick = Math.max(1, Math.round((rate * tick) / 1000));
  let next = Date.now();
  let swept = next;
  const pending = new Set();
  while (feeding) {
    if (unended && Date.now() - swept >= sweepEvery) {
      sweepStopped();
      swept = Date.now();
    }
    for (let i = 0; i < perTick && feeding; i += 1) {
      const n = fed + 1;
      if (n % 2 === 0 && !streamCredit()) break;  // the feed waits for the client's credit
      const message = depth(n);
      if (n % 2 === 1) {
        try {
          connection.conn.dgramSend(message);
        } catch {
          // a full send queue drops it, as a relay would
        }
      } else {
        const p = sendOnStream(message).catch((e) => out(`stream error: ${e?.message ?? e}`));
        pending.add(p);
        p.finally(() => pending.delete(p));
      }
      fed = n;
    }
    await connection.send().catch(() => {});
    // Ticks missed while the process was held up are skipped, not made up for in a burst.
    next = Math.max(next + tick, Date.now());
    await new Promise((r) => setTimeout(r, next - Date.now()));
  }
  await Promise.allSettled([...pending]);
}

process.on('SIGUSR1', () => {
  const going = creditWaitSince === null ? 0 : Date.now() - creditWaitSince;
  out(`longest credit wait ${Math.max(longestCreditWait, going)}`);
  out(`most open ${mostOpen}`);
  out(`fed ${fed}`);
});

async function sendMessages() {
  if (args.feed) {
    void feed(Number(args.feed));
    out('sent');
    return;
  }
  const datagram = Buffer.from(args.datagram, 'hex');
  connection.conn.dgramSend(datagram);
  await connection.send();
  await sendOnStream(Buffer.from(args.stream, 'hex'));
  out('sent');
}

await server.start({ host: '127.0.0.1', port: 0 });
out(`listening ${server.port}`);
process.on('SIGTERM', async () => {
  await server.stop({ force: true });
  process.exit(0);
});
