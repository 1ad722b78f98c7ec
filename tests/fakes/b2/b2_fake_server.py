#!/usr/bin/env python3
"""A small stand-in for the Backblaze B2 native API (v2 paths) on 127.0.0.1.

It keeps everything in memory and serves what the B2 provider calls:

  GET  /b2api/v2/b2_authorize_account     Basic auth with one of the keys below
  POST /b2api/v2/b2_list_buckets          accountId, optional bucketName; a key
                                          restricted to one bucket must name it
  POST /b2api/v2/b2_get_upload_url        -> uploadUrl + its own token
  POST /b2api/v2/b2_upload_file/B/N       X-Bz-File-Name (percent-encoded),
                                          X-Bz-Content-Sha1 checked
  POST /b2api/v2/b2_list_file_names       prefix, startFileName, maxFileCount
  POST /b2api/v2/b2_list_file_versions    ... plus startFileId
  POST /b2api/v2/b2_delete_file_version   fileName + fileId
  POST /b2api/v2/b2_start_large_file, b2_get_upload_part_url,
       /b2api/v2/b2_upload_part/F/N, b2_finish_large_file (part SHA-1s and
       the minimum part size checked), b2_cancel_large_file
  GET  /file/BUCKET/NAME                  download of the current version

Errors are the service's JSON ({"status", "code", "message"}). Account tokens
can be made to expire (401 expired_auth_token); unknown tokens get 401
bad_auth_token.

Test controls (loopback only, no auth):

  POST /_fake/expire                 every account token issued so far expires
  POST /_fake/fail {"op", "status", "count", "code"}
                                     the next `count` calls of `op` (an API
                                     name, "b2_upload_file", "b2_upload_part"
                                     or "download") fail with that status
  POST /_fake/cut {"count"}          the next downloads stop half-way
  POST /_fake/config {"lenientBucketNames": bool}
                                     match bucketName without regard to case
  GET  /_fake/object?bucket=B&name=N size, sha256 and version count of the
                                     current version as stored
  GET  /_fake/stats                  calls per operation, unfinished large files

Usage: b2_fake_server.py [--port P] BUCKET...
Prints "PORT" on its first line and the keys it accepts as NAME=VALUE lines
after it, then serves until killed. The first bucket
is the one the restricted key may use.
"""

import base64
import hashlib
import http.server
import json
import secrets
import socket
import sys
import threading
import urllib.parse

KEY_ID = "000fa4e0b2key0001"
APP_KEY = "K000orvaneFakeMasterKey0000000001"
RESTRICTED_KEY_ID = "000fa4e0b2key0002"
RESTRICTED_APP_KEY = "K000orvaneFakeRestrictedKey000002"
ACCOUNT_ID = "fa4e0b2acct"
MIN_PART_SIZE = 5_000_000
RECOMMENDED_PART_SIZE = 100_000_000

lock = threading.Lock()
state = {
    "port": 0,
    "buckets": {},          # name -> {"id", "versions": [version]}
    "tokens": {},           # account token -> {"key", "expired"}
    "upload_urls": {},      # path -> {"token", "bucket" or "large"}
    "large": {},            # fileId -> {"bucket", "name", "parts": {n: (sha1, bytes)}}
    "fail": {},             # op -> [status, count, code]
    "cut": 0,
    "lenient": False,
    "calls": {},
    "seq": 0,
}


def next_seq():
    state["seq"] += 1
    return state["seq"]


