"""Starts the real envelark under WebDriver with a fresh data directory and checks, through the
page bridge, that the page is shown, commands round-trip, events arrive, the page's rights hold,
raw-body calls work and a second start hands its arguments over. Leaves a screenshot behind."""

import argparse
import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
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

failures = []
passes = []


def check(what, got, expected):
    (passes if got == expected else failures).append(what)
    if got != expected:
        failures.append(f"{what}: got {got!r}, expected {expected!r}")
        print(f"FAIL {what}: got {got!r}, expected {expected!r}")
    else:
        print(f"ok   {what}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--output", required=True)
    options = parser.parse_args()
    os.makedirs(options.output, exist_ok=True)

    work = tempfile.mkdtemp(prefix="envelark-e2e-")
    env = dict(os.environ)
    for name, sub in [("ENVELARK_DATA_DIR", "data"), ("XDG_RUNTIME_DIR", "runtime"),
                      ("HOME", "home"), ("XDG_DATA_HOME", "xdg-data"),
                      ("XDG_CACHE_HOME", "xdg-cache"), ("XDG_CONFIG_HOME", "xdg-config")]:
        env[name] = os.path.join(work, sub)
        os.makedirs(env[name], mode=0o700, exist_ok=True)
    log_path = os.path.join(options.output, "envelark.log")
    log = open(log_path, "w")
    port = free_port()
    driver_process = subprocess.Popen([options.driver, f"--port={port}"], env=env,
                                      stdout=log, stderr=subprocess.STDOUT)
    driver = Driver(f"http://127.0.0.1:{port}")
    try:
        for _ in range(100):
            try:
                driver.request("GET", "/status")
                break
            except Exception:
                time.sleep(0.05)
        driver.start(options.program)

        shown = driver.run("""
          const wait = () => window.envelarkNative && document.getElementById("app")
            ? done({ title: document.title, bridge: typeof window.envelarkNative.invoke })
            : setTimeout(wait, 50);
          wait();""")
        check("the embedded page is shown with the bridge", shown,
              {"title": "Envelark", "bridge": "function"})

        check("set_setting answers null",
              driver.run(CALL, "set_setting", {"key": "block_images", "value": "on"}), {"ok": None})
        check("get_setting reads it back",
              driver.run(CALL, "get_setting", {"key": "block_images"}), {"ok": "on"})
        check("an argument error comes back as its text",
              driver.run(CALL, "get_setting", {"value": 1}),
              {"err": "invalid args `key` for command `get_setting`: missing field `key`"})
        check("unknown commands are refused",
              driver.run(CALL, "Get_setting", {}), {"err": "command Get_setting not found"})
        check("shell operations outside the page's rights are refused",
              driver.run(CALL, "plugin:window|set_size", {}),
              {"err": "Command plugin:window|set_size not allowed by ACL"})
        check("the app's version",
              driver.run("window.envelarkNative.appVersion().then(done, (e) => done({ e }))"),
              "0.2.1")
        check("a raw-body call reaches its command",
              driver.run("""
                window.envelarkNative.invokeRaw("stage_attachment", new Uint8Array([1, 2]).buffer,
                  { "x-file-name": "a%20b.txt", "x-file-type": "text/plain" })
                  .then((ok) => done({ ok }), (err) => done({ err }));"""),
              {"err": "That isn't available in this version of Envelark yet."})
        driver.run("""
          window.e2eEvents = [];
          window.envelarkNative.listen("window-resized",
            (event) => window.e2eEvents.push({ event: event.event, payload: event.payload }))
            .then(() => done(null));""")
        driver.request("POST", f"/session/{driver.session}/window/rect",
                       {"width": 1300, "height": 850})
        check("an event reaches the page",
              driver.run("""
                const wait = (tries) => window.e2eEvents.length || !tries
                  ? done(window.e2eEvents[0] || "no event") : setTimeout(() => wait(tries - 1), 50);
                wait(100);"""),
              {"event": "window-resized", "payload": None})
        check("the page's own script runs inside the shell",
              driver.run("done(Boolean(document.getElementById('app').__vue_app__))"),
              True)
        time.sleep(0.5)  # let the last change paint
        driver.screenshot(os.path.join(options.output, "main-window.png"))

        second = subprocess.run([options.program, "mailto:someone@example.com"], env=env,
                                timeout=30, capture_output=True)
        check("a second start ends at once with code 0", second.returncode, 0)
        deadline = time.time() + 10
        handed = False
        while time.time() < deadline and not handed:
            log.flush()
            with open(log_path) as text:
                handed = "a second start handed over 1 arguments" in text.read()
            time.sleep(0.1)
        check("the running instance received the second start's argument", handed, True)
    finally:
        driver.stop()
        driver_process.terminate()
        try:
            driver_process.wait(10)
        except subprocess.TimeoutExpired:
            driver_process.kill()
        log.close()
    print(f"{len(passes)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
