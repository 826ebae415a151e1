#!/usr/bin/env python3
"""Call-diagnostics bodies built here, byte by byte, saved through velmara-bridge-harness.

Each body goes to save_call_diagnostics as Base64 text in the argument "body"; the replies are
compared with the expected texts and the written files with `cmp`.
"""

import argparse
import base64
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

FAILED = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else "  -- %s" % detail))
    if not ok:
        FAILED.append(name)


def body(header, payload=b""):
    """A body: the header length as big-endian 32 bits, the header, the payload."""
    if isinstance(header, str):
        header = header.encode()
    elif not isinstance(header, bytes):
        header = json.dumps(header).encode()
    return struct.pack(">I", len(header)) + header + payload


def header_padded_to(length, folder):
    """A valid header of exactly `length` bytes (JSON white space after the value)."""
    text = json.dumps({"folder": folder, "files": []}).encode()
    return text + b" " * (length - len(text))


def files_header(folder, sizes, name="f"):
    return {"folder": folder, "files": [{"name": "%s%d" % (name, i), "size": s} for i, s in enumerate(sizes)]}


def run_harness(harness, requests, env):
    """One harness process for a list of (id, args) requests; replies by id."""
    lines = "".join(json.dumps({"id": i, "cmd": "save_call_diagnostics", "args": a}) + "\n" for i, a in requests)
    done = subprocess.run([harness], input=lines.encode(), capture_output=True, env=env, timeout=120)
    replies = {}
    for line in done.stdout.decode().splitlines():
        reply = json.loads(line)
        if "id" in reply:
            replies[reply["id"]] = reply
    return done.returncode, replies


def b64(data):
    return {"body": base64.b64encode(data).decode()}


