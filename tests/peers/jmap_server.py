"""A scripted JMAP server over TLS, for what a real server can't be made to do on cue: push
events, silent and closing streams, error replies and malformed answers.

Usage: jmap_server.py DIR CERT KEY

It listens on 127.0.0.1 on a free port and prints "PORT <n>" once ready. DIR/script.json, read
again for every request, scripts it:

  {"session": {...}}          the session object served at /jmap/session ("/.well-known/jmap"
                              answers 301 to it); "{port}" in its texts becomes the port.
  {"session_status": N}       answer the session with status N instead.
  {"well_known_location": U}  where "/.well-known/jmap" redirects to ("/jmap/session" unless given).
  {"api": {"Method/name": [reply, ...]}}
                              the replies to that method's calls, in turn (the last one repeats).
                              A reply is {"args": {...}} (the method's own name), {"error": {...}}
                              (a method-level error), {"name": "Other", "args": {...}}, or
                              {"stall": SECONDS, ...} to wait that long before answering, or
                              {"http": {"status": N, "content_type": T, "body": TEXT}} for the
                              whole HTTP answer, or {"endless": true} for a JSON answer that
                              goes on until the client stops reading it. A method with no script
                              gets {"args": {}}.
  {"api": {"Method/name#ID": [...]}}
                              the same for the calls of that method with call id ID only, before
                              the method's own replies; its turns are counted apart.
  {"masked": [address, ...]} the service's masked addresses, kept by the server from the first
                              masked-address call on: MaskedEmail/get answers all of them,
                              MaskedEmail/set creates ("new1", "new2"... in the state asked for)
                              and changes states; a method scripted under "api" wins.
  {"upload": {"status": N, "body": TEXT}}
                              the answer to uploads; by default 201 with a new "blobId".
                              With "drop": true the connection closes without an answer; with
                              "cut": true the answer announces more body than it sends, then
                              the connection closes.
  {"blobs": {"ID": {"status": N, "base64": TEXT}}}
                              downloads: blob ID's bytes (status 200 unless given); a blob not
                              listed answers 404; {"endless": true} bytes until the client stops
                              reading them.
  {"events": {"status": N, "items": [...], "then": "close" | "silent" | "pings"}}
                              the event source: status (200 unless given; 204 and 401 answer
                              with no stream), then each item {"after": SECONDS, "event": NAME,
                              "data": TEXT} or {"after": SECONDS, "raw": TEXT}, then the stream
                              closes, stays open without a byte, or sends a ping every second.

Every request is logged to DIR/log as one JSON object per line: method, path, whether it carried
the bearer token "Bearer good" ("auth": true/false), its Content-Type and the body. Each endless
answer, once the client stopped reading, adds to DIR/sent a line with the bytes of body it took
(those still in the sockets' buffers included).
"""

