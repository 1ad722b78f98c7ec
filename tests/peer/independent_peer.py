#!/usr/bin/env python3
"""Independent agent-side peer for the orvane-backup IPC protocol.

Plays the agent: serves a Unix-domain stream socket, starts the helper with
--socket <path>, and drives one scenario per fresh helper process. Every frame
the helper sends is checked (envelope key order, HMAC over the raw payload
text, strictly increasing sequence numbers starting at 1).

Usage: independent_peer.py --helper /path/to/orvane-backup [-k FILTER] [-v]

Standard library only.
"""

import argparse
import hashlib
import hmac
import json
import os
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

MAX_FRAME = 16 * 1024 * 1024
DEFAULT_PRE_SESSION_KEY = b"orvane-backup-pre-session-key-v1"
PRE_SESSION_KEY_ENV = "ORVANE_IPC_PRE_SESSION_KEY"
SCENARIO_TIME_LIMIT = 20.0
PROVIDERS = ["local", "s3", "azure", "gcs", "b2"]
ENVELOPE_KEY_ORDER = ["id", "seq", "type", "payload", "error", "hmac"]


class PeerFailure(Exception):
    """A check against the helper's behaviour failed."""


class ScenarioTimeout(PeerFailure):
    pass


def check(cond, msg):
    if not cond:
        raise PeerFailure(msg)


# ---------------------------------------------------------------------------
# Raw JSON scanning: find the exact byte span of each top-level member so the
# payload text covered by the HMAC is the text as received, never re-encoded.
# ---------------------------------------------------------------------------

_WS = b" \t\r\n"


class _Scanner:
    def __init__(self, data):
        self.d = data
        self.i = 0

    def fail(self, what):
        raise PeerFailure("envelope JSON: %s at byte %d" % (what, self.i))

    def ws(self):
        while self.i < len(self.d) and self.d[self.i] in _WS:
            self.i += 1

    def expect(self, ch):
        self.ws()
        if self.i >= len(self.d) or self.d[self.i] != ord(ch):
            self.fail("expected %r" % ch)
        self.i += 1

    def string(self):
        start = self.i
        if self.i >= len(self.d) or self.d[self.i] != ord('"'):
            self.fail("expected string")
        self.i += 1
        while True:
            if self.i >= len(self.d):
                self.fail("unterminated string")
            c = self.d[self.i]
            if c == ord("\\"):
                self.i += 2
                continue
            self.i += 1
            if c == ord('"'):
                return start, self.i

    def value(self):
        self.ws()
        if self.i >= len(self.d):
            self.fail("expected value")
        c = self.d[self.i]
        if c == ord('"'):
            return self.string()
        start = self.i
        if c in b"{[":
            depth = 0
            while True:
                if self.i >= len(self.d):
                    self.fail("unterminated container")
                c = self.d[self.i]
                if c == ord('"'):
                    self.string()
                    continue
                self.i += 1
                if c in b"{[":
                    depth += 1
                elif c in b"}]":
                    depth -= 1
                    if depth == 0:
                        return start, self.i
        while self.i < len(self.d) and self.d[self.i] not in b",}] \t\r\n":
            self.i += 1
        if self.i == start:
            self.fail("empty value")
        return start, self.i


def scan_object_members(body):
    """Returns [(key, raw_value_bytes)] of a JSON object, in text order."""
    s = _Scanner(body)
    s.expect("{")
    members = []
    s.ws()
    if s.i < len(body) and body[s.i] == ord("}"):
        s.i += 1
    else:
        while True:
            s.ws()
            ks, ke = s.string()
            key = json.loads(body[ks:ke].decode("utf-8"))
            s.expect(":")
            vs, ve = s.value()
            members.append((key, body[vs:ve]))
            s.ws()
            if s.i < len(body) and body[s.i] == ord(","):
                s.i += 1
                continue
            s.expect("}")
            break
    s.ws()
    if s.i != len(body):
        s.fail("trailing data")
    return members


def is_compact_json(raw):
    """True when raw JSON text has no white space outside strings."""
    i = 0
    while i < len(raw):
        c = raw[i]
        if c == ord('"'):
            i += 1
            while i < len(raw) and raw[i] != ord('"'):
                i += 2 if raw[i] == ord("\\") else 1
            i += 1
            continue
        if c in _WS:
            return False
        i += 1
    return True


