"""A scripted HTTP server for tests of the HTTP client, plain or over TLS.

Usage: http_peer.py LOG [--tls CERT KEY] [--routes FILE]

It listens on 127.0.0.1 on a free port and prints "PORT <n>" once ready. Every request is logged
to LOG as "<method> <path>" (the path with its query) before it is answered. Routes:

  /echo?status=N&header=Name:Value...  answers status N (200 unless given) with the scripted
      headers and "X-Reply: yes"; the body is the request line, the request's header lines and a
      blank line, then the request's body. A request carrying "Expect: 100-continue" first gets
      a 100 answer with the header "X-Interim: yes".
  /hops/N     N > 0: a 302 to /hops/N-1 with "X-Hop: N"; N = 0: 200 with the body "arrived".
  /to?url=U   a 302 to U.
  /stall      200 with a Content-Length of 100 and 10 bytes of it, then nothing for a minute.
  /large?bytes=N[&chunked=1][&announce=M]
              N bytes of "x" with a Content-Length of N (or M), or chunked without one; with
              announce, nothing more is sent for a minute after the N bytes.
  /gzip       "compressed text\n" repeated 100 times, gzip-encoded.
  /folded     200 with a header "X-Folded" whose value continues on a second line.

Scripted routes come first: FILE, read again for every request, is a JSON object from a path
(without its query) to {"status": N, "headers": [[name, value], ...], "body_file": PATH}, or to
{"stall": true} for a route that never answers. With "cut_after": N, the first request of a
path (every request with "cut_every_time": true) gets the full length announced but only N
bytes before the connection is closed. A 200 route answers a request with "Range: bytes=N-"
with 206 and the rest of its body from N. With "request_file": PATH, a scripted route first
writes the request it answers there: the request line, the header lines, a blank line, the body.
"""

import argparse
import gzip
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def handle_expect_100(self):
        self.send_response_only(100)
        self.send_header("X-Interim", "yes")
        self.end_headers()
        return True

    def do_GET(self):
        self.route()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_GET

    def answer(self, status, body=b"", headers=(), length=None):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def route(self):
        self.server.note(self.command + " " + self.path)
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        first = lambda name, default: query.get(name, [default])[0]
        route = self.server.scripted_route(url.path)
        if route is not None:
            if route.get("request_file"):
                with open(route["request_file"], "wb") as kept:
                    kept.write((self.requestline + "\r\n" + str(self.headers)).encode() + body)
            if route.get("stall"):
                time.sleep(60)
                return
            with open(route["body_file"], "rb") as body_file:
                content = body_file.read()
            headers = [tuple(h) for h in route.get("headers", [])]
            status = route.get("status", 200)
            cut = route.get("cut_after", 0)
            if cut and (route.get("cut_every_time") or self.server.cut_first(url.path)):
                # The whole length is announced, then the connection goes away part-way.
                self.answer(status, content[:cut], headers, length=len(content))
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            wanted = self.headers.get("Range", "")
            if status == 200 and wanted.startswith("bytes=") and wanted.endswith("-"):
                start = int(wanted[len("bytes="):-1])
                headers.append(("Content-Range", "bytes %d-%d/%d" % (
                    start, len(content) - 1, len(content))))
                self.answer(206, content[start:], headers)
                return
            self.answer(status, content, headers)
        elif url.path == "/echo":
            scripted = [tuple(h.split(":", 1)) for h in query.get("header", [])]
            text = self.requestline + "\r\n" + str(self.headers)
            self.answer(int(first("status", "200")), text.encode() + body,
                        scripted + [("X-Reply", "yes")])
        elif url.path.startswith("/hops/"):
            left = int(url.path[len("/hops/"):])
            if left == 0:
                self.answer(200, b"arrived")
            else:
                self.answer(302, b"", [("Location", "/hops/%d" % (left - 1)),
                                       ("X-Hop", str(left))])
        elif url.path == "/to":
            self.answer(302, b"", [("Location", first("url", "/"))])
        elif url.path == "/stall":
            self.answer(200, b"x" * 10, length=100)
            time.sleep(60)
        elif url.path == "/large":
            size = int(first("bytes", "0"))
            if first("chunked", ""):
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for at in range(0, size, 65536):
                    piece = min(65536, size - at)
                    self.wfile.write(b"%x\r\n" % piece + b"x" * piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            else:
                announced = first("announce", "")
                self.answer(200, b"x" * size, length=int(announced or size))
                if announced:
                    time.sleep(60)
        elif url.path == "/gzip":
            self.answer(200, gzip.compress(b"compressed text\n" * 100),
                        [("Content-Encoding", "gzip")])
        elif url.path == "/folded":
            self.answer(200, b"", [("X-Folded", "first part\r\n second part")])
        else:
            self.answer(404, b"no such route")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, log, tls, routes):
        super().__init__(("127.0.0.1", 0), Handler)
        self.log = open(log, "a", encoding="utf-8")
        self.lock = threading.Lock()
        self.tls = tls
        self.routes = routes
        self.cut = set()

    def cut_first(self, path):
        with self.lock:
            if path in self.cut:
                return False
            self.cut.add(path)
            return True

    def scripted_route(self, path):
        if not self.routes or not os.path.exists(self.routes):
            return None
        with open(self.routes, encoding="utf-8") as routes:
            return json.load(routes).get(path)

    def note(self, text):
        with self.lock:
            self.log.write(text + "\n")
            self.log.flush()

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so that a client that refuses the
        # certificate or stalls holds up no one else.
        if self.tls:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        try:
            self.RequestHandlerClass(request, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            if self.tls:
                request.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--routes")
    args = parser.parse_args()
    tls = None
    if args.tls:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls[0], args.tls[1])
    server = Server(args.log, tls, args.routes)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
