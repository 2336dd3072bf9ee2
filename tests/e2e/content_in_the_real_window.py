"""What mail shows from outside, in the real window: the real envelark (a build with the test
hooks, so that the outside names of the image proxy and the avatar service reach the local
HTTPS server standing for them) loads each of its four content schemes through WebKitGTK as the
page does — a message's picture attachment, a sender photo, a brand logo and a remote image
through the proxy. Pictures come back as clean pixels only (a PNG with script bytes after its
end arrives without them); the page may read the bytes of message parts only; every failure
loads nothing; an SVG logo is never served; a remote
image whose answer redirects to 127.0.0.1 is refused before anything asks there."""

import base64
import email.utils
import hashlib
import hmac
import json
import os
import sqlite3
import struct
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_window import (MailServers, add_alice, finish,  # noqa: E402
                         program_environment, screenshot, wait_for, wait_for_page)
from webdriver import CALL, check, start_driver, test_options  # noqa: E402

PROXY_KEY = "test proxy key"
TRAILER = b"<script>alert(1)</script>"
COLOUR = (0x30, 0x80, 0xd0)


def png(width, height):
    """A PNG of one colour, written by hand so the test needs no imaging library."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\0" + bytes(COLOUR) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                                              0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def base64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def proxy_path(url):
    """The path under which the image proxy is asked for `url`: the signature, then the URL."""
    signature = base64url(hmac.new(PROXY_KEY.encode(), url.encode(), hashlib.sha256).digest())
    return f"/{signature[:22]}/{base64url(url.encode())}"


def message_with_picture(picture):
    date = email.utils.formatdate(localtime=True)
    encoded = base64.encodebytes(picture).decode()
    return ("From: Bob <bob@brand.example>\nTo: Alice <alice@example.org>\n"
            f"Subject: Holiday pictures\nDate: {date}\nMessage-ID: <pictures@brand.example>\n"
            "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n"
            "--b1\nContent-Type: text/html; charset=utf-8\n\n"
            "<p>Look: <img src=\"https://images.example/beach.png\"></p>\n"
            "--b1\nContent-Type: image/png; name=\"beach.png\"\n"
            "Content-Disposition: attachment; filename=\"beach.png\"\n"
            f"Content-Transfer-Encoding: base64\n\n{encoded}\n--b1--\n")


# What the page gets for a URL: the picture drawn (asked for with CORS, so that its pixels can
# be read back) and the colour of its first pixel.
DRAW = """
const [url] = arguments;
const picture = new Image();
picture.crossOrigin = "anonymous";
picture.onload = () => {
  const canvas = document.createElement("canvas");
  canvas.width = picture.naturalWidth;
  canvas.height = picture.naturalHeight;
  const context = canvas.getContext("2d");
  context.drawImage(picture, 0, 0);
  done({ size: [picture.naturalWidth, picture.naturalHeight],
         colour: [...context.getImageData(0, 0, 1, 1).data.slice(0, 3)] });
};
picture.onerror = () => done(null);
picture.src = url;
"""

# The bytes the page gets for a URL (only message parts may be fetched by the page's own rules).
FETCH = """
const [url] = arguments;
fetch(url).then(async (answer) => {
  const bytes = new Uint8Array(await answer.arrayBuffer());
  done({ status: answer.status, type: answer.headers.get("content-type"),
         png: bytes[0] === 0x89 && bytes[1] === 0x50,
         script: new TextDecoder("latin1").decode(bytes).includes("<script") });
}, () => done("refused"));
"""


def main():
    options = test_options("servers")
    work = tempfile.mkdtemp(prefix="envelark-content-window-")
    log = open(os.path.join(options.output, "content-window.log"), "w")
    servers = MailServers(options.servers, log)
    where = servers.where
    origin = f"https://{where['web_host']}:{where['web_port']}"

    def script(path, body=b"", status=200, headers=()):
        body_file = os.path.join(work, f"route-{abs(hash(path))}")
        with open(body_file, "wb") as out:
            out.write(body)
        servers.ask("script " + json.dumps(
            {"path": path, "status": status, "headers": list(headers), "body_file": body_file}))

    image_headers = [["Content-Type", "image/png"]]
    script(proxy_path("https://images.example/beach.png"), png(16, 12) + TRAILER,
           headers=image_headers)
    local = f"https://127.0.0.1:{where['web_port']}/local.png"
    script("/local.png", png(4, 4), headers=image_headers)
    script(proxy_path("https://images.example/moved.png"), status=302,
           headers=[["Location", local]])
    script(proxy_path("https://images.example/drawing.svg"),
           b"<svg xmlns='http://www.w3.org/2000/svg'><script>1</script></svg>",
           headers=[["Content-Type", "image/svg+xml"]])
    photo_key = hashlib.sha256(b"bob@brand.example").hexdigest()
    script(f"/avatar/{photo_key}", png(24, 24), headers=image_headers)

    servers.save(work, "INBOX", message_with_picture(png(20, 10) + TRAILER))

    env = program_environment(work, where)
    env.update({
        "ENVELARK_IMAGE_PROXY_URL": origin, "ENVELARK_IMAGE_PROXY_KEY": PROXY_KEY,
        "ENVELARK_AVATAR_URL": origin,
        "ENVELARK_TEST_CONNECT_TO":
            f"{where['web_host']}:{where['web_port']}:127.0.0.1:{where['web_port']}",
        "ENVELARK_TEST_AUTHORITY": where["web_ca"]})

    driver_process, driver = start_driver(options.driver, env, log)
    try:
        driver.start(options.program)
        wait_for_page(driver)
        added = add_alice(driver, where)
        check("the password account is added", added, {"ok": 1})
        rows = wait_for(driver, "done([...document.querySelectorAll('[data-conversation]')]"
                        ".map((row) => Number(row.getAttribute('data-conversation'))))", 60)
        check("the message with pictures is synced", len(rows or []), 1)
        conversation = driver.run(CALL, "get_conversation", {"id": rows[0]}) if rows else {}
        messages = conversation.get("ok") or []
        attachments = [a for m in messages for a in m.get("attachments", [])] if isinstance(
            messages, list) else []
        check("its picture is listed as an attachment",
              [a["name"] for a in attachments], ["beach.png"])

        def probe(url):
            return driver.run(DRAW, url)

        def clean_picture(size):
            return {"size": size, "colour": list(COLOUR)}

        nothing = None

        # Message parts.
        if attachments:
            part = f"mailpart://localhost/{attachments[0]['id']}"
            check("a message's picture comes as clean pixels", probe(part),
                  clean_picture([20, 10]))
            check("without the bytes that followed the picture", driver.run(FETCH, part),
                  {"status": 200, "type": "image/png", "png": True, "script": False})
        check("an attachment that doesn't exist loads nothing",
              probe("mailpart://localhost/987654321"), nothing)

        # Remote images through the proxy.
        def remote(url):
            return probe(f"mailimage://localhost/{base64url(url.encode())}")
        check("a remote image comes through the proxy as clean pixels",
              remote("https://images.example/beach.png"), clean_picture([16, 12]))
        check("the page itself may not read a remote image's bytes",
              driver.run(FETCH, f"mailimage://localhost/{base64url(b'https://images.example/beach.png')}"),
              "refused")
        check("a remote image redirected to this computer loads nothing",
              remote("https://images.example/moved.png"), nothing)
        check("and nothing asked there", "/local.png" in servers.ask("web-log")["log"], False)
        check("a remote SVG loads nothing", remote("https://images.example/drawing.svg"),
              nothing)
        check("an address the proxy may not be asked for loads nothing",
              remote("http://127.0.0.1/x.png"), nothing)

        # Sender photos: asked for only once the user turned them on.
        photo = f"senderphoto://localhost/{base64url(b'bob@brand.example')}"
        check("no sender photo while they are off", probe(photo), nothing)
        check("sender photos turned on", driver.run(CALL, "set_setting", {
            "key": "sender_photos", "value": "yes"}), {"ok": None})
        check("a sender photo comes as clean pixels", probe(photo), clean_picture([24, 24]))

        # Brand logos are served from what the logo task stored; two stored here as it would
        # have: a picture, and an SVG that must never reach the page.
        with sqlite3.connect(os.path.join(env["ENVELARK_DATA_DIR"], "mail.db"),
                             timeout=30) as store:
            now = int(time.time())
            store.executemany(
                "INSERT INTO sender_logos (domain, image, kind, content_type, updated_at) "
                "VALUES (?, ?, ?, ?, ?)",
                [("brand.example", png(32, 32), "favicon", "image/png", now),
                 ("drawn.example", b"<svg xmlns='http://www.w3.org/2000/svg'/>", "bimi",
                  "image/svg+xml", now)])
        check("a brand logo comes as a picture",
              probe("senderlogo://localhost/brand.example"), clean_picture([32, 32]))
        check("a stored SVG logo is never served",
              probe("senderlogo://localhost/drawn.example"), nothing)
        check("a domain without a logo loads nothing",
              probe("senderlogo://localhost/unknown.example"), nothing)

        driver.click("[data-conversation]")
        wait_for(driver, "done(document.querySelector('[data-reader-pane]') !== null)", 20)
        screenshot(driver, options.output, "content-window-reading")
    except BaseException:
        finish(driver_process, driver, servers, log)
        raise
    return finish(driver_process, driver, servers, log)


if __name__ == "__main__":
    sys.exit(main())
