#!/usr/bin/env python3
"""A management server's recovery API on 127.0.0.1, for the recovery tests.

Prints its port on the first line of standard output, then serves until
killed. One server serves many tests: each test registers its own recovery
token with a scenario, and reads back the requests made with that token.

  POST /_control/tokens   {"TOKEN": SCENARIO, ...} registers tokens
  GET  /_control/log?token=TOKEN
                          the requests made with TOKEN: method, path, query,
                          body (JSON when it parses), status answered

Recovery API (under any base path):
  POST .../api/v1/backup/bmr/recover/authenticate  {"token": T}
       SCENARIO["auth"]: a list of {"status": S, "body": TEXT}; the n-th call
       gets the n-th (the last repeats). Unknown token: 401 with an error.
  POST .../api/v1/backup/bmr/recover/complete      {"result": R, "token": T}
       SCENARIO["complete"]: {"status": S, "body": TEXT}, default 200 "{}".
  GET  .../download?TOKENPARAM=T&PATHPARAM=P
       serves SCENARIO["root"]/P when P lies in SCENARIO["prefix"]. Checks
       the token (401), the prefix (403), SCENARIO["refuse"] first answers
       403 {"error": "token expired"}; SCENARIO["stall"] seconds of silence
       before each answer for a file object (a path holding "/files/"); a missing file is 404 {"error": "object not found"}.
       SCENARIO["tokenParam"], ["pathParam"] name the parameters.
"""

import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

lock = threading.Lock()
scenarios = {}
calls = {}   # token -> number of authenticate calls
refused = {}  # token -> downloads refused so far
log = {}     # token -> [request records]


def record(token, entry):
    with lock:
        log.setdefault(token, []).append(entry)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, status, body, ctype="application/json"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        raw = self.body()
        if url.path == "/_control/tokens":
            with lock:
                scenarios.update(json.loads(raw))
            self.send(200, "{}")
            return
        try:
            doc = json.loads(raw)
        except ValueError:
            doc = None
        token = doc.get("token", "") if isinstance(doc, dict) else ""
        entry = {"method": "POST", "path": url.path, "query": url.query,
                 "body": doc if doc is not None else raw.decode("utf-8", "replace"),
                 "contentType": self.headers.get("Content-Type", ""),
                 "authorization": self.headers.get("Authorization")}
        with lock:
            sc = scenarios.get(token)
        if url.path.endswith("/api/v1/backup/bmr/recover/authenticate"):
            if sc is None:
                status, answer = 401, json.dumps({"error": "invalid recovery token"})
            else:
                with lock:
                    n = calls.get(token, 0)
                    calls[token] = n + 1
                answers = sc.get("auth", [])
                a = answers[min(n, len(answers) - 1)]
                status, answer = a.get("status", 200), a.get("body", "")
        elif url.path.endswith("/api/v1/backup/bmr/recover/complete"):
            c = (sc or {}).get("complete", {})
            status, answer = c.get("status", 200), c.get("body", "{}")
        else:
            status, answer = 404, json.dumps({"error": "no such call"})
        entry["status"] = status
        record(token, entry)
        self.send(status, answer)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if url.path == "/_control/log":
            token = query.get("token", [""])[0]
            with lock:
                self.send(200, json.dumps(log.get(token, [])))
            return
        if not url.path.endswith("/download"):
            self.send(404, json.dumps({"error": "no such call"}))
            return
        token = ""
        with lock:
            known = dict(scenarios)
        for t, sc in known.items():
            if query.get(sc.get("tokenParam", "token"), [None])[0] == t:
                token = t
        sc = known.get(token)
        entry = {"method": "GET", "path": url.path, "query": url.query}
        if sc is None:
            entry["status"] = 401
            record("", entry)
            self.send(401, json.dumps({"error": "invalid download token"}))
            return
        path = query.get(sc.get("pathParam", "path"), [""])[0]
        if sc.get("stall") and "/files/" in path:
            time.sleep(sc["stall"])
        prefix = sc.get("prefix", "").strip("/")
        status, answer, data = 200, "", None
        with lock:
            n = refused.get(token, 0)
            if n < sc.get("refuse", 0):
                refused[token] = n + 1
                status, answer = 403, json.dumps({"error": "token expired"})
        if status == 200 and not (path == prefix or path.startswith(prefix + "/")):
            status, answer = 403, json.dumps({"error": "path outside prefix"})
        if status == 200:
            full = os.path.join(sc["root"], *path.split("/"))
            if os.path.isfile(full):
                with open(full, "rb") as f:
                    data = f.read()
            else:
                status, answer = 404, json.dumps({"error": "object not found"})
        entry["status"] = status
        record(token, entry)
        if data is not None:
            self.send(200, data, "application/octet-stream")
        else:
            self.send(status, answer)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
