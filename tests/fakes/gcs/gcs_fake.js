#!/usr/bin/env node
// A small stand-in for the Google Cloud Storage JSON API and the OAuth 2.0
// token endpoint, for tests on 127.0.0.1. Node's standard library only.
//
//   node gcs_fake.js DIR [BUCKET...]
//
// At start it makes a throwaway RSA key pair and writes DIR/service-account.json
// (a service-account key file whose token_uri points here) and
// DIR/wrong-key.json (the same account with a key the fake does not know),
// then prints "GCS fake listening on 127.0.0.1:PORT".
//
// Served: the JWT-bearer grant at POST /token (RS256 signature checked with
// the account's public key; iss, aud, scope, iat and exp checked); a bearer
// token on every API call; media, multipart and resumable uploads (chunks in
// multiples of 256 KiB, 308 with Range, status query, DELETE to cancel, the
// CRC32C/MD5 of a body checked when sent); listing with prefix, delimiter, maxResults
// and pageToken; alt=media; object metadata; DELETE; Google-style JSON
// errors. Objects live in memory.
//
// Control calls for tests (no token needed):
//   POST /_fake/fail   {"match": "PUT /upload", "status": 503, "count": 1,
//                       "mode": "status" | "cut" | "partial", "retryAfter": 0}
//       the next `count` requests whose "METHOD PATH" contains `match` fail:
//       "status" answers `status`; "cut" (alt=media) sends the headers and
//       half the body, then drops the connection; "partial" (a session
//       chunk) keeps half of the chunk's bytes, then answers `status`;
//       "corrupt" flips one bit in the middle of the request body, as a
//       damaged transfer would.
//   POST /_fake/expire-tokens        every issued token stops working
//   POST /_fake/token-lifetime {"seconds": N}   expires_in of new tokens
//   GET  /_fake/stats                counters (tokens issued, sessions...)
//   GET  /_fake/object/BUCKET/NAME   {"size": N, "sha256": HEX} of a stored object
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

const dir = process.argv[2];
if (!dir) {
  console.error('usage: gcs_fake.js DIR [BUCKET...]');
  process.exit(2);
}
const buckets = new Map();
for (const b of process.argv.slice(3)) buckets.set(b, new Map());

const QUANTUM = 256 * 1024;
const SCOPES = ['https://www.googleapis.com/auth/devstorage.read_write',
  'https://www.googleapis.com/auth/devstorage.full_control',
  'https://www.googleapis.com/auth/cloud-platform'];

const accounts = new Map();  // client_email -> public key
const tokens = new Map();    // access token -> expiry (ms)
const sessions = new Map();  // upload_id -> {bucket, name, chunks, size}
const failures = [];
const stats = {tokensIssued: 0, tokenRefusals: 0, unauthorized: 0, sessionsStarted: 0,
  sessionsCancelled: 0, sessionsCompleted: 0, chunks: 0, multipartUploads: 0};
let tokenLifetime = 3600;
let port = 0;

// CRC-32C, Castagnoli polynomial (reflected).
const crcTable = (() => {
  const t = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    let c = i;
    for (let k = 0; k < 8; k++) c = (c & 1) ? (c >>> 1) ^ 0x82F63B78 : c >>> 1;
    t[i] = c >>> 0;
  }
  return t;
})();
function crc32c(buf) {
  let c = 0xFFFFFFFF;
  for (let i = 0; i < buf.length; i++) c = crcTable[(c ^ buf[i]) & 0xFF] ^ (c >>> 8);
  const out = Buffer.alloc(4);
  out.writeUInt32BE((c ^ 0xFFFFFFFF) >>> 0);
  return out.toString('base64');
}
const md5 = (buf) => crypto.createHash('md5').update(buf).digest('base64');

function sendJSON(res, status, obj, headers = {}) {
  const body = Buffer.from(JSON.stringify(obj));
  res.writeHead(status, Object.assign({'Content-Type': 'application/json; charset=UTF-8',
    'Content-Length': body.length}, headers));
  res.end(body);
}
function sendError(res, status, message, reason, headers) {
  sendJSON(res, status, {error: {code: status, message,
    errors: [{message, domain: 'global', reason}]}}, headers);
}

