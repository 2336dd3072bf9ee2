"""The list's keys in the real window: the real envelark, with an empty data folder and a keyring
of its own (run it inside with_keyring.sh), against Dovecot. Keys are pressed on the display, as a
user presses them, after a row is clicked with the display's pointer: U leaves the row to the
keys that follow, S flags it, Delete moves it to the trash, and the keys still reach the page
while the pointer's click last went into a message's frame. A screenshot of each step is left in
the output folder."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mail_in_the_real_window import message  # noqa: E402
from real_window import (MailServers, add_alice, finish,  # noqa: E402
                         program_environment, wait_for, wait_for_page)
from real_window import screenshot as take_screenshot  # noqa: E402
from webdriver import check, start_driver, test_options  # noqa: E402

SUBJECTS = ["First note", "Second note", "Third note", "Fourth note"]

# Each row of the list as its subject and its marks.
ROWS = """
done([...document.querySelectorAll('[data-conversation]')].map((row) => ({
  subject: row.querySelector('[data-subject]')?.textContent.trim(),
  unread: row.querySelector('[aria-label=Unread]') !== null,
  flagged: row.querySelector('[aria-label=Flagged]') !== null,
  selected: row.getAttribute('aria-current') === 'true' })));
"""

BOX = """
const [css] = arguments;
const box = document.querySelector(css)?.getBoundingClientRect();
done(box ? [box.left, box.top, box.width, box.height] : null);
"""

SHOWN = """
done(document.querySelector('[data-reader-pane] h2')?.textContent.trim() ?? null);
"""


def html_message(sender, subject, message_id, text):
    return message(sender, subject, message_id, f"<p>{text}</p>").replace(
        "Content-Type: text/plain", "Content-Type: text/html")


def row_of(rows, subject):
    return next((row for row in rows or [] if row["subject"] == subject), None)


def key(name):
    subprocess.run(["xdotool", "key", name], check=True)


def click_middle(driver, css):
    box = driver.run(BOX, css)
    driver.real_click(box[0] + box[2] / 2, box[1] + min(box[3] / 2, 20))


def open_row(driver, subject):
    click_middle(driver, f'[data-e2e-subject="{subject}"]')
    return wait_for(driver, SHOWN, 20, lambda shown: shown == subject)


def mark_rows(driver):
    driver.run("""for (const row of document.querySelectorAll('[data-conversation]'))
      row.dataset.e2eSubject = row.querySelector('[data-subject]').textContent.trim();
      done(null);""")


def after_unread(driver, output):
    """U on an opened row, then S and Delete on the same row without touching it again."""
    mark_rows(driver)
    check("a clicked row opens", open_row(driver, "Fourth note"), "Fourth note")
    key("u")
    rows = wait_for(driver, ROWS, 20, lambda rows: (row_of(rows, "Fourth note") or {})
                    .get("unread") and not driver.run(SHOWN))
    check("U marks it unread and closes the reader, the row still highlighted",
          row_of(rows, "Fourth note"), {"subject": "Fourth note", "unread": True,
                                        "flagged": False, "selected": True})
    key("s")
    rows = wait_for(driver, ROWS, 20, lambda rows: (row_of(rows, "Fourth note") or {})
                    .get("flagged"))
    check("S then flags that row", (row_of(rows, "Fourth note") or {}).get("flagged"), True)
    take_screenshot(driver, output, "keys-unread-flagged")
    key("Delete")
    rows = wait_for(driver, ROWS, 20, lambda rows: row_of(rows, "Fourth note") is None)
    check("one press of Delete moves it to the trash", row_of(rows, "Fourth note"), None)


def in_the_frame(driver, output):
    """A click into an opened message's body, then keys."""
    mark_rows(driver)
    check("another row opens", open_row(driver, "First note"), "First note")
    wait_for(driver, BOX, 20, lambda box: box and box[3] > 0, "[data-reader-pane] iframe")
    click_middle(driver, "[data-reader-pane] iframe")
    focused = driver.run("done(document.activeElement?.tagName ?? null);")
    check("the click puts the focus in the message's frame", focused, "IFRAME")
    key("s")
    rows = wait_for(driver, ROWS, 20, lambda rows: (row_of(rows, "First note") or {})
                    .get("flagged"))
    check("S flags the shown row with the focus in the frame",
          (row_of(rows, "First note") or {}).get("flagged"), True)
    key("Delete")
    rows = wait_for(driver, ROWS, 20, lambda rows: row_of(rows, "First note") is None)
    check("and Delete moves it to the trash", row_of(rows, "First note"), None)
    take_screenshot(driver, output, "keys-frame")


def main():
    options = test_options("servers")
    work = tempfile.mkdtemp(prefix="envelark-keys-")
    log = open(os.path.join(options.output, "keys.log"), "w")
    servers = MailServers(options.servers, log)
    where = servers.where
    for n, subject in enumerate(SUBJECTS):
        servers.save(work, "INBOX", html_message(f"Sender {n} <sender{n}@example.org>", subject,
                                                 f"<keys-{n}@example.org>", f"Note {n}."))
    env = program_environment(work, where)
    driver_process, driver = start_driver(options.driver, env, log)
    try:
        driver.start(options.program)
        wait_for_page(driver)
        check("the password account is added", add_alice(driver, where), {"ok": 1})
        rows = wait_for(driver, ROWS, 60, lambda rows: len(rows) == len(SUBJECTS))
        check("the list shows the synced mail", sorted(row["subject"] for row in rows or []),
              sorted(SUBJECTS))
        after_unread(driver, options.output)
        in_the_frame(driver, options.output)
    except BaseException:
        finish(driver_process, driver, servers, log)
        raise
    return finish(driver_process, driver, servers, log)


if __name__ == "__main__":
    sys.exit(main())
