"""A safety verdict as the real window shows it: the real envelark, against Dovecot, syncs an
account whose Sent folder says the user writes to "Acme Payments" at its own domain; mail under
that name from another domain is rated "caution", and the reader shows the caution line with the
verdict's first reason, as the store holds it, and the "It's safe" button beside it. Screenshots
are left in the output folder."""

import email.utils
import json
import os
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_window import (MailServers, add_alice, finish,  # noqa: E402
                         program_environment, screenshot, wait_for, wait_for_page)
from webdriver import check, start_driver, test_options  # noqa: E402

SUBJECT = "Your invoice is ready"
REASON = "Acme Payments usually emails from billing@acmepay.com, not this address."


def message(sender, to, subject, message_id):
    date = email.utils.formatdate(localtime=True)
    return (f"From: {sender}\nTo: {to}\nSubject: {subject}\nDate: {date}\n"
            f"Message-ID: {message_id}\nContent-Type: text/plain; charset=utf-8\n\nHello.\n")


NOTICE = """
const notice = document.querySelector('[data-reader-pane] [data-safety]');
done(notice ? { tier: notice.dataset.safety,
                shown: notice.querySelector('span')?.textContent.trim() ?? null,
                buttons: [...notice.querySelectorAll('button')].map((b) => b.textContent.trim()) }
            : null);
"""


def stored_verdict(work):
    """The verdict the store holds for the message: its tier and reasons."""
    with sqlite3.connect(os.path.join(work, "data", "mail.db")) as db:
        row = db.execute("SELECT s.tier, s.reasons FROM safety s JOIN messages m "
                         "ON m.id = s.message_id WHERE m.subject = ? AND s.provisional = 0",
                         (SUBJECT,)).fetchone()
    return (row[0], json.loads(row[1])) if row else None


def main():
    options = test_options("servers")
    work = tempfile.mkdtemp(prefix="envelark-verdict-window-")
    log = open(os.path.join(options.output, "verdict-window.log"), "w")
    servers = MailServers(options.servers, log)
    where = servers.where
    servers.save(work, "Sent", message("Alice <alice@example.org>",
                                       "Acme Payments <billing@acmepay.com>", "About my bill",
                                       "<bill@example.org>"))
    servers.save(work, "INBOX", message("Acme Payments <alerts@payments-notices.net>",
                                        "Alice <alice@example.org>", SUBJECT,
                                        "<invoice@payments-notices.net>"))
    env = program_environment(work, where)
    driver_process, driver = start_driver(options.driver, env, log)
    try:
        driver.start(options.program)
        wait_for_page(driver)
        check("the password account is added", add_alice(driver, where), {"ok": 1})
        wait_for(driver, "done(document.querySelector('[data-conversation]') !== null)", 60)
        driver.click("[data-conversation]")
        notice = wait_for(driver, NOTICE, 30,
                          lambda notice: notice and notice["shown"] == REASON)
        screenshot(driver, options.output, "verdict-window-caution")
        verdict = stored_verdict(work)
        check("the store rates the message caution, the name's usual address first",
              (verdict[0], verdict[1][:1]) if verdict else None, ("caution", [REASON]))
        check("the reader shows the caution line with that reason and the trust button",
              notice, {"tier": "caution", "shown": REASON, "buttons": ["It's safe"]})
    except BaseException:
        finish(driver_process, driver, servers, log)
        raise
    return finish(driver_process, driver, servers, log)


if __name__ == "__main__":
    sys.exit(main())
