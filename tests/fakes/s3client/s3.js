// An independent S3 client (the AWS SDK for JavaScript) for the interop
// tests and the S3 benchmark: it reads what the provider wrote and writes
// what the provider must read.
//
//   node s3.js --endpoint URL --bucket NAME [options] COMMAND ARGS...
//
// Options:
//   --region NAME          signing region (us-east-1)
//   --access-key ID        (S3RVER, the local server's key)
//   --secret-key SECRET    (S3RVER)
//   --concurrency N        parts of one multipart upload in flight at once,
//                          and files in flight at once for put-dir/get-dir (4)
//   --part-size BYTES      multipart part size (5 MiB, the SDK's default)
//
// Commands (each prints one line on success; errors go to stderr, exit 1):
//   put FILE KEY           one PutObject          -> "put BYTES SECONDS"
//   mput FILE KEY          multipart upload       -> "mput BYTES SECONDS"
//   get KEY FILE           GetObject into FILE    -> "get BYTES SECONDS"
//   sha256 KEY             the object's SHA-256   -> "HEX BYTES"
//   list PREFIX            every key under PREFIX, one a line
//   put-dir DIR PREFIX     every file of DIR as PREFIX+name
//                                                 -> "put-dir FILES BYTES SECONDS"
//   get-dir PREFIX DIR     every key under PREFIX into DIR/<key minus PREFIX>
//                                                 -> "get-dir FILES BYTES SECONDS"
//
// SECONDS is the time of the transfer alone (client set-up excluded).
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const path = require("path");
const { pipeline } = require("stream/promises");
const {
  S3Client,
  PutObjectCommand,
  GetObjectCommand,
  ListObjectsV2Command,
} = require("@aws-sdk/client-s3");
const { Upload } = require("@aws-sdk/lib-storage");

// The SDK's notice about future node versions would only clutter stderr.
process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED = "true";

function usage(msg) {
  if (msg) process.stderr.write(`s3.js: ${msg}\n`);
  process.stderr.write(
    "usage: node s3.js --endpoint URL --bucket NAME [--region R] [--access-key K] " +
      "[--secret-key S] [--concurrency N] [--part-size BYTES] COMMAND ARGS...\n",
  );
  process.exit(2);
}

function parseArgs(argv) {
  const opts = {
    region: "us-east-1",
    accessKey: "S3RVER",
    secretKey: "S3RVER",
    concurrency: 4,
    partSize: 5 * 1024 * 1024,
  };
  const names = {
    "--endpoint": "endpoint",
    "--bucket": "bucket",
    "--region": "region",
    "--access-key": "accessKey",
    "--secret-key": "secretKey",
    "--concurrency": "concurrency",
    "--part-size": "partSize",
  };
  let i = 0;
  while (i < argv.length && argv[i].startsWith("--")) {
    const name = names[argv[i]];
    if (!name || i + 1 >= argv.length) usage(`unknown or incomplete option ${argv[i]}`);
    opts[name] = argv[i + 1];
    i += 2;
  }
  opts.concurrency = Number(opts.concurrency);
  opts.partSize = Number(opts.partSize);
  if (!opts.endpoint || !opts.bucket) usage("--endpoint and --bucket are required");
  if (!(opts.concurrency >= 1) || !(opts.partSize >= 1)) usage("bad --concurrency or --part-size");
  return { opts, rest: argv.slice(i) };
}

function makeClient(opts) {
  return new S3Client({
    endpoint: opts.endpoint,
    region: opts.region,
    credentials: { accessKeyId: opts.accessKey, secretAccessKey: opts.secretKey },
    forcePathStyle: true,
    requestChecksumCalculation: "WHEN_REQUIRED",
    responseChecksumValidation: "WHEN_REQUIRED",
    maxAttempts: 3,
  });
}

function seconds(start) {
  return (Number(process.hrtime.bigint() - start) / 1e9).toFixed(3);
}

