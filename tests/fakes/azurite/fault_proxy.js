// A pass-through proxy in front of the emulator that can be told to fail
// chosen requests, for the provider's tests of retries and broken
// transfers.
//
//   node fault_proxy.js TARGET_PORT
//       Listens on a free port of 127.0.0.1, prints "fault proxy listens on
//       PORT", and forwards every request unchanged to 127.0.0.1:TARGET_PORT
//       (signatures stay valid: the path, query and headers are kept).
//
// Control: PUT /__faults with a JSON array of rules replaces the rules; GET
// /__faults returns how often each rule fired. A rule
//   {"method": "PUT", "contains": "comp=block", "times": 2,
//    "status": 503}            answer with this status and an XML error, or
//    "cut": true}              forward, then send half the body and close
//    "corrupt": true}          forward with one byte of the body changed
// applies to the next `times` requests whose method matches and whose
// path-and-query contains the text.
"use strict";

const http = require("http");

const target = Number(process.argv[2]);
let rules = [];

function matching(req) {
  for (const r of rules) {
    if (r.left > 0 && (!r.method || r.method === req.method) &&
        (!r.contains || req.url.includes(r.contains))) {
      r.left -= 1;
      r.fired += 1;
      return r;
    }
  }
  return null;
}

function control(req, res) {
  if (req.method === "GET") {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify(rules.map((r) => r.fired)));
    return;
  }
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    try {
      rules = JSON.parse(Buffer.concat(chunks).toString("utf8")).map((r) => ({
        ...r, left: r.times === undefined ? 1 : r.times, fired: 0,
      }));
      res.writeHead(204);
      res.end();
    } catch (err) {
      res.writeHead(400);
      res.end(String(err));
    }
  });
}

const server = http.createServer((req, res) => {
  if (req.url.startsWith("/__faults")) return control(req, res);
  const rule = matching(req);
  if (rule && rule.status) {
    // Drain the body first, as a real front end would.
    req.resume();
    req.on("end", () => {
      const body = `<?xml version="1.0" encoding="utf-8"?><Error><Code>ServerBusy</Code>` +
        `<Message>Injected by the fault proxy.</Message></Error>`;
      res.writeHead(rule.status, {
        "Content-Type": "application/xml",
        "Content-Length": Buffer.byteLength(body),
        "x-ms-error-code": "ServerBusy",
      });
      res.end(body);
    });
    return;
  }
  const up = http.request({
    host: "127.0.0.1", port: target, method: req.method, path: req.url, headers: req.headers,
  }, (upRes) => {
    if (rule && rule.cut) {
      const parts = [];
      upRes.on("data", (c) => parts.push(c));
      upRes.on("end", () => {
        const body = Buffer.concat(parts);
        res.writeHead(upRes.statusCode, upRes.headers);
        res.write(body.subarray(0, Math.floor(body.length / 2)));
        // Headers promised the whole body: the client sees it cut short.
        setTimeout(() => res.socket && res.socket.destroy(), 50);
      });
      return;
    }
    res.writeHead(upRes.statusCode, upRes.headers);
    upRes.pipe(res);
  });
  up.on("error", (err) => {
    res.writeHead(502);
    res.end(String(err));
  });
  if (rule && rule.corrupt) {
    // Damaged on the way: same length, one bit flipped in the middle.
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => {
      const body = Buffer.concat(parts);
      if (body.length > 0) body[Math.floor(body.length / 2)] ^= 0x01;
      up.end(body);
    });
    return;
  }
  req.pipe(up);
});

server.listen(0, "127.0.0.1", () => {
  console.log(`fault proxy listens on ${server.address().port}`);
});
process.once("SIGTERM", () => process.exit(0));
