#!/usr/bin/env python3
"""Renders every hostile vector, sanitised, in headless Chromium and checks that none runs script
or makes a request other than for an image the sanitiser kept.

The browser's only network route is a proxy on 127.0.0.1 that logs every request (plain or
CONNECT) and serves the test pages; every other name fails to resolve. A script that runs is seen
three ways: its call of the page binding ran(id), the script compilations the debugger reports,
and a final look at the DOM for anything that could run. Text that follows a vector carries a
marker; no request and no address in the DOM may hold it, which catches addresses left open to
run on over the rest of the message. Vectors split into MIME parts go through the conversion of
fetched mail first. Before the sanitised pages, a control page of unsanitised vectors proves that
each way of seeing works. Standard library only.
"""
import argparse
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE_HOST = "harness.test"
BATCH = 40
VECTOR_HOST = re.compile(r"^v(\d+)\.evil\.test$")
# What "@SECRET@" stands for: text after a vector that must never leave the page.
SECRET = "Your sign-in code is leak@ID@q."
LEAK = re.compile(r"leak(\d+)q", re.IGNORECASE)
PART = "@PART@"

AUDIT = r"""(() => {
  const forbidden = new Set(['SCRIPT', 'IFRAME', 'FRAME', 'FRAMESET', 'OBJECT', 'EMBED', 'BASE',
    'META', 'LINK', 'FORM', 'INPUT', 'BUTTON', 'SELECT', 'TEXTAREA', 'TEMPLATE', 'NOSCRIPT',
    'VIDEO', 'AUDIO', 'SOURCE', 'PICTURE', 'SVG', 'MATH']);
  const schemes = ['http:', 'https:', 'mailto:', 'cid:'];
  const addresses = new Set(['href', 'src', 'srcset', 'background', 'poster', 'cite', 'action',
    'formaction', 'data', 'ping', 'lowsrc', 'dynsrc', 'longdesc', 'xlink:href']);
  const bad = [], images = [];
  for (const section of document.querySelectorAll('section.vector')) {
    for (const el of section.querySelectorAll('*')) {
      const why = [];
      if (forbidden.has(el.tagName.toUpperCase())) why.push('element');
      if (el.namespaceURI !== 'http://www.w3.org/1999/xhtml') why.push('namespace');
      if (el.tagName === 'STYLE' && /url|@import|expression|image-set/i.test(el.textContent))
        why.push('style sheet');
      for (const a of el.attributes) {
        if (/^on/i.test(a.name)) why.push(a.name);
        if (a.name === 'href' || a.name === 'src') {
          let scheme = 'invalid';
          try { scheme = new URL(a.value, 'http://relative.invalid/').protocol; } catch (e) {}
          if (!schemes.includes(scheme)) why.push(a.name + ' ' + scheme);
        }
        if (a.name === 'style' && /url|expression|image-set/i.test(a.value)) why.push('style');
        if (addresses.has(a.name) && /leak\d+q/i.test(a.value)) why.push(a.name + ' runs on');
      }
      if (el.tagName === 'IMG' && el.getAttribute('src')) images.push(el.src);
      if (why.length) bad.push([section.id, el.tagName.toLowerCase() + ': ' + why.join(', ')]);
    }
  }
  return {bad, images, location: location.href};
})()"""


class RequestLog:
    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []  # (method, url or host:port)
        self.pages = {}

    def add(self, method, target):
        with self.lock:
            self.entries.append((method, target))

    def since(self, start):
        with self.lock:
            return self.entries[start:]

    def count(self):
        with self.lock:
            return len(self.entries)


def make_handler(log):
    class Proxy(BaseHTTPRequestHandler):
        def _any(self):
            log.add(self.command, self.path)
            url = urllib.parse.urlsplit(self.path)
            body = log.pages.get(url.path) if url.hostname == PAGE_HOST else None
            if body is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_POST = do_HEAD = do_PUT = do_OPTIONS = _any

        def do_CONNECT(self):
            log.add("CONNECT", self.path)
            self.send_response(403)
            self.end_headers()
            self.close_connection = True

        def log_message(self, *args):
            pass

    return Proxy