def compute_hmac(key, env_id, seq, env_type, payload_raw):
    """HMAC-SHA256 over id + decimal seq + type + raw payload (b"null" if absent)."""
    msg = (env_id.encode("utf-8") + str(seq).encode("ascii") + env_type.encode("utf-8")
           + (payload_raw if payload_raw is not None else b"null"))
    return hmac.new(key, msg, hashlib.sha256).hexdigest()


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


# ---------------------------------------------------------------------------
# Framing and the agent side of one connection.
# ---------------------------------------------------------------------------

class Envelope:
    def __init__(self, env_id, seq, env_type, payload_raw, payload, keys, raw):
        self.id = env_id
        self.seq = seq
        self.type = env_type
        self.payload_raw = payload_raw
        self.payload = payload
        self.keys = keys
        self.raw = raw

    def __repr__(self):
        return "Envelope(id=%r, seq=%r, type=%r, payload=%s)" % (
            self.id, self.seq, self.type,
            None if self.payload_raw is None else self.payload_raw[:200].decode("utf-8", "replace"))


class AgentConn:
    """Agent end of a connection: frame I/O, HMAC, sequence bookkeeping."""

    def __init__(self, sock, key, deadline):
        self.sock = sock
        self.key = key                # current key for both directions
        self.send_seq = 0
        self.last_recv_seq = 0
        self.buf = bytearray()
        self.deadline = deadline
        self.received = []

    # -- reading ------------------------------------------------------------

    def _fill(self, n, timeout):
        end = min(time.monotonic() + timeout, self.deadline)
        while len(self.buf) < n:
            left = end - time.monotonic()
            if left <= 0:
                raise socket.timeout("timed out")
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed by helper (%d bytes buffered)" % len(self.buf))
            self.buf += chunk

    def recv_frame(self, timeout):
        """Returns one frame body; raises socket.timeout or EOFError."""
        self._fill(4, timeout)
        (n,) = struct.unpack(">I", bytes(self.buf[:4]))
        check(1 <= n <= MAX_FRAME, "helper sent frame length %d" % n)
        self._fill(4 + n, timeout)
        body = bytes(self.buf[4:4 + n])
        del self.buf[:4 + n]
        return body

    def recv_env(self, timeout=5.0, key=None):
        """Receives and fully checks one envelope from the helper."""
        try:
            body = self.recv_frame(timeout)
        except socket.timeout:
            raise PeerFailure("no frame from helper within %.1fs" % timeout)
        except EOFError as e:
            raise PeerFailure(str(e))
        members = scan_object_members(body)
        keys = [k for k, _ in members]
        check(len(set(keys)) == len(keys), "duplicate keys in envelope: %s" % keys)
        expected = [k for k in ENVELOPE_KEY_ORDER if k in keys]
        check(keys == expected, "envelope keys %s not in order %s" % (keys, ENVELOPE_KEY_ORDER))
        for k in ("id", "seq", "type", "payload", "hmac"):
            check(k in keys, "envelope lacks %r: %s" % (k, body[:300]))
        check("error" not in keys, "helper set envelope error: %s" % body[:300])
        raw = dict(members)
        full = json.loads(body.decode("utf-8"))
        env_id, seq, env_type, mac = full["id"], full["seq"], full["type"], full["hmac"]
        check(isinstance(env_id, str) and isinstance(env_type, str), "id/type not text")
        check(isinstance(seq, int) and not isinstance(seq, bool) and seq >= 1,
              "bad seq %r" % (seq,))
        check(raw["seq"] == str(seq).encode(), "seq not plain decimal: %r" % raw["seq"])
        check(isinstance(mac, str) and len(mac) == 64 and all(c in "0123456789abcdef" for c in mac),
              "hmac not 64 lower-case hex digits: %r" % (mac,))
        payload_raw = raw["payload"]
        check(is_compact_json(payload_raw), "payload not compact JSON: %r" % payload_raw[:200])
        use_key = key if key is not None else self.key
        want = compute_hmac(use_key, env_id, seq, env_type, payload_raw)
        check(hmac.compare_digest(want, mac),
              "HMAC of %s frame seq %d does not verify" % (env_type, seq))
        if self.last_recv_seq == 0:
            check(seq == 1, "first helper frame has seq %d, want 1" % seq)
        else:
            check(seq > self.last_recv_seq,
                  "helper seq %d not above previous %d" % (seq, self.last_recv_seq))
        self.last_recv_seq = seq
        env = Envelope(env_id, seq, env_type, payload_raw, full["payload"], keys, body)
        self.received.append(env)
        return env

    def expect_silence(self, seconds):
        """Fails if the helper sends anything within the given time."""
        try:
            self._fill(max(1, len(self.buf) + 1), seconds)
        except socket.timeout:
            return
        except EOFError as e:
            raise PeerFailure("expected silence, got: %s" % e)
        raise PeerFailure("expected no frame, helper sent %d bytes" % len(self.buf))

    def expect_eof(self, timeout=5.0):
        try:
            body = self.recv_frame(timeout)
        except EOFError:
            return
        except socket.timeout:
            raise PeerFailure("connection still open %.1fs later" % timeout)
        except OSError:
            return  # reset by peer counts as closed
        raise PeerFailure("expected close, got frame %r" % body[:200])

    # -- writing ------------------------------------------------------------

    def frame(self, env_id, env_type, payload_raw=b"null", seq=None, key=None,
              mac=None, error=None, omit_payload=False):
        """Builds one frame. payload_raw is JSON text bytes."""
        if seq is None:
            self.send_seq += 1
            seq = self.send_seq
        else:
            self.send_seq = max(self.send_seq, seq)
        use_key = key if key is not None else self.key
        if mac is None:
            mac = compute_hmac(use_key, env_id, seq, env_type,
                               None if omit_payload else payload_raw)
        parts = [b'{"id":' + compact(env_id), b'"seq":' + str(seq).encode(),
                 b'"type":' + compact(env_type)]
        if not omit_payload:
            parts.append(b'"payload":' + payload_raw)
        if error is not None:
            parts.append(b'"error":' + compact(error))
        parts.append(b'"hmac":' + compact(mac))
        body = b",".join(parts) + b"}"
        return struct.pack(">I", len(body)) + body

    def send_raw(self, data):
        self.sock.settimeout(5.0)
        self.sock.sendall(data)

    def send(self, env_id, env_type, payload_raw=b"null", **kw):
        self.send_raw(self.frame(env_id, env_type, payload_raw, **kw))