function takeFailure(key) {
  for (let i = 0; i < failures.length; i++) {
    const f = failures[i];
    if (key.includes(f.match)) {
      if (--f.count <= 0) failures.splice(i, 1);
      return f;
    }
  }
  return null;
}

function objectResource(bucket, name, o) {
  return {kind: 'storage#object', id: `${bucket}/${name}/${o.generation}`, name, bucket,
    generation: String(o.generation), contentType: o.contentType, size: String(o.data.length),
    md5Hash: o.md5, crc32c: o.crc, storageClass: 'STANDARD', timeCreated: o.updated,
    updated: o.updated};
}

function store(bucket, name, data, contentType) {
  const prev = buckets.get(bucket).get(name);
  const o = {data, md5: md5(data), crc: crc32c(data), contentType: contentType || 'application/octet-stream',
    updated: new Date().toISOString(), generation: prev ? prev.generation + 1 : Date.now() * 1000};
  buckets.get(bucket).set(name, o);
  return objectResource(bucket, name, o);
}

// The hashes a request claims for a body ("crc32c=...,md5=..." headers or
// metadata fields); a mismatch is refused as the service does.
function hashMismatch(data, claimed) {
  if (claimed.crc32c && claimed.crc32c !== crc32c(data)) return 'crc32c';
  if (claimed.md5Hash && claimed.md5Hash !== md5(data)) return 'md5';
  return null;
}
function googHash(req) {
  const out = {};
  for (const part of String(req.headers['x-goog-hash'] || '').split(',')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    const k = part.slice(0, eq).trim();
    const v = part.slice(eq + 1).trim();
    if (k === 'crc32c') out.crc32c = v;
    if (k === 'md5') out.md5Hash = v;
  }
  return out;
}

function b64urlJSON(s) {
  return JSON.parse(Buffer.from(s, 'base64url').toString('utf8'));
}

function handleToken(req, res, body) {
  const form = new URLSearchParams(body.toString('utf8'));
  const refuse = (desc) => {
    stats.tokenRefusals++;
    sendJSON(res, 400, {error: 'invalid_grant', error_description: desc});
  };
  if (form.get('grant_type') !== 'urn:ietf:params:oauth:grant-type:jwt-bearer') {
    stats.tokenRefusals++;
    return sendJSON(res, 400, {error: 'unsupported_grant_type', error_description: 'Invalid grant_type'});
  }
  const parts = String(form.get('assertion') || '').split('.');
  if (parts.length !== 3) return refuse('Invalid JWT: malformed assertion');
  let header, claims;
  try {
    header = b64urlJSON(parts[0]);
    claims = b64urlJSON(parts[1]);
  } catch (e) {
    return refuse('Invalid JWT: undecodable header or claims');
  }
  if (header.alg !== 'RS256') return refuse('Invalid JWT: alg must be RS256');
  const key = accounts.get(claims.iss);
  if (!key) return refuse('Invalid JWT: unknown issuer');
  const ok = crypto.verify('sha256', Buffer.from(parts[0] + '.' + parts[1]), key,
    Buffer.from(parts[2], 'base64url'));
  if (!ok) return refuse('Invalid JWT Signature.');
  const now = Math.floor(Date.now() / 1000);
  if (claims.aud !== `http://127.0.0.1:${port}/token`) return refuse('Invalid JWT: audience');
  const scopes = String(claims.scope || '').split(' ');
  if (!scopes.some((s) => SCOPES.includes(s))) return refuse('Invalid JWT: scope');
  if (typeof claims.iat !== 'number' || typeof claims.exp !== 'number' || claims.iat > now + 60 ||
      claims.exp <= now || claims.exp - claims.iat > 3600) {
    return refuse('Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe.');
  }
  const token = 'ya29.fake-' + crypto.randomBytes(18).toString('base64url');
  tokens.set(token, Date.now() + tokenLifetime * 1000);
  stats.tokensIssued++;
  sendJSON(res, 200, {access_token: token, expires_in: tokenLifetime, token_type: 'Bearer'});
}

function authorized(req) {
  const m = /^Bearer (\S+)$/.exec(String(req.headers.authorization || ''));
  if (!m) return false;
  const exp = tokens.get(m[1]);
  return exp !== undefined && exp > Date.now();
}

