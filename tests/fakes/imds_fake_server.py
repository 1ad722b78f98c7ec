#!/usr/bin/env python3
"""A fake instance metadata service on 127.0.0.1 for the S3 credential tests.

Prints its port on the first line of standard output, then serves until
killed. It behaves like the real service with tokens required:

  PUT /latest/api/token                 a new session token; the header
                                        X-aws-ec2-metadata-token-ttl-seconds
                                        (1..21600) is required, else 400
  GET /latest/meta-data/iam/security-credentials/       the role name
  GET /latest/meta-data/iam/security-credentials/ROLE   the role's keys (JSON)

A GET whose X-aws-ec2-metadata-token is not a token it issued gets 401; a
GET without one gets 401 too unless "v1" is on. Any other path stands in for
an object store: it is recorded and answered 200 (204 for DELETE); a path
holding "fail-once" is answered 503 the first time.

Tests steer it through JSON:
  POST /_control   merges the object into the settings below
  GET  /_requests  every request so far: method, path, whether it carried a
                   token header and whether that was valid, the TTL header, the key ID of its Authorization
                   and its x-amz-security-token
  POST /_reset     forgets the requests and restores the settings

Settings: token_status (answer to the token request when not 200),
token_delay (seconds before answering it), token_body (replaces the issued
token), v1, role ("" = none attached: 404), role_listing (replaces the
listing body), code, access_key, secret_key, session_token, expiration,
credentials_body (replaces the JSON).
"""

import http.server
import json
import secrets
import sys
import threading
import time
import urllib.parse

CREDS_PATH = "/latest/meta-data/iam/security-credentials/"

DEFAULTS = {
    "token_status": 200,
    "token_delay": 0,
    "token_body": None,
    "v1": False,
    "role": "orvane-role",
    "role_listing": None,
    "code": "Success",
    "access_key": "S3RVER",
    "secret_key": "S3RVER",
    "session_token": "sessionTOKEN",
    "expiration": "2099-01-01T00:00:00Z",
    "credentials_body": None,
}

lock = threading.Lock()
settings = dict(DEFAULTS)
tokens = set()
requests = []
failed_once = set()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send(self, status, body=b"", content_type="text/plain"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def record(self, path, token_ok):
        auth = self.headers.get("Authorization") or ""
        key_id = ""
        if "Credential=" in auth:
            key_id = auth.split("Credential=", 1)[1].split("/", 1)[0]
        with lock:
            requests.append({
                "method": self.command,
                "path": path,
                "token": token_ok,
                "tokenHeader": self.headers.get("X-aws-ec2-metadata-token") is not None,
                "ttl": self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"),
                "keyId": key_id,
                "securityToken": self.headers.get("x-amz-security-token"),
            })

    def handle_any(self):
        body = self.read_body()
        path = urllib.parse.urlsplit(self.path).path
        if path == "/_control" and self.command == "POST":
            with lock:
                settings.update(json.loads(body or b"{}"))
            self.send(200)
            return
        if path == "/_reset" and self.command == "POST":
            with lock:
                settings.clear()
                settings.update(DEFAULTS)
                requests.clear()
                failed_once.clear()
            self.send(200)
            return
        if path == "/_requests":
            with lock:
                text = json.dumps(requests)
            self.send(200, text, "application/json")
            return

        with lock:
            s = dict(settings)
        given = self.headers.get("X-aws-ec2-metadata-token")
        with lock:
            token_ok = given is not None and given in tokens
        self.record(path, token_ok)

        if path == "/latest/api/token":
            if self.command != "PUT":
                self.send(405)
                return
            if s["token_delay"]:
                time.sleep(s["token_delay"])
            if s["token_status"] != 200:
                self.send(s["token_status"])
                return
            ttl = self.headers.get("X-aws-ec2-metadata-token-ttl-seconds") or ""
            if not ttl.isdigit() or not 1 <= int(ttl) <= 21600:
                self.send(400)
                return
            token = "tok-" + secrets.token_hex(16)
            with lock:
                tokens.add(token)
            self.send(200, s["token_body"] if s["token_body"] is not None else token)
            return

        if path.startswith("/latest/meta-data/"):
            if given is not None and not token_ok:
                self.send(401)
                return
            if given is None and not s["v1"]:
                self.send(401)
                return
            if path == CREDS_PATH:
                if s["role_listing"] is not None:
                    self.send(200, s["role_listing"])
                elif s["role"]:
                    self.send(200, s["role"])
                else:
                    self.send(404)
                return
            role = urllib.parse.unquote(path[len(CREDS_PATH):])
            if path.startswith(CREDS_PATH) and s["role"] and role == s["role"]:
                if s["credentials_body"] is not None:
                    self.send(200, s["credentials_body"], "application/json")
                    return
                self.send(200, json.dumps({
                    "Code": s["code"],
                    "LastUpdated": "2026-01-01T00:00:00Z",
                    "Type": "AWS-HMAC",
                    "AccessKeyId": s["access_key"],
                    "SecretAccessKey": s["secret_key"],
                    "Token": s["session_token"],
                    "Expiration": s["expiration"],
                }), "application/json")
                return
            self.send(404)
            return

        # An object store's request.
        if "fail-once" in path:
            with lock:
                first = path not in failed_once
                failed_once.add(path)
            if first:
                self.send(503, "<Error><Code>SlowDown</Code></Error>", "application/xml")
                return
        self.send(204 if self.command == "DELETE" else 200)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
