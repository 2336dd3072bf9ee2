"""The Undo of a send late in its ten seconds, with the writer busy: the real envelark (run it
inside with_keyring.sh) against Dovecot and the SMTP sink. A message with a Bcc and an attachment
is written and sent in the composer while alice's large inbox is still in its first sync, whose
batches keep the store's writer busy; the page is busy as the send's answer comes, as a loaded
machine's is, so its toast is drawn late and still offers Undo nine seconds after the send was
queued. Undo is clicked then: the SMTP sink receives nothing, well past the ten seconds, nothing
is left queued, and the composer comes back with the message as it was written.

Screenshots of the composer before Send, the toast at the Undo and the composer after it are left
in the output folder."""

import os
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_window import (PRESS, SHOWN, WATCH_TOASTS, run_with_alice,  # noqa: E402
                         screenshot, wait_for)
from webdriver import check  # noqa: E402

SUBJECT = "Quarterly figures"
# Enough mail that its first sync is still storing batches well after the Undo.
INBOX = 40000
# When the Undo is clicked, counted from the send's queuing (its answer to the page).
UNDO_AT = 9.0
# How long the page is kept busy as the send's answer comes, so that its toast, which stays six
# seconds from when it is drawn, is still there at UNDO_AT.
PAGE_BUSY_MS = 3500

# From now on the first toast of a send notes when it came (the send's answer, on the page's
# clock) and then holds the page's thread before it is drawn, as a page busy drawing on a loaded
# machine would.
HOLD_SEND_TOAST = """
const [busy] = arguments;
window.e2eSent = null;
new MutationObserver((_, observer) => {
  if (!document.querySelector('[data-toast]')?.textContent.includes('Sending')) return;
  observer.disconnect();
  window.e2eSent = Date.now();
  const until = Date.now() + busy;
  while (Date.now() < until) {}
}).observe(document.body, { subtree: true, childList: true, characterData: true });
done(null);
"""

# The composer as it stands: its recipients' chips, subject, text and attachments.
COMPOSER = """
const compose = document.querySelector('[data-compose]');
if (!compose) return done(null);
const chips = (label) => [...(compose.querySelector(`input[aria-label="${label}"]`)
  ?.parentElement.querySelectorAll('button[aria-label^="Remove "]') ?? [])]
  .map((b) => b.getAttribute('aria-label').slice('Remove '.length));
done({ to: chips('To'), bcc: chips('Bcc'),
       subject: compose.querySelector('input[aria-label="Subject"]')?.value ?? null,
       text: compose.querySelector('[contenteditable=true]')?.textContent.trim() ?? null,
       attachments: [...compose.querySelectorAll('[data-attachment]')]
         .map((a) => a.textContent.trim()) });
"""

# Attaches a file through the composer's file input, as the file chooser hands it one.
ATTACH = """
const [name, text] = arguments;
const input = document.querySelector('[data-compose] input[type=file]');
const files = new DataTransfer();
files.items.add(new File([text], name, { type: 'text/csv' }));
input.files = files.files;
input.dispatchEvent(new Event('change', { bubbles: true }));
done(null);
"""


def store_count(env, sql):
    path = os.path.join(env["ENVELARK_DATA_DIR"], "mail.db")
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30) as store:
        return store.execute(sql).fetchone()[0]


def main():
    env = {}
    servers_of = {}

    def prepare(servers, work, program_env):
        servers.ask(f"generate alice INBOX {INBOX}")
        servers_of["servers"] = servers
        env.update(program_env)

    def steps(driver, output):
        servers = servers_of["servers"]
        messages = lambda: store_count(env, "SELECT count(*) FROM messages")  # noqa: E731
        check("the first sync is under way", wait_for(driver, SHOWN, 60, bool,
                                                      "[data-conversation]"), True)
        check("New message is pressed", wait_for(driver, PRESS, 30, bool, "header",
                                                 "New message"), True)
        check("the composer opens", wait_for(driver, SHOWN, 10, bool, "[data-compose]"), True)
        driver.type('[data-compose] input[aria-label="To"]', "bob@example.org,")
        check("Bcc is pressed", wait_for(driver, PRESS, 10, bool, "[data-compose]", "Bcc"), True)
        wait_for(driver, SHOWN, 10, bool, '[data-compose] input[aria-label="Bcc"]')
        driver.type('[data-compose] input[aria-label="Bcc"]', "carol@example.org,")
        driver.type('[data-compose] input[aria-label="Subject"]', SUBJECT)
        wait_for(driver, SHOWN, 10, bool, "[data-compose] [contenteditable=true]")
        driver.type("[data-compose] [contenteditable=true]", "The figures are attached.")
        driver.run(ATTACH, "figures.csv", "quarter,total\nQ1,120\n")
        written = wait_for(driver, COMPOSER, 30, lambda c: c and c["attachments"])
        check("the message is written, with its Bcc and attachment",
              written and (written["to"], written["bcc"],
                           ["figures.csv" in a for a in written["attachments"]]),
              (["bob@example.org"], ["carol@example.org"], [True]))
        screenshot(driver, output, "undo-1-written")
        driver.run(WATCH_TOASTS)
        driver.run(HOLD_SEND_TOAST, PAGE_BUSY_MS)
        before = messages()
        driver.click("[data-compose-send]")
        queued = wait_for(driver, "done(window.e2eSent);", 60, bool)
        check("the send is queued", bool(queued), True)
        if not queued:
            return
        queued /= 1000
        undo = wait_for(driver, "done(document.querySelector('[data-toast]')?.textContent.trim()"
                        " ?? null);", 20, lambda text: bool(text) and text.endswith("Undo"))
        check("its toast offers Undo", bool(undo) and undo.endswith("Undo"), True)
        time.sleep(max(0, queued + UNDO_AT - time.time()))
        clicked_at = time.time() - queued
        driver.click("[data-toast] button")
        check(f"Undo is clicked about {UNDO_AT} s after the send was queued",
              round(clicked_at), round(UNDO_AT))
        print(f"     Undo clicked {clicked_at:.2f} s after the send was queued "
              f"(the toast drawn late by the page's {PAGE_BUSY_MS} ms)")
        screenshot(driver, output, "undo-2-undone")
        back = wait_for(driver, COMPOSER, 30, bool)
        check("the composer comes back with the message as it was written",
              back and {k: back[k] for k in ("to", "bcc", "subject", "text", "attachments")},
              {"to": ["bob@example.org"], "bcc": ["carol@example.org"], "subject": SUBJECT,
               "text": "The figures are attached.", "attachments": written["attachments"]})
        # Still storing once the composer is back: the writer was busy through the Undo. (How
        # soon after it the first sync ends depends on the build's speed, so it isn't asked.)
        during = messages()
        check("the first sync kept the writer busy through the Undo",
              (during > before, during < INBOX), (True, True))
        time.sleep(max(0, queued + 25 - time.time()))
        check("the SMTP sink received nothing, well past the ten seconds",
              servers.ask("sent")["messages"], [])
        check("nothing is left queued to send",
              store_count(env, "SELECT count(*) FROM ops WHERE kind = 'send'"), 0)
        check("the page's toasts were the send's alone, none saying it had gone", [
            text for text in driver.run("done(window.e2eToasts);") if not text.startswith("Sending")],
            [])
        screenshot(driver, output, "undo-3-composer-back")

    return run_with_alice("undo-under-load", {}, steps, prepare)


if __name__ == "__main__":
    sys.exit(main())