function parseMultipart(req, body) {
  const m = /boundary="?([^";]+)"?/.exec(String(req.headers['content-type'] || ''));
  if (!m) return null;
  const delim = Buffer.from('--' + m[1]);
  const parts = [];
  let pos = body.indexOf(delim);
  while (pos >= 0) {
    pos += delim.length;
    if (body.slice(pos, pos + 2).toString() === '--') break;
    const headEnd = body.indexOf('\r\n\r\n', pos);
    if (headEnd < 0) return null;
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delim]), headEnd + 4);
    if (next < 0) return null;
    parts.push(body.slice(headEnd + 4, next));
    pos = next + 2;
    pos = body.indexOf(delim, pos);
  }
  return parts.length === 2 ? parts : null;
}

function sessionURL(id) {
  return `http://127.0.0.1:${port}/upload/storage/v1/b/${encodeURIComponent(sessions.get(id).bucket)}/o?uploadType=resumable&upload_id=${id}`;
}

function sessionPut(req, res, id, body, failure) {
  const s = sessions.get(id);
  if (!s) return sendError(res, 404, 'No such upload session', 'notFound');
  const range = String(req.headers['content-range'] || '');
  const held = () => (s.size > 0 ? {Range: `bytes=0-${s.size - 1}`} : {});
  let m;
  let first = -1, total = -1;
  if ((m = /^bytes \*\/(\*|\d+)$/.exec(range))) {
    if (m[1] !== '*') total = Number(m[1]);
  } else if ((m = /^bytes (\d+)-(\d+)\/(\*|\d+)$/.exec(range))) {
    first = Number(m[1]);
    if (Number(m[2]) - first + 1 !== body.length) {
      return sendError(res, 400, 'Content-Range does not match the body', 'invalid');
    }
    if (m[3] !== '*') total = Number(m[3]);
  } else {
    return sendError(res, 400, 'Bad Content-Range', 'invalid');
  }
  if (first >= 0) {
    if (first !== s.size) {
      return sendError(res, 400, `Invalid request. Expected offset ${s.size}, got ${first}.`, 'invalid');
    }
    const final = total >= 0 && first + body.length === total;
    // Chunks before the last end on a multiple of 256 KiB.
    if (!final && (first + body.length) % QUANTUM !== 0) {
      return sendError(res, 400, 'Chunk size must be a multiple of 256 KiB', 'invalid');
    }
    stats.chunks++;
    if (failure && failure.mode === 'partial') {
      const keep = Math.floor(body.length / 2);
      s.chunks.push(body.slice(0, keep));
      s.size += keep;
      return sendError(res, failure.status || 503, 'Backend Error', 'backendError');
    }
    s.chunks.push(body);
    s.size += body.length;
  }
  if (total >= 0 && s.size === total) {
    const data = Buffer.concat(s.chunks);
    const bad = hashMismatch(data, googHash(req));
    sessions.delete(id);
    if (bad) return sendError(res, 400, `Provided ${bad} does not match the data`, 'invalid');
    stats.sessionsCompleted++;
    return sendJSON(res, 200, store(s.bucket, s.name, data, s.contentType));
  }
  if (total >= 0 && s.size > total) return sendError(res, 400, 'More data than the total', 'invalid');
  res.writeHead(308, Object.assign({'Content-Length': 0}, held()));
  res.end();
}