def cmp(path, data, work):
    expected = os.path.join(work, "expected.bin")
    with open(expected, "wb") as f:
        f.write(data)
    return subprocess.run(["cmp", path, expected], capture_output=True).returncode == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="velmara-diagnostics-")
    data_home = os.path.join(work, "data")
    base = os.path.join(data_home, "com.velmara.desktop", "call-diagnostics")
    env = dict(os.environ, XDG_DATA_HOME=data_home, HOME=os.path.join(work, "home"))

    mib = 1024 * 1024
    big = os.urandom(26 * mib)
    small = [b"RIFF....WAVE", b'{"call":"1"}', b""]

    # (name, args, expected reply: ("ok", folder) or ("error", text))
    cases = [
        ("a body of 3 bytes", b64(b"\x00\x00\x00"), ("error", "invalid diagnostics bundle")),
        ("4 bytes announcing an empty header", b64(struct.pack(">I", 0)), ("error", "invalid diagnostics directory")),
        ("header length 65,536 passes its test", b64(body(header_padded_to(65536, "h65536"))), ("ok", "h65536")),
        ("header length 65,537", b64(body(header_padded_to(65537, "h65537"))), ("error", "invalid diagnostics header")),
        ("header length beyond the body", b64(struct.pack(">I", 10) + b"{}"), ("error", "invalid diagnostics header")),
        ("size sum of 27,262,976", b64(body(files_header("sum-26mib", [26 * mib]), big)), ("ok", "sum-26mib")),
        ("size sum of 27,262,977", b64(body(files_header("sum-over", [26 * mib, 1]))),
         ("error", "diagnostics bundle exceeds 26 MiB")),
        ("256 files", b64(body(files_header("files-256", [1] * 256), b"x" * 256)), ("ok", "files-256")),
        ("257 files", b64(body(files_header("files-257", [1] * 257), b"x" * 257)), ("error", "invalid diagnostics directory")),
        ("array form", b64(body('["array-form",[["a.wav",12],["manifest.json",12],["stats.json",0]]]', b"".join(small))),
         ("ok", "array-form")),
        ("an unknown key is skipped", b64(body('{"note":{"x":[1,2]},"folder":"with-note","files":[]}')), ("ok", "with-note")),
        ("folder given twice", b64(body('{"folder":"a","folder":"b","files":[]}')), ("error", "invalid diagnostics directory")),
        ("name given twice", b64(body('{"folder":"a","files":[{"name":"x","name":"y","size":0}]}')),
         ("error", "invalid diagnostics directory")),
        ("files missing", b64(body('{"folder":"a"}')), ("error", "invalid diagnostics directory")),
        ("size missing", b64(body('{"folder":"a","files":[{"name":"x"}]}')), ("error", "invalid diagnostics directory")),
        ("a byte-order mark before the header", b64(body(b"\xef\xbb\xbf" + json.dumps({"folder": "bom", "files": []}).encode())),
         ("error", "invalid diagnostics directory")),
        ("text after the header", b64(body('{"folder":"a","files":[]} x')), ("error", "invalid diagnostics directory")),
        ("size 1e3", b64(body('{"folder":"a","files":[{"name":"x","size":1e3}]}', b"x" * 1000)),
         ("error", "invalid diagnostics directory")),
        ("size 1.0", b64(body('{"folder":"a","files":[{"name":"x","size":1.0}]}', b"x")), ("error", "invalid diagnostics directory")),
        ("size 18446744073709551616", b64(body('{"folder":"a","files":[{"name":"x","size":18446744073709551616}]}')),
         ("error", "invalid diagnostics directory")),
        ("size 18446744073709551615 alone", b64(body('{"folder":"a","files":[{"name":"x","size":18446744073709551615}]}')),
         ("error", "diagnostics bundle exceeds 26 MiB")),
        ("sizes whose sum overflows 64 bits",
         b64(body('{"folder":"a","files":[{"name":"x","size":1},{"name":"y","size":18446744073709551615}]}')),
         ("error", "invalid diagnostics size")),
        ("folder .", b64(body(files_header(".", []))), ("error", "invalid diagnostics directory")),
        ("folder ..", b64(body(files_header("..", []))), ("error", "invalid diagnostics directory")),
        ("folder of 201 bytes", b64(body(files_header("x" * 201, []))), ("error", "invalid diagnostics directory")),
        ("folder of 200 bytes", b64(body(files_header("y" * 200, []))), ("ok", "y" * 200)),
        ("folder a/b escaped as a\\u002fb", b64(body('{"folder":"a\\u002fb","files":[]}')), ("error", "invalid diagnostics directory")),
        ("folder with a blank", b64(body(files_header("a b", []))), ("error", "invalid diagnostics directory")),
        ("file name with a backslash", b64(body({"folder": "a", "files": [{"name": "x\\y", "size": 0}]})),
         ("error", "invalid diagnostics file")),
        ("file name with a colon", b64(body({"folder": "a", "files": [{"name": "c:x", "size": 0}]})),
         ("error", "invalid diagnostics file")),
        ("a bad name reported before a later oversized entry",
         b64(body({"folder": "a", "files": [{"name": "ok", "size": 0}, {"name": "x/y", "size": 0}, {"name": "z", "size": 27 * mib}]})),
         ("error", "invalid diagnostics file")),
        ("sizes short of the payload", b64(body(files_header("short", [1]), b"xy")),
         ("error", "diagnostics file sizes do not match payload")),
        ("sizes beyond the payload", b64(body(files_header("long", [3]), b"xy")),
         ("error", "diagnostics file sizes do not match payload")),
        ("an empty file list", b64(body(files_header("2024-05-01T10-00-00-000Z-call-7", []))),
         ("ok", "2024-05-01T10-00-00-000Z-call-7")),
        ("text that is not Base64", {"body": "not base64!"}, ("error", "expected a binary diagnostics body")),
        ("no body", {}, ("error", "expected a binary diagnostics body")),
        ("a duplicate file name", b64(body({"folder": "dup", "files": [{"name": "a", "size": 3}, {"name": "a", "size": 3}]},
                                           b"onetwo")), ("error", "File exists")),
    ]
    code, replies = run_harness(args.harness, list(enumerate(a for _, a, _ in cases)), env)
    check("the harness exits 0", code == 0, code)
    for i, (name, _, (kind, value)) in enumerate(cases):
        reply = replies.get(i, {})
        if kind == "ok":
            check(name, reply.get("ok") == os.path.join(base, value), reply)
        else:
            check(name, reply.get("error") == value, reply)

    # What was written: the files byte for byte, the folders private, the empty one empty.
    check("the 26 MiB file is written whole", cmp(os.path.join(base, "sum-26mib", "f0"), big, work))
    for name, data in zip(["a.wav", "manifest.json", "stats.json"], small):
        check("array form: %s" % name, cmp(os.path.join(base, "array-form", name), data, work))
    check("256 files written", len(os.listdir(os.path.join(base, "files-256"))) == 256)
    check("the empty file list gives an empty folder", os.listdir(os.path.join(base, "2024-05-01T10-00-00-000Z-call-7")) == [])
    # A save that fails while writing removes what it wrote (here the first file and the folder).
    check("nothing written for refused bodies, nothing left of a failed one",
          sorted(os.listdir(base)) == sorted(["h65536", "sum-26mib", "files-256", "array-form", "with-note", "y" * 200,
                                             "2024-05-01T10-00-00-000Z-call-7"]), sorted(os.listdir(base)))
    modes = {p: stat.S_IMODE(os.stat(p).st_mode) for p in
             [os.path.join(data_home, "com.velmara.desktop"), base, os.path.join(base, "sum-26mib"),
              os.path.join(base, "sum-26mib", "f0")]}
    check("folders 0700, files 0600", list(modes.values()) == [0o700, 0o700, 0o700, 0o600], modes)

    # Saving the same folder again fails with the system's text and leaves the first untouched.
    first = body(files_header("again", [4, 2]), b"abcdxy")
    second = body(files_header("again", [4, 2]), b"ZZZZZZ")
    code, replies = run_harness(args.harness, [(1, b64(first)), ], env)
    code, replies_again = run_harness(args.harness, [(2, b64(second))], env)
    check("a second save of one folder fails", replies_again.get(2, {}).get("error") == "File exists", replies_again)
    check("and the first stays as it was", cmp(os.path.join(base, "again", "f0"), b"abcd", work)
          and cmp(os.path.join(base, "again", "f1"), b"xy", work))

    # Where the data folder comes from: a relative XDG_DATA_HOME is ignored; no HOME either is
    # "unknown path".
    home = os.path.join(work, "home2")
    env_relative = dict(os.environ, XDG_DATA_HOME="relative/data", HOME=home)
    _, replies = run_harness(args.harness, [(1, b64(body(files_header("from-home", []))))], env_relative)
    check("a relative XDG_DATA_HOME falls back to HOME",
          replies.get(1, {}).get("ok") == os.path.join(home, ".local/share/com.velmara.desktop/call-diagnostics/from-home"),
          replies)
    env_none = {k: v for k, v in os.environ.items() if k not in ("HOME", "XDG_DATA_HOME")}
    _, replies = run_harness(args.harness, [(1, b64(body(files_header("nowhere", []))))], env_none)
    check("no HOME and no XDG_DATA_HOME give unknown path", replies.get(1, {}).get("error") == "unknown path", replies)

    shutil.rmtree(work, ignore_errors=True)
    if FAILED:
        print("%d checks failed: %s" % (len(FAILED), "; ".join(FAILED)))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
