"""What the whole-program tests share: a WebDriver client for WebKitGTK's driver, the page
bridge's scripts and the check that records a verdict."""

import argparse
import faulthandler
import os
import json
import socket
import struct
import subprocess
import time
import urllib.error
import urllib.request
import zlib


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def xwd_rows(dump, crop):
    """The part `crop` = (x, y, width, height) of a true-colour X window dump, kept within the
    dump: its width, its height and its lines of red, green and blue bytes."""
    fields = struct.unpack(">25I", dump[:100])
    header_size, width, height, byte_order = fields[0], fields[4], fields[5], fields[7]
    line_bytes, ncolors, masks = fields[12], fields[19], fields[14:17]
    # A server of depth 24 keeps three bytes a pixel or four; a line can be longer than its pixels.
    step = fields[11] // 8
    if step not in (3, 4) or line_bytes < step * width:
        raise RuntimeError(f"an X dump of {fields[11]} bits a pixel, {line_bytes} bytes a line")
    x, y, w, h = (int(v) for v in crop)
    x, y = max(0, min(x, width - 1)), max(0, min(y, height - 1))
    w, h = max(1, min(w, width - x)), max(1, min(h, height - y))

    # Where red, green and blue sit in a pixel's bytes as they lie in the file.
    def place(mask):
        shift = (mask & -mask).bit_length() - 1
        return shift // 8 if byte_order == 0 else step - 1 - shift // 8
    red, green, blue = (place(m) for m in masks)
    pixels = header_size + 12 * ncolors
    rows = []
    for row in range(y, y + h):
        start = pixels + row * line_bytes + step * x
        line = dump[start:start + step * w]
        rgb = bytearray(3 * w)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[red::step], line[green::step], line[blue::step]
        rows.append(rgb)
    return w, h, rows


def xwd_to_png(dump, crop):
    """A true-colour X window dump as a PNG of the part `crop` names."""
    w, h, rows = xwd_rows(dump, crop)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    data = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(data, 6)) + chunk(b"IEND", b""))


def display_dump():
    return subprocess.run(["xwd", "-root", "-silent"], check=True, capture_output=True).stdout


def display_pixels(x, y, width, height):
    """The red, green and blue values of the display's pixels in that rectangle, one after
    another."""
    return b"".join(xwd_rows(display_dump(), (x, y, width, height))[2])


# The key under which WebDriver names an element.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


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

    def click(self, css, limit=5):
        """Clicks the element's middle as the pointer would. For a moment that point may be
        another element's (while a dialog is still in its opening motion, the point found for one
        of its buttons can land beside it): the click is tried again for up to `limit` seconds."""
        deadline = time.time() + limit
        while True:
            try:
                self.request("POST", f"/session/{self.session}/element/{self.element(css)}/click",
                             {})
                return
            except RuntimeError as error:
                if "element click intercepted" not in str(error) or time.time() > deadline:
                    raise
                time.sleep(0.2)

    def frame(self, css):
        """Runs the commands that follow in the frame the element names; None: the top frame."""
        target = None if css is None else {ELEMENT: self.element(css)}
        self.request("POST", f"/session/{self.session}/frame", {"id": target})

    def display_point(self, x, y):
        """The point of the X display over the page's point (x, y) in CSS pixels, found by
        moving the pointer over the page's title bar and reading where the page saw it."""
        rect = self.request("GET", f"/session/{self.session}/window/rect")
        self.run("""window.e2ePointer = null;
          addEventListener('mousemove', (e) => (window.e2ePointer = [e.clientX, e.clientY]));
          done(null);""")
        probe = (int(rect["x"]) + 300, int(rect["y"]) + 20)
        seen = None
        for step in range(10):
            subprocess.run(["xdotool", "mousemove", str(probe[0] + step), str(probe[1])],
                           check=True)
            time.sleep(0.2)
            seen = self.run("done(window.e2ePointer)")
            if seen:
                return (round(probe[0] + step - seen[0] + x), round(probe[1] - seen[1] + y))
        raise RuntimeError("the page never saw the pointer")

    def real_click(self, x, y, button=1):
        """A click of the display's pointer at the page's point (x, y), as a user makes it:
        unlike WebDriver's own, it goes through the window system and the web view's handlers
        (WebKit shows no context menu for a click WebDriver simulates)."""
        at = self.display_point(x, y)
        subprocess.run(["xdotool", "mousemove", str(at[0]), str(at[1]), "click", str(button)],
                       check=True)

    def type(self, css, text):
        """Types into the element as keys; WebDriver's key codes (CONTROL, ENTER) work."""
        self.request("POST", f"/session/{self.session}/element/{self.element(css)}/value",
                     {"text": text})

    def screenshot(self, path):
        """The window as the display shows it. WebDriver's own screenshot waits for a frame of the
        web view's compositor, which the program turns off where there is no graphics processor,
        so the picture is taken from the X display instead."""
        rect = self.request("GET", f"/session/{self.session}/window/rect")
        with open(path, "wb") as out:
            out.write(xwd_to_png(display_dump(),
                                 (rect["x"], rect["y"], rect["width"], rect["height"])))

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
