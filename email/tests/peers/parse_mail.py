#!/usr/bin/python3
"""Parses what smtp_peer.py stored with Python's email package and prints one JSON object per
message: envelope, decoded headers and the text body."""
import email
import email.policy
import json
import os
import sys

outdir = sys.argv[1]
result = []
log = os.path.join(outdir, "log.jsonl")
if os.path.exists(log):
    for line in open(log):
        entry = json.loads(line)
        if "file" not in entry:
            continue
        raw = open(os.path.join(outdir, entry["file"]), "rb").read()
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        part = msg.get_body(preferencelist=("plain", "html")) if msg.is_multipart() else msg
        result.append({
            "rcpts": entry["rcpts"], "mailfrom": entry["from"], "peer": entry.get("peer", ""),
            "subject": str(msg["Subject"]), "to": str(msg["To"]), "from": str(msg["From"]),
            "dates": len(msg.get_all("Date") or []), "messageid": str(msg["Message-ID"]),
            "contenttype": msg.get_content_type(), "body": (part.get_content() if part else "").replace("\r\n", "\n"),
            "defects": len(msg.defects),
            "attachments": [{"name": a.get_filename(), "type": a.get_content_type(),
                             "data": a.get_content().hex() if isinstance(a.get_content(), bytes)
                             else a.get_content().encode().hex()}
                            for a in (msg.iter_attachments() if msg.is_multipart() else [])],
        })
print(json.dumps(result))