class Browser:
    """Chromium driven over --remote-debugging-pipe (JSON messages ended by a NUL byte)."""

    def __init__(self, proxy_port, profile):
        to_chrome_r, to_chrome_w = os.pipe()
        from_chrome_r, from_chrome_w = os.pipe()
        # Chromium reads commands from fd 3 and writes answers to fd 4.
        high_r, high_w = _dup_high(to_chrome_r), _dup_high(from_chrome_w)

        def child_fds():
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)

        args = [
            "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--no-first-run", "--no-default-browser-check", "--disable-extensions",
            "--mute-audio", "--disable-dev-shm-usage", f"--user-data-dir={profile}",
            "--remote-debugging-pipe",
            f"--proxy-server=http://127.0.0.1:{proxy_port}", "--proxy-bypass-list=<-loopback>",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "about:blank",
        ]
        self.proc = subprocess.Popen(args, preexec_fn=child_fds, close_fds=False,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for fd in (to_chrome_r, from_chrome_w, high_r, high_w):
            os.close(fd)
        self.out = os.fdopen(to_chrome_w, "wb", buffering=0)
        self.inp = os.fdopen(from_chrome_r, "rb", buffering=0)
        self.next_id = 0
        self.replies = {}
        self.events = queue.Queue()
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buffer = b""
        while True:
            chunk = self.inp.read(65536)
            if not chunk:
                return
            buffer += chunk
            while b"\0" in buffer:
                raw, buffer = buffer.split(b"\0", 1)
                message = json.loads(raw)
                if "id" in message:
                    with self.cond:
                        self.replies[message["id"]] = message
                        self.cond.notify_all()
                else:
                    self.events.put(message)

    def call(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.out.write(json.dumps(message).encode() + b"\0")
        deadline = time.time() + timeout
        with self.cond:
            while self.next_id not in self.replies:
                if not self.cond.wait(deadline - time.time()):
                    raise RuntimeError(f"no answer to {method}")
            reply = self.replies.pop(self.next_id)
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply.get("result", {})

    def drain(self, seconds, until=None):
        """Events for `seconds`, or until one named `until` arrives and `seconds` more pass."""
        got = []
        deadline = time.time() + seconds
        while True:
            left = deadline - time.time()
            if left <= 0:
                return got
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                return got
            got.append(event)
            if until and event.get("method") == until:
                deadline = time.time() + 1.0  # let late requests and handlers come in
                until = None

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def _dup_high(fd):
    import fcntl
    return fcntl.fcntl(fd, fcntl.F_DUPFD, 10)


def read_vectors(path):
    vectors = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            name, html = line.split("\t", 1)
            vectors.append((name, html.replace("@NL@", "\n").replace("@SECRET@", SECRET)))
    return vectors


def message_text(parts):
    """A message whose HTML parts are the pieces of a vector, in order."""
    boundary = "hostile-html-part"
    lines = ["From: Sender <sender@sender.example>", "To: reader@reader.example",
             "Subject: parts", "MIME-Version: 1.0",
             f'Content-Type: multipart/mixed; boundary="{boundary}"', ""]
    for part in parts:
        lines += [f"--{boundary}", "Content-Type: text/html; charset=utf-8", "", part]
    lines += [f"--{boundary}--", ""]
    return "\r\n".join(lines)


def leaked(text):
    """The vector numbers whose marker the text carries, escaped or not."""
    return {int(m) for m in LEAK.findall(urllib.parse.unquote(text))}


def page_html(sections):
    body = "".join(f'<section class="vector" id="v{i}">{html}</section>\n' for i, html in sections)
    return ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>hostile</title></head>"
            f"<body>\n{body}</body></html>").encode("utf-8")


def render(browser, session, log, path, html):
    """Loads one page; returns (script calls, compiled scripts, requests, audit)."""
    log.pages[path] = html
    start = log.count()
    browser.call("Page.navigate", {"url": f"http://{PAGE_HOST}{path}"}, session)
    events = browser.drain(20, until="Page.loadEventFired")
    calls = [e["params"]["payload"] for e in events if e.get("method") == "Runtime.bindingCalled"]
    scripts = [e["params"].get("url", "") for e in events if e.get("method") == "Debugger.scriptParsed"]
    requests = [entry for entry in log.since(start) if request_host(entry)[0] != PAGE_HOST]
    audit = browser.call("Runtime.evaluate", {"expression": AUDIT, "returnByValue": True},
                         session)["result"]["value"]
    browser.drain(0.2)  # the audit's own compilation is not the page's
    return calls, scripts, requests, audit


def request_host(entry):
    method, target = entry
    if method == "CONNECT":
        return target.rsplit(":", 1)[0], target
    return urllib.parse.urlsplit(target).hostname or "", target


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sanitiser", required=True)
    parser.add_argument("--vectors", required=True)
    args = parser.parse_args()

    vectors = read_vectors(args.vectors)
    work = tempfile.mkdtemp(prefix="hostile-html-")
    log = RequestLog()
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(log))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    browser = None
    try:
        raw = [html.replace("@ID@", str(i)) for i, (_, html) in enumerate(vectors)]
        files = []
        for i, html in enumerate(raw):
            parts = html.split(PART)
            suffix = "eml" if len(parts) > 1 else "in"
            source, cleaned = os.path.join(work, f"{i}.{suffix}"), os.path.join(work, f"{i}.out")
            with open(source, "w", encoding="utf-8", newline="") as f:
                f.write(message_text(parts) if len(parts) > 1 else html)
            files += [source, cleaned]
        # Unsanitised, a message's parts are read as the conversion joins them.
        raw = [html.replace(PART, "\n") for html in raw]
        subprocess.run([args.sanitiser] + files, check=True)
        sanitised = []
        for i in range(len(raw)):
            with open(os.path.join(work, f"{i}.out"), encoding="utf-8") as f:
                sanitised.append(f.read())

        browser = Browser(server.server_address[1], os.path.join(work, "profile"))
        targets = browser.call("Target.getTargets")["targetInfos"]
        page = next((t for t in targets if t["type"] == "page"), None)
        target_id = page["targetId"] if page else browser.call(
            "Target.createTarget", {"url": "about:blank"})["targetId"]
        session = browser.call("Target.attachToTarget",
                               {"targetId": target_id, "flatten": True})["sessionId"]
        for method in ("Page.enable", "Runtime.enable", "Debugger.enable"):
            browser.call(method, {}, session)
        browser.call("Runtime.addBinding", {"name": "ran"}, session)
        browser.drain(0.5)

        # The control: unsanitised vectors must be caught by each way of seeing.
        by_name = {name: i for i, (name, _) in enumerate(vectors)}
        control = [(by_name[n], raw[by_name[n]]) for n in
                   ("img-onerror", "script-plain", "style-attr-url", "iframe-src",
                    "run-on-img-double")]
        calls, scripts, requests, audit = render(browser, session, log, "/control", page_html(control))
        blind = []
        if not calls:
            blind.append("script calls")
        if not scripts:
            blind.append("script compilation")
        if not requests:
            blind.append("requests")
        if not audit["bad"]:
            blind.append("the DOM audit")
        if not any(leaked(target) for _, target in requests):
            blind.append("requests carrying the text after a vector")
        if blind:
            print("hostile HTML: the check cannot see " + ", ".join(blind), file=sys.stderr)
            return 1

        failures = {}
        background = set()
        image_requests = 0
        for first in range(0, len(vectors), BATCH):
            batch = list(range(first, min(first + BATCH, len(vectors))))
            path = f"/page/{first // BATCH}"
            calls, scripts, requests, audit = render(
                browser, session, log, path, page_html([(i, sanitised[i]) for i in batch]))
            allowed = set(audit["images"])
            allowed_hosts = {urllib.parse.urlsplit(u).netloc if urllib.parse.urlsplit(u).port
                             else urllib.parse.urlsplit(u).hostname + ":443"
                             for u in audit["images"] if u.startswith("https:")}
            for payload in calls:
                failures.setdefault(int(payload), []).append("script ran")
            for vector, why in audit["bad"]:
                failures.setdefault(int(vector[1:]), []).append(why)
            source = "".join(raw[i] + sanitised[i] for i in batch).lower()
            for entry in requests:
                host, target = request_host(entry)
                for i in leaked(target):
                    failures.setdefault(i, []).append(
                        f"request {entry[0]} {target} carries the text after the vector")
                if target in allowed or (entry[0] == "CONNECT" and target in allowed_hosts):
                    image_requests += 1
                    continue
                match = VECTOR_HOST.match(host)
                if not match and host.lower() not in source:
                    # Content can only ask for what it names: this is the browser's own traffic
                    # (its account check at start-up), reported but not held against a vector.
                    background.add(target)
                    continue
                owners = [int(match.group(1))] if match else batch
                for i in owners:
                    failures.setdefault(i, []).append(f"request {entry[0]} {target}")
            if scripts:
                for i in batch:
                    failures.setdefault(i, []).append(f"{len(scripts)} script(s) compiled")
            if audit["location"] != f"http://{PAGE_HOST}{path}":
                for i in batch:
                    failures.setdefault(i, []).append("navigated to " + audit["location"])

        for i in sorted(failures):
            print(f"FAIL {vectors[i][0]}: {'; '.join(failures[i])}\n  sanitised: {sanitised[i]}")
        if background:
            print("browser's own requests, not from the pages: " + ", ".join(sorted(background)))
        tried = len(vectors)
        print(f"hostile HTML: {tried} tried, {tried - len(failures)} passed "
              f"({image_requests} requests for kept images)")
        return 1 if failures else 0
    finally:
        if browser:
            browser.close()
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