import base64
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.route()

    do_POST = do_GET

    def answer(self, status, body=b"", content_type="application/json", headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if body or status not in (204, 301):
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def route(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        script = self.server.script()
        self.server.note({"method": self.command, "path": self.path,
                          "auth": self.headers.get("Authorization") == "Bearer good",
                          "accept": self.headers.get("Accept", ""),
                          "last_event_id": self.headers.get("Last-Event-ID"),
                          "content_type": self.headers.get("Content-Type"),
                          "body": body.decode("utf-8", "replace")})
        path = self.path.split("?", 1)[0]
        if self.headers.get("Authorization") != "Bearer good":
            self.answer(401, "{}")
        elif path == "/.well-known/jmap":
            location = script.get("well_known_location", "/jmap/session")
            self.answer(301, b"", headers=[("Location", location)])
        elif path == "/jmap/session":
            status = script.get("session_status", 200)
            session = json.dumps(script.get("session", {})).replace(
                "{port}", str(self.server.server_address[1]))
            self.answer(status, session)
        elif path == "/jmap/api":
            self.api(script, body)
        elif path.startswith("/jmap/upload/"):
            upload = script.get("upload")
            if upload and upload.get("drop"):
                self.close_connection = True
            elif upload and upload.get("cut"):
                body = upload.get("body", "").encode()
                self.send_response(upload.get("status", 201))
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body) + 100))
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()
                self.close_connection = True
            elif upload:
                self.answer(upload.get("status", 201), upload.get("body", ""))
            else:
                blob = "G%d" % self.server.turn("upload")
                self.answer(201, json.dumps({"blobId": blob, "size": len(body),
                                             "type": self.headers.get("Content-Type")}))
        elif path.startswith("/jmap/download/"):
            parts = path.split("/")
            blob = script.get("blobs", {}).get(parts[4] if len(parts) > 4 else "")
            if blob is None:
                self.answer(404, "no such blob", "text/plain")
            elif blob.get("endless"):
                self.endless("application/octet-stream")
            else:
                self.answer(blob.get("status", 200), base64.b64decode(blob.get("base64", "")),
                            "application/octet-stream")
        elif path == "/jmap/events":
            self.events(script.get("events", {}))
        else:
            self.answer(404, "no such route", "text/plain")

    def api(self, script, body):
        request = json.loads(body)
        responses = []
        for name, arguments, call_id in request["methodCalls"]:
            scripted = script.get("api", {})
            turn_name = name + "#" + str(call_id)
            if turn_name not in scripted:
                turn_name = name
            replies = scripted.get(turn_name)
            if replies is None and name.startswith("MaskedEmail/") and "masked" in script:
                args = self.server.masked(name, arguments, script["masked"])
                responses.append([name, args, call_id])
                continue
            replies = replies or [{"args": {}}]
            turn = self.server.turn(turn_name)
            reply = replies[min(turn, len(replies) - 1)]
            if "stall" in reply:
                time.sleep(reply["stall"])
            if reply.get("endless"):
                self.endless("application/json",
                             b'{"methodResponses":[["%s",{"padding":"' % name.encode())
                return
            if "http" in reply:
                http_reply = reply["http"]
                self.answer(http_reply.get("status", 200), http_reply.get("body", ""),
                            http_reply.get("content_type", "text/plain"))
                return
            if "error" in reply:
                responses.append(["error", reply["error"], call_id])
            else:
                responses.append([reply.get("name", name), reply.get("args", {}), call_id])
        self.answer(200, json.dumps({"methodResponses": responses, "sessionState": "s1"}))

    def endless(self, content_type, start=b""):
        """200 with a body, ended by no length, that goes on until the client stops reading."""
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        sent = 0
        piece = b"x" * 65536
        try:
            self.wfile.write(start)
            sent += len(start)
            while True:
                self.wfile.write(piece)
                sent += len(piece)
        except OSError:
            pass
        self.server.note_sent(sent)

    def events(self, script):
        status = script.get("status", 200)
        if status != 200:
            self.answer(status, b"")
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        try:
            for item in script.get("items", []):
                time.sleep(item.get("after", 0))
                if "raw" in item:
                    self.wfile.write(item["raw"].encode())
                else:
                    text = "event: %s\n" % item["event"]
                    for line in item.get("data", "").split("\n"):
                        text += "data: %s\n" % line
                    self.wfile.write((text + "\n").encode())
                self.wfile.flush()
            then = script.get("then", "close")
            if then == "silent":
                time.sleep(3600)
            elif then == "pings":
                while True:
                    time.sleep(1)
                    self.wfile.write(b'event: ping\ndata: {"@type":"Ping","interval":1}\n\n')
                    self.wfile.flush()
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, folder, tls):
        super().__init__(("127.0.0.1", 0), Handler)
        self.folder = folder
        self.tls = tls
        self.lock = threading.Lock()
        self.turns = {}
        self.addresses = None
        self.made = 0
        self.log = open(os.path.join(folder, "log"), "a", encoding="utf-8")

    def script(self):
        path = os.path.join(self.folder, "script.json")
        if not os.path.exists(path):
            return {}
        with open(path, encoding="utf-8") as script:
            return json.load(script)

    def masked(self, name, arguments, initial):
        with self.lock:
            if self.addresses is None:
                self.addresses = [dict(address) for address in initial]
            if name == "MaskedEmail/get":
                return {"accountId": arguments.get("accountId"), "state": "1",
                        "list": [dict(address) for address in self.addresses], "notFound": []}
            created, updated, not_updated = {}, {}, {}
            for key, wanted in (arguments.get("create") or {}).items():
                self.made += 1
                address = {"id": "new%d" % self.made, "email": "new%d@masked.example" % self.made,
                           "state": wanted.get("state", "pending"),
                           "description": wanted.get("description", ""), "forDomain": "",
                           "createdAt": "2025-01-0%dT00:00:00Z" % self.made,
                           "lastMessageAt": None}
                self.addresses.append(address)
                created[key] = {"id": address["id"], "email": address["email"]}
            for address_id, patch in (arguments.get("update") or {}).items():
                found = [a for a in self.addresses if a["id"] == address_id]
                if found:
                    found[0].update(patch)
                    updated[address_id] = None
                else:
                    not_updated[address_id] = {"type": "notFound"}
            return {"accountId": arguments.get("accountId"), "created": created,
                    "updated": updated, "notUpdated": not_updated}

    def turn(self, name):
        with self.lock:
            turn = self.turns.get(name, 0)
            self.turns[name] = turn + 1
            return turn

    def note_sent(self, sent):
        with self.lock:
            with open(os.path.join(self.folder, "sent"), "a", encoding="utf-8") as out:
                out.write("%d\n" % sent)

    def note(self, entry):
        with self.lock:
            self.log.write(json.dumps(entry) + "\n")
            self.log.flush()

    def finish_request(self, request, client_address):
        try:
            request = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(request, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            request.close()


def main():
    folder, cert, key = sys.argv[1:4]
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    server = Server(folder, tls)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
