"""A small web server for the sign-in window's tests: it serves pages from a folder and redirects.

Usage: signin_pages.py DIR [--tls CERT KEY]

It listens on 127.0.0.1 on a free port and prints "PORT <n>" once ready, then one line for
every request it receives: "<METHOD> <path and query>", and for a POST a second line
"BODY <body>". A TLS handshake that fails prints "TLS-FAILED <reason>".

GET or POST of /redirect?to=URL answers 302 with URL as its Location; any other path serves
the file of that name (the query left off) from DIR as HTML, or 404.
"""

import argparse
import http.server
import os
import ssl
import sys
import urllib.parse


def note(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Pages(http.server.BaseHTTPRequestHandler):
    timeout = 20

    def setup(self):
        self.refused = False
        tls = self.server.tls
        if tls is not None:
            try:
                self.request = tls.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError) as error:
                note("TLS-FAILED %s" % (getattr(error, "reason", None) or error))
                self.refused = True
                return
        super().setup()

    def handle(self):
        if not self.refused:
            super().handle()

    def finish(self):
        if not self.refused:
            super().finish()

    def do_GET(self):
        note("GET %s" % self.path)
        self.answer()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        note("POST %s" % self.path)
        note("BODY %s" % body)
        self.answer()

    def answer(self):
        target = urllib.parse.urlsplit(self.path)
        if target.path == "/redirect":
            location = urllib.parse.parse_qs(target.query).get("to", [""])[0]
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name = os.path.normpath(target.path.lstrip("/"))
        path = os.path.join(self.server.folder, name)
        if name.startswith("..") or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as page:
            body = page.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    options = parser.parse_args()

    # A connection the browser opens ahead of need must not hold up the others.
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    server.daemon_threads = True
    server.folder = options.folder
    server.tls = None
    if options.tls:
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(*options.tls)
    note("PORT %d" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
