// An independent Blob service client for the Azure provider's tests, built
// on the vendor's own JavaScript library.
//
//   node blob_tool.js create-containers ENDPOINT NAME...
//       Creates each container (an existing one is fine).
//   node blob_tool.js sha256 ENDPOINT CONTAINER BLOB
//       Prints the blob's SHA-256 (hex) and its stored Content-MD5 (hex, or
//       "-" when it has none), separated by a blank.
//   node blob_tool.js sign FILE
//       FILE holds a JSON array of {method, url, headers: [[name, value],
//       ...], bodySize, account, key}; prints a JSON array with the
//       Authorization header the library's Shared Key policy computes for
//       each, with the request's own x-ms-date.
//
// ENDPOINT is the emulator's path-style service URL
// (http://127.0.0.1:PORT/devstoreaccount1). The emulator's account and its
// well-known development key come from the emulator package itself.
"use strict";

const fs = require("fs");
const crypto = require("crypto");
const {
  BlobServiceClient,
  StorageSharedKeyCredential,
  StorageSharedKeyCredentialPolicy,
} = require("@azure/storage-blob");

function emulatorCredential() {
  const c = require("azurite/dist/src/blob/utils/constants.js");
  return new StorageSharedKeyCredential(c.EMULATOR_ACCOUNT_NAME, c.EMULATOR_ACCOUNT_KEY_STR);
}

function service(endpoint) {
  return new BlobServiceClient(endpoint, emulatorCredential(), {
    retryOptions: { maxTries: 2 },
  });
}

async function createContainers(endpoint, names) {
  const svc = service(endpoint);
  for (const name of names) {
    await svc.getContainerClient(name).createIfNotExists();
  }
}

async function sha256(endpoint, container, blob) {
  const client = service(endpoint).getContainerClient(container).getBlobClient(blob);
  const resp = await client.download(0);
  const hash = crypto.createHash("sha256");
  for await (const chunk of resp.readableStreamBody) hash.update(chunk);
  const md5 = resp.contentMD5 ? Buffer.from(resp.contentMD5).toString("hex") : "-";
  // A ranged read would carry the range's MD5; ask the properties too.
  const props = await client.getProperties();
  const stored = props.contentMD5 ? Buffer.from(props.contentMD5).toString("hex") : md5;
  process.stdout.write(`${hash.digest("hex")} ${stored}\n`);
}

// Just what the policy reads of a request.
function fakeRequest(r) {
  const map = new Map();
  const headers = {
    set(name, value) {
      map.set(name.toLowerCase(), { name, value: String(value) });
    },
    get(name) {
      const h = map.get(name.toLowerCase());
      return h ? h.value : undefined;
    },
    headersArray() {
      return [...map.values()];
    },
  };
  for (const [name, value] of r.headers) headers.set(name, value);
  if (r.bodySize > 0) headers.set("Content-Length", String(r.bodySize));
  return { method: r.method, url: r.url, headers, body: undefined };
}

function sign(file) {
  const input = JSON.parse(fs.readFileSync(file, "utf8"));
  const out = [];
  const realToUTCString = Date.prototype.toUTCString;
  try {
    for (const r of input) {
      const req = fakeRequest(r);
      const date = req.headers.get("x-ms-date");
      // The policy stamps x-ms-date itself; keep the request's own.
      Date.prototype.toUTCString = () => date;
      const cred = new StorageSharedKeyCredential(r.account, r.key);
      const policy = new StorageSharedKeyCredentialPolicy(null, {}, cred);
      policy.signRequest(req);
      out.push(req.headers.get("Authorization"));
    }
  } finally {
    Date.prototype.toUTCString = realToUTCString;
  }
  process.stdout.write(JSON.stringify(out) + "\n");
}

async function main() {
  const [cmd, ...args] = process.argv.slice(2);
  if (cmd === "create-containers" && args.length >= 1) return createContainers(args[0], args.slice(1));
  if (cmd === "sha256" && args.length === 3) return sha256(args[0], args[1], args[2]);
  if (cmd === "sign" && args.length === 1) return sign(args[0]);
  throw new Error("usage: blob_tool.js create-containers|sha256|sign ...");
}

main().catch((err) => {
  process.stderr.write(`blob_tool: ${err && err.message ? err.message : err}\n`);
  process.exit(1);
});
