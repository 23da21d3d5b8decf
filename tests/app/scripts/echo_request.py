#!/usr/bin/python3
"""CGI script: answers with the request's method, headers and body as JSON (the body itself only
when short; its length and SHA-256 always)."""
import hashlib
import json
import os
import sys

length = int(os.environ.get("CONTENT_LENGTH") or 0)
body = sys.stdin.buffer.read(length) if length > 0 else b""
out = {k: v for k, v in os.environ.items() if k.startswith("HTTP_")}
for k in ("REQUEST_METHOD", "CONTENT_TYPE", "CONTENT_LENGTH"):
    out[k] = os.environ.get(k, "")
out["body_len"] = len(body)
out["body_sha256"] = hashlib.sha256(body).hexdigest()
if len(body) < 4096:
    out["body"] = body.decode("latin-1")
sys.stdout.write("Content-Type: application/json\r\n\r\n")
sys.stdout.write(json.dumps(out))