async function putFile(client, bucket, file, key) {
  const size = fs.statSync(file).size;
  await client.send(
    new PutObjectCommand({
      Bucket: bucket,
      Key: key,
      Body: fs.createReadStream(file),
      ContentLength: size,
    }),
  );
  return size;
}

async function getFile(client, bucket, key, file) {
  const resp = await client.send(new GetObjectCommand({ Bucket: bucket, Key: key }));
  fs.mkdirSync(path.dirname(file), { recursive: true });
  await pipeline(resp.Body, fs.createWriteStream(file));
  return fs.statSync(file).size;
}

async function listKeys(client, bucket, prefix) {
  const keys = [];
  let token;
  do {
    const page = await client.send(
      new ListObjectsV2Command({ Bucket: bucket, Prefix: prefix, ContinuationToken: token }),
    );
    for (const o of page.Contents || []) keys.push(o.Key);
    token = page.IsTruncated ? page.NextContinuationToken : undefined;
  } while (token);
  return keys;
}

// Runs job(item) for every item, `n` at a time.
async function eachLimited(items, n, job) {
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const item = items[next++];
      await job(item);
    }
  };
  await Promise.all(Array.from({ length: Math.min(n, items.length) }, worker));
}

async function main() {
  const { opts, rest } = parseArgs(process.argv.slice(2));
  const [cmd, ...args] = rest;
  const client = makeClient(opts);
  const bucket = opts.bucket;
  const need = (n) => {
    if (args.length !== n) usage(`${cmd} takes ${n} argument(s)`);
  };
  const start = process.hrtime.bigint();
  switch (cmd) {
    case "put": {
      need(2);
      const size = await putFile(client, bucket, args[0], args[1]);
      console.log(`put ${size} ${seconds(start)}`);
      break;
    }
    case "mput": {
      need(2);
      const size = fs.statSync(args[0]).size;
      const upload = new Upload({
        client,
        params: { Bucket: bucket, Key: args[1], Body: fs.createReadStream(args[0]) },
        partSize: opts.partSize,
        queueSize: opts.concurrency,
        leavePartsOnError: false,
      });
      await upload.done();
      console.log(`mput ${size} ${seconds(start)}`);
      break;
    }
    case "get": {
      need(2);
      const size = await getFile(client, bucket, args[0], args[1]);
      console.log(`get ${size} ${seconds(start)}`);
      break;
    }
    case "sha256": {
      need(1);
      const resp = await client.send(new GetObjectCommand({ Bucket: bucket, Key: args[0] }));
      const hash = crypto.createHash("sha256");
      let size = 0;
      for await (const chunk of resp.Body) {
        hash.update(chunk);
        size += chunk.length;
      }
      console.log(`${hash.digest("hex")} ${size}`);
      break;
    }
    case "list": {
      need(1);
      for (const k of await listKeys(client, bucket, args[0])) console.log(k);
      break;
    }
    case "put-dir": {
      need(2);
      const [dir, prefix] = args;
      const names = fs.readdirSync(dir).sort();
      let bytes = 0;
      await eachLimited(names, opts.concurrency, async (name) => {
        bytes += await putFile(client, bucket, path.join(dir, name), prefix + name);
      });
      console.log(`put-dir ${names.length} ${bytes} ${seconds(start)}`);
      break;
    }
    case "get-dir": {
      need(2);
      const [prefix, dir] = args;
      const keys = await listKeys(client, bucket, prefix);
      let bytes = 0;
      await eachLimited(keys, opts.concurrency, async (key) => {
        bytes += await getFile(client, bucket, key, path.join(dir, key.slice(prefix.length)));
      });
      console.log(`get-dir ${keys.length} ${bytes} ${seconds(start)}`);
      break;
    }
    default:
      usage(cmd ? `unknown command ${cmd}` : "no command");
  }
}

main().catch((err) => {
  process.stderr.write(`s3.js: ${err && err.name ? err.name + ": " : ""}${err && err.message}\n`);
  process.exit(1);
});
