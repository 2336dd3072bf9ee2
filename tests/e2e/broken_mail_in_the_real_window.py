"""Broken mail in the real window: the real envelark against Dovecot, with mail that readers get
wrong put there beforehand. Each opened message shows its text in the reader, the plain ones in
the pane and the HTML ones in the message's frame: headers that run into the body without the
empty line between them, a text or an HTML part that carries a file name and is the message's
only text, and a multipart whose closing boundary never comes. A screenshot of each is left in
the output folder."""

import email.utils
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_window import OPEN, run_with_alice, screenshot, wait_for  # noqa: E402
from texts_in_the_real_window import ROWS  # noqa: E402
from webdriver import check  # noqa: E402


def headers(subject, name, content_type):
    date = email.utils.formatdate(localtime=True)
    return (f"From: Bob <bob@example.org>\nTo: Alice <alice@example.org>\nSubject: {subject}\n"
            f"Date: {date}\nMessage-ID: <{name}@example.org>\nMIME-Version: 1.0\n"
            f"Content-Type: {content_type}\n")


# Subject, where the text shows ("pane" or "frame"), the text, and the message.
MESSAGES = [
    ("Headers run on", "pane", "The body starts straight after the headers.",
     headers("Headers run on", "run-on", "text/plain; charset=utf-8")
     + "The body starts straight after the headers.\n"),
    ("Notes as a file", "pane", "Notes that came as a file.",
     headers("Notes as a file", "named-text", 'multipart/mixed; boundary="b1"')
     + "\n--b1\nContent-Type: text/plain; charset=utf-8; name=\"notes.txt\"\n\n"
     "Notes that came as a file.\n--b1--\n"),
    ("A page as a file", "frame", "A page that came as a file.",
     headers("A page as a file", "named-html", 'multipart/mixed; boundary="b2"')
     + "\n--b2\nContent-Type: text/html; charset=utf-8; name=\"page.html\"\n\n"
     "<p>A page that came as a file.</p>\n--b2--\n"),
    ("Never closed", "frame", "The HTML of a multipart that never ends.",
     headers("Never closed", "unterminated", 'multipart/alternative; boundary="b3"')
     + "\n--b3\nContent-Type: text/plain; charset=utf-8\n\n"
     "The text of a multipart that never ends.\n"
     "--b3\nContent-Type: text/html; charset=utf-8\n\n"
     "<p>The HTML of a multipart that never ends.</p>\n"),
]

# The open message's text: the reader pane's own, and that of the message's frame.
READER = """
const pane = document.querySelector('[data-reader-pane]');
const frame = pane?.querySelector('iframe');
done(pane ? { pane: pane.textContent, frame: frame?.contentDocument?.body?.textContent ?? '' }
          : null);
"""


def read_each(driver, output):
    subjects = [subject for subject, _, _, _ in MESSAGES]
    rows = wait_for(driver, ROWS, 60, lambda rows: all(s in (rows or []) for s in subjects))
    check("the list shows every message", sorted(rows or []), sorted(subjects))
    for number, (subject, where, text, _) in enumerate(MESSAGES, 1):
        check(f"{subject!r} is opened", wait_for(driver, OPEN, 20, bool, subject), True)
        shown = wait_for(driver, READER, 20, lambda reader: bool(reader) and text in reader[where])
        screenshot(driver, output, f"broken-mail-{number}")
        check(f"{subject!r} shows its text in the reader's {where}",
              bool(shown) and text in shown[where], True)


if __name__ == "__main__":
    sys.exit(run_with_alice("broken-mail", {"INBOX": [m for _, _, _, m in MESSAGES]}, read_each))
