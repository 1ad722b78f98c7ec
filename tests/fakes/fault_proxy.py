#!/usr/bin/env python3
"""An HTTP proxy on 127.0.0.1 that passes requests to a real store and
breaks some of them on command, for tests of how clients ride out faults.

Usage: fault_proxy.py UPSTREAM_URL [DELAY_MS]   (for example http://127.0.0.1:4568)

With DELAY_MS every answer passed on from the store is held back that many
milliseconds, like a store far away (requests are served concurrently).

Prints its port on the first line of standard output, then serves until
killed. Control requests (never passed on):

  POST /__faults__   a JSON list of rules, replacing the previous ones:
      {"method": "PUT", "path": "substring", "times": N,
       "action": "status", "status": 503, "code": "SlowDown"}
          answers the status with an S3-style XML error instead of passing
          the request on;
      {"method": "GET", "path": "...", "times": N, "action": "cut"}
          passes the request on, then sends the store's headers and only
          half of its body before closing the connection.
      "method" may be "*"; "times" is how many matching requests the rule
      breaks (default 1). The request log is cleared.
  GET /__faults__    JSON list of the requests seen since the last POST:
      {"method", "path", "action"} with action "pass", "status" or "cut".
"""

import http.client
import http.server
import json
import socket
import sys
import threading
import time
import urllib.parse

upstream = urllib.parse.urlsplit(sys.argv[1])
delay = float(sys.argv[2]) / 1000 if len(sys.argv) > 2 else 0.0
rules = []
log = []
lock = threading.Lock()

HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "expect", "proxy-connection",
              "te", "upgrade"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def send(self, status, body, content_type="application/xml"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def control(self):
        global rules, log
        if self.command == "POST":
            new_rules = json.loads(self.read_body() or b"[]")
            with lock:
                rules = [dict(r, times=r.get("times", 1)) for r in new_rules]
                log = []
            self.send(200, b"{}", "application/json")
        else:
            with lock:
                body = json.dumps(log).encode()
            self.send(200, body, "application/json")

    def pick(self):
        with lock:
            for rule in rules:
                if rule["times"] <= 0:
                    continue
                if rule.get("method", "*") not in ("*", self.command):
                    continue
                if rule.get("path", "") not in self.path:
                    continue
                rule["times"] -= 1
                return dict(rule)
        return None

    def forward(self, body):
        conn = http.client.HTTPConnection(upstream.hostname, upstream.port, timeout=60)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
        conn.request(self.command, self.path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp, data

    def handle_any(self):
        if urllib.parse.urlsplit(self.path).path == "/__faults__":
            self.control()
            return
        rule = self.pick()
        action = rule["action"] if rule else "pass"
        with lock:
            log.append({"method": self.command, "path": self.path, "action": action})
        body = self.read_body()
        if action == "status":
            code = rule.get("code", "Fault")
            xml = f"<Error><Code>{code}</Code><Message>injected fault</Message></Error>"
            self.send(int(rule["status"]), xml.encode())
            return
        resp, data = self.forward(body)
        if delay > 0:
            time.sleep(delay)
        self.send_response(resp.status)
        for name, value in resp.getheaders():
            if name.lower() not in HOP_BY_HOP and name.lower() != "content-length":
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if action == "cut":
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.wfile.write(data)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
