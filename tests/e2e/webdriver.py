"""What the whole-program tests share: a WebDriver client for WebKitGTK's driver, the page
bridge's scripts and the check that records a verdict."""

import argparse
import base64
import faulthandler
import os
import json
import socket
import subprocess
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, base):
        self.base = base
        self.session = None

    def request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as response:
                return json.load(response)["value"]
        except urllib.error.HTTPError as error:
            raise RuntimeError(f"{method} {path}: {error.read().decode()}") from None

    def start(self, program):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": program, "args": ["--automation"]}}}}
        self.session = self.request("POST", "/session", caps)["sessionId"]

    def run(self, script, *args):
        """Runs an async script; the script calls done(value)."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + script
        return self.request("POST", f"/session/{self.session}/execute/async",
                            {"script": wrapped, "args": list(args)})

    def element(self, css):
        found = self.request("POST", f"/session/{self.session}/element",
                             {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css):
        self.request("POST", f"/session/{self.session}/element/{self.element(css)}/click", {})

    def type(self, css, text):
        """Types into the element as keys; WebDriver's key codes (CONTROL, ENTER) work."""
        self.request("POST", f"/session/{self.session}/element/{self.element(css)}/value",
                     {"text": text})

    def screenshot(self, path):
        png = base64.b64decode(self.request("GET", f"/session/{self.session}/screenshot"))
        with open(path, "wb") as out:
            out.write(png)

    def stop(self):
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}")
            except Exception:
                pass


# Calls a command and reports {ok} or {err} instead of rejecting.
CALL = """
const [command, args] = arguments;
window.envelarkNative.invoke(command, args).then(
  (ok) => done({ ok }), (err) => done({ err }));
"""

# Starts recording the named events in window.e2eSeen.
LISTEN = """
const [names] = arguments;
window.e2eSeen = window.e2eSeen || [];
Promise.all(names.map((name) => window.envelarkNative.listen(name,
  (event) => window.e2eSeen.push({ event: event.event, payload: event.payload }))))
  .then(() => done(null));
"""

# The first recorded event of that name (taken out), or "no event" after five seconds.
WAIT_EVENT = """
const [name] = arguments;
const wait = (tries) => {
  const at = window.e2eSeen.findIndex((e) => e.event === name);
  if (at >= 0) return done(window.e2eSeen.splice(at, 1)[0]);
  if (!tries) return done("no event");
  setTimeout(() => wait(tries - 1), 50);
};
wait(100);
"""

failures = []
passes = []


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}: got {got!r}, expected {expected!r}")
        print(f"FAIL {what}: got {got!r}, expected {expected!r}")
    else:
        passes.append(what)
        print(f"ok   {what}")


def start_driver(driver_path, env, log):
    """Starts the WebDriver server on a free port; its process and a client once it answers."""
    port = free_port()
    process = subprocess.Popen([driver_path, f"--port={port}"], env=env, stdout=log,
                               stderr=subprocess.STDOUT)
    driver = Driver(f"http://127.0.0.1:{port}")
    for _ in range(100):
        try:
            driver.request("GET", "/status")
            break
        except Exception:
            time.sleep(0.05)
    return process, driver


def stop_driver(process, driver):
    driver.stop()
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()


def test_options(*extra):
    """The options every whole-program test takes (--program, --driver, --output) and `extra`
    ones, all required; the output folder is made."""
    parser = argparse.ArgumentParser()
    for name in ("program", "driver", "output", *extra):
        parser.add_argument(f"--{name}", required=True)
    options = parser.parse_args()
    os.makedirs(options.output, exist_ok=True)
    faulthandler.enable()
    return options
