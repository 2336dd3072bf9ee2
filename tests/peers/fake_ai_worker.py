#!/usr/bin/python3
"""A stand-in for the program's worker role, for tests of the application's side of the pipes.

Started as `fake_ai_worker.py --ai-worker RUNTIME_FOLDER DEVICE`; it behaves as the file "mode"
next to the runtime folder says (read at start):

  echo       "ready", then answers every request: "generate" with the pieces of the file
             "pieces" next to the runtime folder (one JSON array of texts) and "done" with their
             text; "embed" with the vectors of the file "vectors" (a JSON array of arrays), or
             one [1, 0, ...] of width 4 per text; "load" with "loaded"
  die        "ready", then exits at the first request
  silent     "ready", then never answers
  never      never says "ready"
  fail-start "failed" with id 0 and the reason "no runtime here"
Every request line is appended to the file "requests".
"""

import json
import os
import sys
import time

folder = os.path.dirname(os.path.abspath(sys.argv[2]))
mode = open(os.path.join(folder, "mode")).read().strip()


def say(reply):
    sys.stdout.write(json.dumps(reply, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def read_json(name, default):
    path = os.path.join(folder, name)
    return json.load(open(path)) if os.path.exists(path) else default


if mode == "never":
    time.sleep(60)
    sys.exit(0)
if mode == "fail-start":
    say({"event": "failed", "id": 0, "reason": "no runtime here"})
    sys.exit(1)
say({"event": "ready", "gpu": sys.argv[3] if sys.argv[3] != "cpu" else None, "gpus": ["Card A"]})
for line in sys.stdin:
    with open(os.path.join(folder, "requests"), "a") as log:
        log.write(line)
    if mode == "die":
        sys.exit(3)
    if mode == "silent":
        time.sleep(60)
        continue
    request = json.loads(line)
    if request["op"] == "generate":
        pieces = read_json("pieces", ["Hello ", "there"])
        for piece in pieces:
            say({"event": "piece", "id": request["id"], "text": piece})
        say({"event": "done", "id": request["id"], "text": "".join(pieces), "tokens": 3,
             "cancelled": False})
    elif request["op"] == "embed":
        vectors = read_json("vectors", None)
        if vectors is None:
            vectors = [[1.0, 0.0, 0.0, 0.0] for _ in request["texts"]]
        say({"event": "vectors", "id": request["id"], "vectors": vectors})
    elif request["op"] == "load":
        say({"event": "loaded", "id": request["id"]})