function handleAPI(req, res, url, body, failure) {
  const p = url.pathname;
  let m;
  if (req.method === 'PUT' || (req.method === 'DELETE' && url.searchParams.get('upload_id'))) {
    const id = url.searchParams.get('upload_id');
    if (!id) return sendError(res, 404, 'Not Found', 'notFound');
    if (req.method === 'DELETE') {
      if (!sessions.delete(id)) return sendError(res, 404, 'No such upload session', 'notFound');
      stats.sessionsCancelled++;
      res.writeHead(499, {'Content-Length': 0});
      return res.end();
    }
    return sessionPut(req, res, id, body, failure);
  }
  if (!authorized(req)) {
    stats.unauthorized++;
    return sendError(res, 401, 'Invalid Credentials', 'authError',
      {'WWW-Authenticate': 'Bearer realm="https://accounts.google.com/"'});
  }
  if ((m = /^\/upload\/storage\/v1\/b\/([^/]+)\/o$/.exec(p)) && req.method === 'POST') {
    const bucket = decodeURIComponent(m[1]);
    if (!buckets.has(bucket)) return sendError(res, 404, 'The specified bucket does not exist.', 'notFound');
    const type = url.searchParams.get('uploadType');
    if (type === 'media') {
      const name = url.searchParams.get('name');
      if (!name) return sendError(res, 400, 'Required parameter: name', 'required');
      const bad = hashMismatch(body, googHash(req));
      if (bad) return sendError(res, 400, `Provided ${bad} does not match the data`, 'invalid');
      return sendJSON(res, 200, store(bucket, name, body, req.headers['content-type']));
    }
    if (type === 'multipart') {
      const parts = parseMultipart(req, body);
      if (!parts) return sendError(res, 400, 'Bad multipart body', 'invalid');
      let meta;
      try { meta = JSON.parse(parts[0].toString('utf8')); } catch (e) {
        return sendError(res, 400, 'Bad metadata', 'invalid');
      }
      if (!meta.name) return sendError(res, 400, 'Required: name', 'required');
      const bad = hashMismatch(parts[1], meta);
      if (bad) return sendError(res, 400, `Provided ${bad} does not match the data`, 'invalid');
      stats.multipartUploads++;
      return sendJSON(res, 200, store(bucket, meta.name, parts[1], meta.contentType));
    }
    if (type === 'resumable') {
      let meta = {};
      if (body.length) {
        try { meta = JSON.parse(body.toString('utf8')); } catch (e) {
          return sendError(res, 400, 'Bad metadata', 'invalid');
        }
      }
      const name = meta.name || url.searchParams.get('name');
      if (!name) return sendError(res, 400, 'Required: name', 'required');
      const id = crypto.randomBytes(12).toString('hex');
      sessions.set(id, {bucket, name, chunks: [], size: 0, contentType: meta.contentType});
      stats.sessionsStarted++;
      res.writeHead(200, {'Location': sessionURL(id), 'Content-Length': 0});
      return res.end();
    }
    return sendError(res, 400, 'Unknown uploadType', 'invalid');
  }
  if ((m = /^\/storage\/v1\/b\/([^/]+)\/o$/.exec(p)) && req.method === 'GET') {
    const bucket = decodeURIComponent(m[1]);
    if (!buckets.has(bucket)) return sendError(res, 404, 'The specified bucket does not exist.', 'notFound');
    const prefix = url.searchParams.get('prefix') || '';
    const max = Math.min(Number(url.searchParams.get('maxResults') || 1000), 1000);
    let after = null;
    if (url.searchParams.get('pageToken')) {
      after = Buffer.from(url.searchParams.get('pageToken'), 'base64url').toString('utf8');
    }
    // With a delimiter, a name holding it after the prefix stands as its
    // prefix (up to and including the delimiter), once.
    const delimiter = url.searchParams.get('delimiter') || '';
    const entries = new Map();
    for (const n of buckets.get(bucket).keys()) {
      if (!n.startsWith(prefix)) continue;
      const at = delimiter ? n.indexOf(delimiter, prefix.length) : -1;
      if (at === -1) entries.set(n, false);
      else entries.set(n.slice(0, at + delimiter.length), true);
    }
    const names = [...entries.keys()].filter((n) => after === null || n > after).sort();
    const page = names.slice(0, max);
    const out = {kind: 'storage#objects'};
    const items = page.filter((n) => !entries.get(n));
    const prefixes = page.filter((n) => entries.get(n));
    if (items.length) out.items = items.map((n) => objectResource(bucket, n, buckets.get(bucket).get(n)));
    if (prefixes.length) out.prefixes = prefixes;
    if (names.length > max) out.nextPageToken = Buffer.from(page[page.length - 1]).toString('base64url');
    return sendJSON(res, 200, out);
  }
  if ((m = /^\/storage\/v1\/b\/([^/]+)\/o\/(.+)$/.exec(p))) {
    const bucket = decodeURIComponent(m[1]);
    const name = decodeURIComponent(m[2]);
    if (!buckets.has(bucket)) return sendError(res, 404, 'The specified bucket does not exist.', 'notFound');
    const o = buckets.get(bucket).get(name);
    if (req.method === 'DELETE') {
      if (!o) return sendError(res, 404, `No such object: ${bucket}/${name}`, 'notFound');
      buckets.get(bucket).delete(name);
      res.writeHead(204);
      return res.end();
    }
    if (req.method !== 'GET') return sendError(res, 405, 'Method not allowed', 'invalid');
    if (!o) return sendError(res, 404, `No such object: ${bucket}/${name}`, 'notFound');
    if (url.searchParams.get('alt') === 'media') {
      res.writeHead(200, {'Content-Type': o.contentType, 'Content-Length': o.data.length,
        'X-Goog-Hash': `crc32c=${o.crc},md5=${o.md5}`});
      if (failure && failure.mode === 'cut') {
        res.write(o.data.slice(0, Math.floor(o.data.length / 2)));
        return setTimeout(() => req.socket.destroy(), 20);
      }
      return res.end(o.data);
    }
    return sendJSON(res, 200, objectResource(bucket, name, o));
  }
  sendError(res, 404, 'Not Found', 'notFound');
}