# ---------------------------------------------------------------------------
# One helper process with its own socket, temp dir and log.
# ---------------------------------------------------------------------------

class HelperRun:
    def __init__(self, helper, pre_key, keep=False):
        """pre_key: bytes to pass in the environment, or None to leave it unset."""
        self.helper = helper
        self.keep = keep
        self.deadline = time.monotonic() + SCENARIO_TIME_LIMIT
        self.dir = tempfile.mkdtemp(prefix="orvane-peer-")
        self.sock_path = os.path.join(self.dir, "agent.sock")
        self.log_path = os.path.join(self.dir, "helper.log")
        self.pre_key = pre_key if pre_key is not None else DEFAULT_PRE_SESSION_KEY
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.sock_path)
        self.listener.listen(1)
        env = {k: v for k, v in os.environ.items() if not k.upper().startswith("ORVANE")}
        env["ProgramData"] = self.dir
        if pre_key is not None:
            env[PRE_SESSION_KEY_ENV] = pre_key.hex()
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen([helper, "--socket", self.sock_path], cwd=self.dir, env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.log_file,
                                     stderr=subprocess.STDOUT)
        self.conn = None

    def accept(self, timeout=10.0):
        self.listener.settimeout(timeout)
        try:
            sock, _ = self.listener.accept()
        except socket.timeout:
            raise PeerFailure("helper did not connect within %.0fs (rc=%r)" %
                              (timeout, self.proc.poll()))
        self.conn = AgentConn(sock, self.pre_key, self.deadline)
        return self.conn

    def wait_exit(self, timeout=5.0):
        try:
            return self.proc.wait(timeout=min(timeout, max(0.1, self.deadline - time.monotonic())))
        except subprocess.TimeoutExpired:
            raise PeerFailure("helper still running %.1fs later" % timeout)

    def expect_exit(self, code, timeout=5.0):
        rc = self.wait_exit(timeout)
        check(rc == code, "helper exit status %r, want %d" % (rc, code))

    def log(self):
        self.log_file.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def expect_log(self, *needles):
        text = self.log()
        for n in needles:
            check(n in text, "log lacks %r" % n)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.conn is not None:
            self.conn.sock.close()
        self.listener.close()
        self.log_file.close()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------------------
