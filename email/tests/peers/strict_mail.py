#!/usr/bin/python3
"""Reads messages with Python's email package under email.policy.strict (a defect raises) and
prints one JSON object per file, in the order of the arguments (directories: their *.eml files,
sorted by name).

Each object: "file", "error" (the exception text when the strict parse failed, else ""),
"headers" (name -> list of decoded values), "raw_ascii" (the header block is 7-bit),
"longest" (the longest line in octets, without CR LF), "defects" (of every part, from a second,
lenient parse), "to" / "from" as lists of [display name, address], "parts" (per leaf part:
type, params, filename, charset, text for text parts, and the parent's params).
"""
import email
import email.policy
import glob
import json
import os
import sys


def files_of(args):
    for a in args:
        if os.path.isdir(a):
            for f in sorted(glob.glob(os.path.join(a, "*.eml"))):
                yield f
        else:
            yield a


def describe(path):
    raw = open(path, "rb").read()
    out = {"file": os.path.basename(path), "error": ""}
    head = raw.split(b"\r\n\r\n", 1)[0] if b"\r\n\r\n" in raw else raw.split(b"\n\n", 1)[0]
    out["raw_ascii"] = all(b < 128 for b in head)
    out["longest"] = max((len(l) for l in raw.replace(b"\r\n", b"\n").split(b"\n")), default=0)
    try:
        msg = email.message_from_bytes(raw, policy=email.policy.strict)
        for p in msg.walk():
            for k, v in p.items():
                str(v)  # forces the header to be parsed strictly
    except Exception as e:
        out["error"] = "%s: %s" % (type(e).__name__, e)
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    out["headers"] = {}
    for k, v in msg.items():
        out["headers"].setdefault(k.lower(), []).append(str(v))
    defects = []
    for p in msg.walk():
        defects += [type(d).__name__ for d in p.defects]
        for k, v in p.items():
            defects += [type(d).__name__ for d in getattr(v, "defects", ())]
    out["defects"] = defects
    for h in ("to", "from"):
        out[h] = [[a.display_name, a.addr_spec] for a in getattr(msg[h], "addresses", ())] if msg[h] else []
    parts = []
    for p in msg.walk():
        entry = {"type": p.get_content_type(), "params": dict(p["content-type"].params) if p["content-type"] else {},
                 "filename": p.get_filename(), "charset": p.get_content_charset()}
        if p.get_content_maintype() == "text":
            entry["text"] = p.get_content().replace("\r\n", "\n")
        parts.append(entry)
    out["parts"] = parts
    return out


print(json.dumps([describe(f) for f in files_of(sys.argv[1:])]))