class ApiError(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


def valid_file_name(name):
    if not name or len(name.encode("utf-8")) > 1024:
        return False
    return all(ord(c) >= 32 and ord(c) != 127 for c in name)


def bucket_by_id(bucket_id):
    for name, b in state["buckets"].items():
        if b["id"] == bucket_id:
            return name, b
    raise ApiError(400, "bad_request", "Invalid bucketId: " + str(bucket_id))


def current(bucket, name):
    """The newest version of `name`, or None."""
    best = None
    for v in bucket["versions"]:
        if v["fileName"] == name and v["action"] in ("upload", "hide"):
            if best is None or v["seq"] > best["seq"]:
                best = v
    return best


def file_info(v, bucket_id):
    return {
        "accountId": ACCOUNT_ID,
        "action": v["action"],
        "bucketId": bucket_id,
        "contentLength": len(v.get("data", b"")),
        "contentSha1": v.get("sha1", "none"),
        "contentType": "application/octet-stream",
        "fileId": v["fileId"],
        "fileInfo": {},
        "fileName": v["fileName"],
        "uploadTimestamp": v["seq"],
    }


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes: without this each
        # answer waits for the client's delayed acknowledgement.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    # --- plumbing ---

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        chunks, left = [], length
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)

    def send(self, status, body, headers=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers = [("Content-Type", "application/json"), *headers]
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_error_json(self, e):
        self.send(e.status, {"status": e.status, "code": e.code, "message": e.message})

    def count(self, op):
        state["calls"][op] = state["calls"].get(op, 0) + 1

    def injected(self, op):
        f = state["fail"].get(op)
        if f and f[1] > 0:
            f[1] -= 1
            status, code = f[0], f[2]
            raise ApiError(status, code or "service_unavailable", "injected failure")

    def account_key(self):
        token = self.headers.get("Authorization", "")
        t = state["tokens"].get(token)
        if t is None:
            raise ApiError(401, "bad_auth_token", "Invalid authorization token")
        if t["expired"]:
            raise ApiError(401, "expired_auth_token", "Authorization token has expired")
        return t["key"]

    def check_bucket_allowed(self, key, bucket_name):
        if key == RESTRICTED_KEY_ID and bucket_name != self.restricted_bucket():
            raise ApiError(401, "unauthorized", "not entitled")

    def restricted_bucket(self):
        return next(iter(state["buckets"]))

    # --- dispatch ---

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        try:
            if path.startswith("/_fake/"):
                self.control(path[len("/_fake/"):], dict(urllib.parse.parse_qsl(url.query)))
                return
            if path == "/b2api/v2/b2_authorize_account":
                self.read_body()
                with lock:
                    self.count("b2_authorize_account")
                    self.injected("b2_authorize_account")
                    self.send(200, self.authorize())
                return
            if path.startswith("/b2api/v2/b2_upload_file/"):
                self.upload_file(path)
                return
            if path.startswith("/b2api/v2/b2_upload_part/"):
                self.upload_part(path)
                return
            if path.startswith("/file/"):
                self.download(path)
                return
            if path.startswith("/b2api/v2/") and self.command == "POST":
                op = path[len("/b2api/v2/"):]
                raw = self.read_body()
                try:
                    body = json.loads(raw or b"{}")
                except ValueError:
                    raise ApiError(400, "bad_request", "body is not JSON")
                with lock:
                    self.count(op)
                    self.injected(op)
                    key = self.account_key()
                    handler = getattr(self, "op_" + op, None)
                    if handler is None:
                        raise ApiError(404, "not_found", "unknown operation " + op)
                    self.send(200, handler(key, body))
                return
            self.read_body()
            raise ApiError(404, "not_found", "no such path")
        except ApiError as e:
            self.send_error_json(e)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any

    # --- authorisation and buckets ---

    def authorize(self):
        auth = self.headers.get("Authorization", "")
        key = None
        if auth.startswith("Basic "):
            try:
                pair = base64.b64decode(auth[6:], validate=True).decode()
            except (ValueError, UnicodeDecodeError):
                pair = ""
            if pair == KEY_ID + ":" + APP_KEY:
                key = KEY_ID
            elif pair == RESTRICTED_KEY_ID + ":" + RESTRICTED_APP_KEY:
                key = RESTRICTED_KEY_ID
        if key is None:
            raise ApiError(401, "unauthorized", "Invalid accountId or applicationKeyId")
        token = "4_" + secrets.token_hex(24)
        state["tokens"][token] = {"key": key, "expired": False}
        base = "http://127.0.0.1:%d" % state["port"]
        allowed = {"capabilities": ["listBuckets", "listFiles", "readFiles", "writeFiles",
                                    "deleteFiles"], "bucketId": None, "bucketName": None,
                   "namePrefix": None}
        if key == RESTRICTED_KEY_ID:
            name = self.restricted_bucket()
            allowed.update(bucketId=state["buckets"][name]["id"], bucketName=name)
        return {
            "accountId": ACCOUNT_ID,
            "authorizationToken": token,
            "apiUrl": base,
            "downloadUrl": base,
            "recommendedPartSize": RECOMMENDED_PART_SIZE,
            "absoluteMinimumPartSize": MIN_PART_SIZE,
            "allowed": allowed,
        }

    def op_b2_list_buckets(self, key, body):
        if body.get("accountId") != ACCOUNT_ID:
            raise ApiError(400, "bad_request", "accountId is required")
        want = body.get("bucketName")
        if key == RESTRICTED_KEY_ID:
            if want is None:
                # Like the service: a restricted key must name its bucket.
                raise ApiError(401, "unauthorized",
                               "the key is restricted to one bucket; name it")
            self.check_bucket_allowed(key, want)
        out = []
        for name, b in state["buckets"].items():
            if want is not None:
                match = name.lower() == want.lower() if state["lenient"] else name == want
                if not match:
                    continue
            out.append({"accountId": ACCOUNT_ID, "bucketId": b["id"], "bucketName": name,
                        "bucketType": "allPrivate"})
        return {"buckets": out}

    def bucket_for(self, key, bucket_id):
        name, b = bucket_by_id(bucket_id)
        self.check_bucket_allowed(key, name)
        return name, b

    # --- simple uploads ---

    def op_b2_get_upload_url(self, key, body):
        name, b = self.bucket_for(key, body.get("bucketId"))
        path = "/b2api/v2/b2_upload_file/%s/%d" % (b["id"], next_seq())
        token = "2_up_" + secrets.token_hex(16)
        state["upload_urls"][path] = {"token": token, "bucket": name}
        return {"bucketId": b["id"], "uploadUrl": "http://127.0.0.1:%d%s" % (state["port"], path),
                "authorizationToken": token}

    def upload_target(self, path, op):
        target = state["upload_urls"].get(path)
        if target is None:
            raise ApiError(400, "bad_request", "unknown upload URL")
        if self.headers.get("Authorization", "") != target["token"]:
            raise ApiError(401, "bad_auth_token", "Invalid authorization token")
        return target

    def checked_sha1(self, data):
        want = self.headers.get("X-Bz-Content-Sha1", "").lower()
        if hashlib.sha1(data).hexdigest() != want:
            raise ApiError(400, "bad_request", "Sha1 did not match data received")
        return want

    def upload_checks(self, path, op):
        """Counts the call, applies an injected failure (after which the
        upload URL is dead, as on the service) and checks the URL's token."""
        self.count(op)
        try:
            self.injected(op)
        except ApiError:
            state["upload_urls"].pop(path, None)
            raise
        return self.upload_target(path, op)

    def upload_file(self, path):
        data = self.read_body()
        with lock:
            target = self.upload_checks(path, "b2_upload_file")
            sha1 = self.checked_sha1(data)
            try:
                name = urllib.parse.unquote(self.headers.get("X-Bz-File-Name", ""),
                                            errors="strict")
            except UnicodeDecodeError:
                name = ""
            if not valid_file_name(name):
                raise ApiError(400, "bad_request", "Invalid file name")
            b = state["buckets"][target["bucket"]]
            v = {"fileId": "4_z%s_f%06d" % (b["id"], next_seq()), "fileName": name,
                 "action": "upload", "data": data, "sha1": sha1, "seq": state["seq"]}
            b["versions"].append(v)
            self.send(200, file_info(v, b["id"]))

    # --- listing and deletion ---

    def op_b2_list_file_names(self, key, body):
        _, b = self.bucket_for(key, body.get("bucketId"))
        prefix = body.get("prefix") or ""
        start = body.get("startFileName") or ""
        count = max(1, min(int(body.get("maxFileCount") or 100), 10000))
        names = sorted({v["fileName"] for v in b["versions"]
                        if v["action"] in ("upload", "hide")},
                       key=lambda n: n.encode("utf-8"))
        files, nxt = [], None
        for n in names:
            if not n.startswith(prefix) or n.encode("utf-8") < start.encode("utf-8"):
                continue
            cur = current(b, n)
            if cur["action"] != "upload":
                continue
            if len(files) == count:
                nxt = n
                break
            files.append(file_info(cur, b["id"]))
        return {"files": files, "nextFileName": nxt}

    def op_b2_list_file_versions(self, key, body):
        _, b = self.bucket_for(key, body.get("bucketId"))
        prefix = body.get("prefix") or ""
        start = body.get("startFileName") or ""
        start_id = body.get("startFileId")
        if start_id and not body.get("startFileName"):
            raise ApiError(400, "bad_request", "startFileId needs startFileName")
        count = max(1, min(int(body.get("maxFileCount") or 100), 10000))
        versions = list(b["versions"])
        for lf in state["large"].values():
            if lf["bucket"] == b["id"]:
                versions.append(lf["version"])
        # By name, newest first within a name.
        versions.sort(key=lambda v: (v["fileName"].encode("utf-8"), -v["seq"]))
        files, nxt = [], None
        started = start_id is None
        for v in versions:
            if not v["fileName"].startswith(prefix):
                continue
            if v["fileName"].encode("utf-8") < start.encode("utf-8"):
                continue
            if not started:
                if v["fileName"] == start and v["fileId"] != start_id:
                    continue
                started = True
            if len(files) == count:
                nxt = v
                break
            files.append(file_info(v, b["id"]))
        return {"files": files,
                "nextFileName": nxt["fileName"] if nxt else None,
                "nextFileId": nxt["fileId"] if nxt else None}

    def op_b2_delete_file_version(self, key, body):
        name, file_id = body.get("fileName"), body.get("fileId")
        for bname, b in state["buckets"].items():
            for v in b["versions"]:
                if v["fileId"] == file_id:
                    self.check_bucket_allowed(key, bname)
                    if v["fileName"] != name:
                        raise ApiError(400, "bad_request", "fileName does not match fileId")
                    b["versions"].remove(v)
                    return {"fileId": file_id, "fileName": name}
        raise ApiError(400, "file_not_present", "File not present: %s %s" % (name, file_id))

    # --- large files ---

    def op_b2_start_large_file(self, key, body):
        _, b = self.bucket_for(key, body.get("bucketId"))
        name = body.get("fileName") or ""
        if not valid_file_name(name):
            raise ApiError(400, "bad_request", "Invalid file name")
        file_id = "4_z%s_f%06d" % (b["id"], next_seq())
        v = {"fileId": file_id, "fileName": name, "action": "start", "seq": state["seq"]}
        state["large"][file_id] = {"bucket": b["id"], "name": name, "parts": {}, "version": v}
        return file_info(v, b["id"])

    def large(self, key, file_id):
        lf = state["large"].get(file_id)
        if lf is None:
            raise ApiError(400, "bad_request", "No active upload for: " + str(file_id))
        name, _ = bucket_by_id(lf["bucket"])
        self.check_bucket_allowed(key, name)
        return lf

    def op_b2_get_upload_part_url(self, key, body):
        file_id = body.get("fileId")
        self.large(key, file_id)
        path = "/b2api/v2/b2_upload_part/%s/%d" % (file_id, next_seq())
        token = "2_part_" + secrets.token_hex(16)
        state["upload_urls"][path] = {"token": token, "large": file_id}
        return {"fileId": file_id, "uploadUrl": "http://127.0.0.1:%d%s" % (state["port"], path),
                "authorizationToken": token}

    def upload_part(self, path):
        data = self.read_body()
        with lock:
            target = self.upload_checks(path, "b2_upload_part")
            sha1 = self.checked_sha1(data)
            lf = state["large"].get(target["large"])
            if lf is None:
                raise ApiError(400, "bad_request", "No active upload")
            try:
                n = int(self.headers.get("X-Bz-Part-Number", ""))
            except ValueError:
                n = 0
            if not 1 <= n <= 10000:
                raise ApiError(400, "bad_request", "Invalid part number")
            lf["parts"][n] = (sha1, data)
            self.send(200, {"fileId": target["large"], "partNumber": n,
                            "contentLength": len(data), "contentSha1": sha1})

    def op_b2_finish_large_file(self, key, body):
        file_id = body.get("fileId")
        lf = self.large(key, file_id)
        shas = body.get("partSha1Array") or []
        parts = lf["parts"]
        if len(shas) < 2 or sorted(parts) != list(range(1, len(shas) + 1)):
            raise ApiError(400, "bad_request", "parts are missing or the array is wrong")
        for i, sha in enumerate(shas, 1):
            if parts[i][0] != sha:
                raise ApiError(400, "bad_request", "Part %d SHA-1 does not match" % i)
            if i < len(shas) and len(parts[i][1]) < MIN_PART_SIZE:
                raise ApiError(400, "bad_request", "Part %d is smaller than the minimum" % i)
        data = b"".join(parts[i][1] for i in range(1, len(shas) + 1))
        _, b = bucket_by_id(lf["bucket"])
        v = {"fileId": file_id, "fileName": lf["name"], "action": "upload", "data": data,
             "sha1": "none", "seq": next_seq()}
        b["versions"].append(v)
        del state["large"][file_id]
        return file_info(v, b["id"])

    def op_b2_cancel_large_file(self, key, body):
        file_id = body.get("fileId")
        lf = self.large(key, file_id)
        del state["large"][file_id]
        return {"fileId": file_id, "fileName": lf["name"], "bucketId": lf["bucket"],
                "accountId": ACCOUNT_ID}

    # --- downloads ---

    def download(self, path):
        self.read_body()
        with lock:
            self.count("download")
            self.injected("download")
            key = self.account_key()
            rest = path[len("/file/"):]
            bucket_name, _, encoded = rest.partition("/")
            bucket_name = urllib.parse.unquote(bucket_name)
            name = urllib.parse.unquote(encoded)
            b = state["buckets"].get(bucket_name)
            if b is None:
                raise ApiError(404, "not_found", "Bucket does not exist: " + bucket_name)
            self.check_bucket_allowed(key, bucket_name)
            v = current(b, name)
            if v is None or v["action"] != "upload":
                raise ApiError(404, "not_found", "File with such name does not exist.")
            data = v["data"]
            cut = state["cut"] > 0
            if cut:
                state["cut"] -= 1
        headers = [("Content-Type", "application/octet-stream"),
                   ("X-Bz-File-Name", encoded), ("X-Bz-File-Id", v["fileId"]),
                   ("X-Bz-Content-Sha1", v["sha1"])]
        if not cut:
            self.send(200, data, headers)
            return
        self.send_response(200)
        for n, val in headers:
            self.send_header(n, val)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[: len(data) // 2])
        self.wfile.flush()
        self.close_connection = True

    # --- test controls ---

    def control(self, what, query):
        raw = self.read_body()
        body = json.loads(raw) if raw else {}
        with lock:
            if what == "expire":
                for t in state["tokens"].values():
                    t["expired"] = True
                self.send(200, {})
            elif what == "fail":
                state["fail"][body["op"]] = [int(body.get("status", 503)),
                                             int(body.get("count", 1)), body.get("code")]
                self.send(200, {})
            elif what == "cut":
                state["cut"] = int(body.get("count", 1))
                self.send(200, {})
            elif what == "config":
                state["lenient"] = bool(body.get("lenientBucketNames", False))
                self.send(200, {})
            elif what == "object":
                b = state["buckets"].get(query.get("bucket", ""))
                name = query.get("name", "")
                if b is None:
                    raise ApiError(404, "not_found", "no bucket")
                v = current(b, name)
                count = sum(1 for x in b["versions"] if x["fileName"] == name)
                if v is None or v["action"] != "upload":
                    self.send(200, {"exists": False, "versions": count})
                else:
                    self.send(200, {"exists": True, "versions": count, "size": len(v["data"]),
                                    "sha256": hashlib.sha256(v["data"]).hexdigest()})
            elif what == "stats":
                self.send(200, {"calls": state["calls"], "unfinished": len(state["large"])})
            else:
                raise ApiError(404, "not_found", "unknown control")


def main():
    args = sys.argv[1:]
    port = 0
    if len(args) >= 2 and args[0] == "--port":
        port = int(args[1])
        args = args[2:]
    if not args:
        print("usage: b2_fake_server.py [--port P] BUCKET...", file=sys.stderr)
        sys.exit(2)
    for i, name in enumerate(args):
        state["buckets"][name] = {"id": "b2fakebucket%04d" % (i + 1), "versions": []}
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    state["port"] = server.server_address[1]
    print(state["port"])
    print("B2_KEY_ID=" + KEY_ID)
    print("B2_APP_KEY=" + APP_KEY)
    print("B2_RESTRICTED_KEY_ID=" + RESTRICTED_KEY_ID)
    print("B2_RESTRICTED_APP_KEY=" + RESTRICTED_APP_KEY, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