# Handshake pieces.
# ---------------------------------------------------------------------------

def read_and_check_auth_request(run):
    conn = run.conn
    env = conn.recv_env(timeout=10.0, key=run.pre_key)
    check(env.type == "auth_request", "first frame type %r" % env.type)
    check(env.id == "auth", "auth_request id %r" % env.id)
    check(env.seq == 1, "auth_request seq %d" % env.seq)
    p = env.payload
    check(isinstance(p, dict), "auth_request payload not an object")
    pid = run.proc.pid
    check(p.get("protocolVersion") == 1, "protocolVersion %r" % p.get("protocolVersion"))
    check(p.get("uid") == 0, "uid %r" % p.get("uid"))
    check(p.get("helperRole") == "backup", "helperRole %r" % p.get("helperRole"))
    check(p.get("sessionId") == "backup-%d" % pid, "sessionId %r, pid %d" % (p.get("sessionId"), pid))
    check(p.get("pid") == pid, "pid %r, child pid %d" % (p.get("pid"), pid))
    with open(os.path.realpath(run.helper), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    check(p.get("binaryHash") == digest, "binaryHash %r, want %s" % (p.get("binaryHash"), digest))
    check(p.get("displayEnv") == "", "displayEnv %r" % p.get("displayEnv"))
    check("username" in p, "username key missing")
    for k in ("winSessionId", "binaryKind", "desktopContext"):
        check(k not in p, "%s should be omitted" % k)
    return env


def send_auth_response(run, payload, env_type="auth_response"):
    run.conn.send("auth-1", env_type, compact(payload), key=run.pre_key)


def check_ready(conn):
    env = conn.recv_env()
    check(env.type == "backup_ready", "expected backup_ready, got %r" % env.type)
    check(env.id == "caps", "backup_ready id %r" % env.id)
    p = env.payload
    check(isinstance(p, dict), "capabilities not an object")
    check(p.get("providers") == PROVIDERS, "providers %r" % p.get("providers"))
    check(p.get("supportsVault") is False, "supportsVault %r" % p.get("supportsVault"))
    for k in ("supportsVss", "supportsMssql", "supportsHyperv", "supportsSystemState"):
        check(p.get(k) is True, "%s %r" % (k, p.get(k)))
    return env


def handshake(run, upper=False):
    """Full handshake; returns the connection, keyed with a fresh session key."""
    conn = run.accept()
    read_and_check_auth_request(run)
    session_key = secrets.token_bytes(32)
    hexkey = session_key.hex().upper() if upper else session_key.hex()
    send_auth_response(run, {"accepted": True, "sessionKey": hexkey})
    conn.key = session_key
    check_ready(conn)
    return conn


def ping(conn, env_id, timeout=5.0, **kw):
    conn.send(env_id, "ping", **kw)
    env = conn.recv_env(timeout=timeout)
    check(env.type == "pong", "expected pong, got %r" % env.type)
    check(env.id == env_id, "pong id %r, ping id %r" % (env.id, env_id))
    check(env.payload_raw == b"null", "pong payload %r" % env.payload_raw)
    return env


def shutdown_and_exit(run):
    run.conn.send("bye", "backup_shutdown")
    run.expect_exit(0, timeout=5.0)
    run.conn.expect_eof(2.0)
    run.expect_log("received shutdown command")


def expect_session_end(run, *needles):
    """Helper ends the session after a bad frame: no answer, exit 0, log lines."""
    run.expect_exit(0, timeout=5.0)
    run.conn.expect_eof(2.0)
    run.expect_log("IPC recv error", *needles)


# ---------------------------------------------------------------------------
# Scenarios.
# ---------------------------------------------------------------------------

def s_handshake(run):
    conn = handshake(run, upper=True)
    run.expect_log("authenticated with agent")
    ping(conn, "ping-%s" % secrets.token_hex(4))
    shutdown_and_exit(run)


def s_default_pre_session_key(run):
    conn = handshake(run)
    ping(conn, "p1")
    shutdown_and_exit(run)


def s_forged_hmac(run):
    conn = handshake(run)
    good = compute_hmac(conn.key, "p1", conn.send_seq + 1, "ping", b"null")
    bad = ("0" if good[0] != "0" else "1") + good[1:]
    conn.send("p1", "ping", mac=bad)
    expect_session_end(run, "HMAC mismatch")


def s_upper_case_hmac(run):
    conn = handshake(run)
    good = compute_hmac(conn.key, "p1", conn.send_seq + 1, "ping", b"null")
    check(good != good.upper(), "digest happens to have no letters")
    conn.send("p1", "ping", mac=good.upper())
    expect_session_end(run, "HMAC mismatch")


def s_replay(run):
    conn = handshake(run)
    frame = conn.frame("p1", "ping")
    conn.send_raw(frame)
    env = conn.recv_env()
    check(env.type == "pong" and env.id == "p1", "first delivery not answered: %r" % env)
    conn.send_raw(frame)
    expect_session_end(run, "replay/duplicate")


def s_pre_key_after_session(run):
    conn = handshake(run)
    conn.send("p1", "ping", key=run.pre_key)
    expect_session_end(run, "HMAC mismatch")


def s_auth_rejected(run):
    run.accept()
    read_and_check_auth_request(run)
    send_auth_response(run, {"accepted": False, "reason": "nope"})
    run.expect_exit(1)
    run.expect_log("authentication failed", "auth rejected: nope")


def s_wrong_answer_type(run):
    run.accept()
    read_and_check_auth_request(run)
    send_auth_response(run, {"accepted": True, "sessionKey": secrets.token_hex(32)},
                       env_type="ping")
    run.expect_exit(1)
    run.expect_log("authentication failed", "expected auth_response, got ping")


def s_bad_session_key_hex(run):
    run.accept()
    read_and_check_auth_request(run)
    send_auth_response(run, {"accepted": True, "sessionKey": "zz" + secrets.token_hex(31)})
    run.expect_exit(1)
    run.expect_log("authentication failed", "decode session key")


def s_sigterm(run):
    conn = handshake(run)
    ping(conn, "p1")   # the loop is running, so the signal watcher is in place
    time.sleep(0.3)
    t0 = time.monotonic()
    run.proc.send_signal(signal.SIGTERM)
    rc = run.wait_exit(5.0)
    took = time.monotonic() - t0
    check(rc == 0, "exit status %r after SIGTERM, want 0" % rc)
    check(took <= 3.0, "exit took %.1fs after SIGTERM" % took)
    run.expect_log("received shutdown signal")


def s_absent_payload(run):
    conn = handshake(run)
    ping(conn, "no-payload", omit_payload=True)
    # The error member is not covered by the code.
    ping(conn, "with-error", error="ignored by the helper")
    # The code covers the payload text as sent: white space, escapes and number
    # spelling that a re-serialisation would change must still verify.
    ping(conn, "raw-text", payload_raw=b'{ "b" : 1.50, "a" : [ 1,2 ], "s" : "caf\\u00e9\\/" }')
    shutdown_and_exit(run)


def s_unknown_type(run):
    conn = handshake(run)
    conn.send("u1", "mystery_message", compact({"x": 1}))
    conn.expect_silence(1.5)
    ping(conn, "after-unknown", seq=conn.send_seq + 3)   # a gap in seq is allowed
    shutdown_and_exit(run)


def s_split_frame(run):
    conn = handshake(run)
    frame = conn.frame("split-body", "ping")
    cut = 4 + (len(frame) - 4) // 2
    conn.send_raw(frame[:cut])
    time.sleep(2.5)
    conn.send_raw(frame[cut:])
    env = conn.recv_env()
    check(env.type == "pong" and env.id == "split-body", "split body frame: got %r" % env)
    frame = conn.frame("split-header", "ping")
    conn.send_raw(frame[:2])
    time.sleep(2.5)
    conn.send_raw(frame[2:])
    env = conn.recv_env()
    check(env.type == "pong" and env.id == "split-header", "split header frame: got %r" % env)
    shutdown_and_exit(run)


def s_backup_command(run):
    conn = handshake(run)
    cmd_env_id = "cmd-%s" % secrets.token_hex(4)
    req = {"commandId": "c1", "commandType": "backup_list", "payload": None, "timeoutMs": 0}
    conn.send(cmd_env_id, "backup_command", compact(req))
    env = conn.recv_env(timeout=10.0)
    check(env.type == "backup_result", "expected backup_result, got %r" % env.type)
    check(env.id == cmd_env_id, "backup_result id %r, command id %r" % (env.id, cmd_env_id))
    p = env.payload
    check(isinstance(p, dict), "result payload not an object")
    for k in ("commandId", "success", "stdout", "stderr", "durationMs"):
        check(k in p, "result lacks %r: %r" % (k, p))
    check(p["commandId"] == "c1", "commandId %r" % p["commandId"])
    check(p["success"] is False, "success %r" % p["success"])
    check(isinstance(p["stderr"], str) and p["stderr"] != "", "stderr %r" % p["stderr"])
    conn.expect_silence(1.5)
    ping(conn, "after-cmd")   # next frame must be the pong, not a second result
    shutdown_and_exit(run)


def s_zero_length(run):
    conn = handshake(run)
    conn.send_raw(struct.pack(">I", 0))
    expect_session_end(run, "zero-length message")


def s_oversized(run):
    conn = handshake(run)
    conn.send_raw(struct.pack(">I", MAX_FRAME + 1))
    expect_session_end(run, "message too large: 16777217 > 16777216")


def s_seq_zero(run):
    conn = handshake(run)
    conn.send("p0", "ping", seq=0)
    expect_session_end(run, "invalid sequence number 0")


# (name, function, pass the pre-session key in the environment)
SCENARIOS = [
    ("handshake", s_handshake, True),
    ("forged_hmac", s_forged_hmac, True),
    ("replayed_frame", s_replay, True),
    ("pre_session_key_after_auth", s_pre_key_after_session, True),
    ("auth_rejected", s_auth_rejected, True),
    ("wrong_answer_type", s_wrong_answer_type, True),
    ("sigterm_idle", s_sigterm, True),
    ("absent_payload_key", s_absent_payload, True),
    ("unknown_type_ignored", s_unknown_type, True),
    ("split_frame", s_split_frame, True),
    ("backup_command_result", s_backup_command, True),
    ("default_pre_session_key", s_default_pre_session_key, False),
    ("upper_case_hmac_refused", s_upper_case_hmac, True),
    ("bad_session_key_hex", s_bad_session_key_hex, True),
    ("zero_length_frame", s_zero_length, True),
    ("oversized_frame_header", s_oversized, True),
    ("seq_zero_refused", s_seq_zero, True),
]


def _alarm(signum, frame):
    raise ScenarioTimeout("scenario exceeded %.0fs" % SCENARIO_TIME_LIMIT)


def run_scenario(helper, index, name, fn, with_key, verbose, keep):
    pre_key = secrets.token_bytes(32) if with_key else None
    run = None
    signal.signal(signal.SIGALRM, _alarm)
    signal.setitimer(signal.ITIMER_REAL, SCENARIO_TIME_LIMIT + 2)
    t0 = time.monotonic()
    err = None
    try:
        run = HelperRun(helper, pre_key, keep=keep)
        fn(run)
    except PeerFailure as e:
        err = str(e)
    except Exception as e:  # a peer bug or an unexpected socket error
        err = "%s: %s" % (type(e).__name__, e)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    took = time.monotonic() - t0
    status = "PASS" if err is None else "FAIL"
    line = "%s %2d %-28s %5.1fs" % (status, index, name, took)
    if err is not None:
        line += "  " + err
    print(line, flush=True)
    if run is not None:
        if (err is not None or verbose):
            for l in run.log().splitlines()[-15:]:
                print("      | " + l)
            if keep:
                print("      dir: " + run.dir)
        run.close()
    return err is None


def main():
    ap = argparse.ArgumentParser(description="Independent agent peer for orvane-backup")
    ap.add_argument("--helper", required=True, help="path to the orvane-backup binary")
    ap.add_argument("-k", dest="filter", default="", help="run only scenarios whose name contains this")
    ap.add_argument("-v", "--verbose", action="store_true", help="print helper log tails")
    ap.add_argument("--keep", action="store_true", help="keep temp dirs")
    args = ap.parse_args()
    helper = os.path.abspath(args.helper)
    if not os.access(helper, os.X_OK):
        print("helper not executable: %s" % helper, file=sys.stderr)
        return 2
    passed = failed = 0
    for i, (name, fn, with_key) in enumerate(SCENARIOS, 1):
        if args.filter and args.filter not in name:
            continue
        if run_scenario(helper, i, name, fn, with_key, args.verbose, args.keep):
            passed += 1
        else:
            failed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
