#!/usr/bin/env python3
"""A stand-in for the Windows tools the system-state capture and restore run.

Installed under each tool's name (a small wrapper passes the name first).
Environment:
  FAKE_LOG       file that gets one JSON line per run: [name, arg1, ...]
  FAKE_FAIL      comma-separated rules "name" or "name:text" (text found in
                 an argument): the run prints an error and exits with 1
  FAKE_HANG      a tool name that never exits
  FAKE_FIXTURES  folder of canned standard output: <name>.out, or for wmic
                 wmic-<first argument>.out
Tools that write their own file (reg save, bcdedit /export, netsh export,
certutil -backupDB, pnputil /export-driver) write a small one; those that
read one (reg restore, bcdedit /import, certutil -restoreDB, netsh advfirewall
import) fail as the real ones do when it is missing.
"""
import json
import os
import sys
import time


def main():
    name = sys.argv[1]
    args = sys.argv[2:]
    log = os.environ.get("FAKE_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps([name] + args) + "\n")

    for rule in filter(None, os.environ.get("FAKE_FAIL", "").split(",")):
        tool, _, text = rule.partition(":")
        if tool == name and (not text or any(text in a for a in args)):
            sys.stdout.write("ERROR: access is denied\r\n")
            return 1
    if os.environ.get("FAKE_HANG") == name:
        while True:
            time.sleep(3600)

    out = sys.stdout.buffer
    read_from = {
        ("reg", "restore"): 2,
        ("bcdedit", "/import"): 1,
        ("certutil", "-restoreDB"): 1,
        ("netsh", "advfirewall"): 2,
    }
    index = read_from.get((name, args[0] if args else ""))
    if index is not None and args[1:2] != ["export"]:
        if index >= len(args) or not os.path.exists(args[index]):
            out.write(b"ERROR: The system cannot find the file specified.\r\n")
            return 1
    fixtures = os.environ.get("FAKE_FIXTURES", "")
    key = "wmic-" + args[0] if name == "wmic" and args else name
    fixture = os.path.join(fixtures, key + ".out")
    if fixtures and os.path.exists(fixture):
        with open(fixture, "rb") as f:
            out.write(f.read())
        return 0

    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)

    if name == "reg" and args[:1] == ["save"]:
        write(args[2], b"hive " + args[1].encode())
    elif name == "bcdedit" and args[:1] == ["/export"]:
        write(args[1], b"bcd store")
    elif name == "bcdedit" and not args:
        out.write(b"path                    \\EFI\\Microsoft\\Boot\\bootmgfw.efi\r\n")
    elif name == "netsh" and args[1:2] == ["export"]:
        write(args[2], b"firewall policy")
    elif name == "certutil":
        os.makedirs(os.path.join(args[1], "DataBase"), exist_ok=True)
        write(os.path.join(args[1], "DataBase", "ca.edb"), b"ca database")
        write(os.path.join(args[1], "ca.p12"), b"ca key")
    elif name == "pnputil" and args[:1] == ["/export-driver"]:
        pkg = os.path.join(args[2], "oem1.inf_amd64_0123")
        os.makedirs(pkg, exist_ok=True)
        write(os.path.join(pkg, "oem1.inf"), b"[Version]\r\n")
        write(os.path.join(pkg, "net.sys"), b"driver")
    elif name == "cmd":
        out.write(b"\r\nMicrosoft Windows [Version 10.0.22631.4460]\r\n")
    else:
        out.write(("%s output\r\n" % name).encode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