function handleControl(req, res, url, body) {
  const p = url.pathname;
  if (p === '/_fake/fail' && req.method === 'POST') {
    const f = JSON.parse(body.toString('utf8'));
    failures.push({match: f.match || '', status: f.status || 503, count: f.count || 1,
      mode: f.mode || 'status', retryAfter: f.retryAfter});
    return sendJSON(res, 200, {});
  }
  if (p === '/_fake/expire-tokens' && req.method === 'POST') {
    tokens.clear();
    return sendJSON(res, 200, {});
  }
  if (p === '/_fake/token-lifetime' && req.method === 'POST') {
    tokenLifetime = JSON.parse(body.toString('utf8')).seconds;
    return sendJSON(res, 200, {});
  }
  if (p === '/_fake/stats') {
    return sendJSON(res, 200, Object.assign({sessionsOpen: sessions.size, failuresLeft: failures.length}, stats));
  }
  let m;
  if ((m = /^\/_fake\/object\/([^/]+)\/(.+)$/.exec(p))) {
    const b = buckets.get(decodeURIComponent(m[1]));
    const o = b && b.get(decodeURIComponent(m[2]));
    if (!o) return sendError(res, 404, 'No such object', 'notFound');
    return sendJSON(res, 200, {size: o.data.length,
      sha256: crypto.createHash('sha256').update(o.data).digest('hex')});
  }
  sendError(res, 404, 'Not Found', 'notFound');
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const url = new URL(req.url, 'http://127.0.0.1');
    try {
      if (url.pathname.startsWith('/_fake/')) return handleControl(req, res, url, body);
      const failure = takeFailure(`${req.method} ${url.pathname}${url.search}`);
      if (failure && failure.mode === 'corrupt' && body.length > 0) {
        body[Math.floor(body.length / 2)] ^= 1;
      }
      if (failure && failure.mode === 'status') {
        const h = failure.retryAfter !== undefined ? {'Retry-After': String(failure.retryAfter)} : {};
        return sendError(res, failure.status, 'Injected failure', 'backendError', h);
      }
      if (url.pathname === '/token' && req.method === 'POST') return handleToken(req, res, body);
      handleAPI(req, res, url, body, failure);
    } catch (e) {
      sendError(res, 500, 'fake: ' + e.message, 'internalError');
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  const email = 'orvane-test@orvane-fake.iam.gserviceaccount.com';
  const keyFile = (privateKey, id) => JSON.stringify({
    type: 'service_account', project_id: 'orvane-fake', private_key_id: id,
    private_key: privateKey, client_email: email, client_id: '1',
    auth_uri: `http://127.0.0.1:${port}/auth`, token_uri: `http://127.0.0.1:${port}/token`,
  }, null, 2);
  const gen = () => crypto.generateKeyPairSync('rsa', {modulusLength: 2048,
    publicKeyEncoding: {type: 'spki', format: 'pem'},
    privateKeyEncoding: {type: 'pkcs8', format: 'pem'}});
  const good = gen();
  const wrong = gen();
  accounts.set(email, good.publicKey);
  fs.mkdirSync(dir, {recursive: true});
  fs.writeFileSync(path.join(dir, 'service-account.json'), keyFile(good.privateKey, 'k1'), {mode: 0o600});
  fs.writeFileSync(path.join(dir, 'wrong-key.json'), keyFile(wrong.privateKey, 'k2'), {mode: 0o600});
  console.log(`GCS fake listening on 127.0.0.1:${port}`);
});
