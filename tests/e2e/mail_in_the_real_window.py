"""Mail in the real window: the real envelark, with an empty data folder and a keyring of its own
(run it inside with_keyring.sh), against Dovecot and the SMTP sink on 127.0.0.1 over TLS with
the test authorities trusted. Mail put into Dovecot beforehand shows in the list and the
sidebar; a conversation opened with a click shows in the reader; a reply typed inline and sent
with Ctrl+Enter reaches the SMTP server and is kept in Dovecot's Sent. Screenshots of each step
are left in the output folder."""

import email
import email.policy
import email.utils
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_window import (MailServers, add_alice, finish,  # noqa: E402
                         program_environment, wait_for, wait_for_page)
from real_window import screenshot as take_screenshot  # noqa: E402
from webdriver import check, start_driver, test_options  # noqa: E402

CONTROL, ENTER = "\ue009", "\ue007"


def message(sender, subject, message_id, text, replying_to=None):
    date = email.utils.formatdate(localtime=True)
    thread = f"In-Reply-To: {replying_to}\nReferences: {replying_to}\n" if replying_to else ""
    return (f"From: {sender}\nTo: Alice <alice@example.org>\nSubject: {subject}\n"
            f"Date: {date}\nMessage-ID: {message_id}\n{thread}"
            f"Content-Type: text/plain; charset=utf-8\n\n{text}\n")


ROWS = """
done([...document.querySelectorAll('[data-conversation]')].map((row) => ({
  subject: row.querySelector('[data-subject]')?.textContent.trim(),
  count: row.querySelector('[data-count]')?.textContent.trim() ?? null })));
"""

# A sidebar row as its label and its count (null without one).
NAV_ROW = """
const label = (row) => [row.querySelector('.truncate')?.textContent.trim(),
                        row.querySelector('.tabular-nums')?.textContent.trim() ?? null];
"""

FOLDERS = NAV_ROW + "done([...document.querySelectorAll('[data-folder]')].map(label));"

ACCOUNT = NAV_ROW + "done(label(document.querySelector('[data-account] button')));"

READER = """
const pane = document.querySelector('[data-reader-pane]');
done(pane ? { text: pane.textContent,
              messages: pane.querySelectorAll('[data-thread-message]').length } : null);
"""


def screenshot(driver, output, name):
    take_screenshot(driver, output, f"real-window-{name}")


def main():
    options = test_options("servers")

    work = tempfile.mkdtemp(prefix="envelark-real-window-")
    log = open(os.path.join(options.output, "real-window.log"), "w")
    servers = MailServers(options.servers, log)
    where = servers.where
    # Two conversations, read and unread: a thread of two that alice has read, and one new.
    servers.save(work, "INBOX", message("Bob <bob@example.org>", "Trip plans",
                                        "<trip-1@example.org>", "Shall we go on Saturday?"))
    servers.save(work, "INBOX", message("Carol <carol@example.org>", "Re: Trip plans",
                                        "<trip-2@example.org>", "Saturday suits me.",
                                        replying_to="<trip-1@example.org>"))
    check("the first two are marked read",
          servers.ask("doveadm flags add -u alice \\Seen mailbox INBOX ALL"), {"status": 0})
    servers.save(work, "INBOX", message("Dan <dan@example.org>", "Lunch on Friday",
                                        "<lunch@example.org>", "Noon at the usual place?"))

    env = program_environment(work, where)

    driver_process, driver = start_driver(options.driver, env, log)
    try:
        driver.start(options.program)
        wait_for_page(driver)
        screenshot(driver, options.output, "1-empty")
        # There is no add-account dialog yet: the account comes in through the bridge command
        # the dialog will call.
        added = add_alice(driver, where)
        check("the password account is added", added, {"ok": 1})

        rows = wait_for(driver, ROWS, 60, lambda rows: len(rows) >= 2)
        check("the list shows the synced conversations",
              sorted(rows or [], key=lambda row: row["subject"]),
              [{"subject": "Lunch on Friday", "count": None},
               {"subject": "Re: Trip plans", "count": "2"}])
        # The sidebar's counts come with their own refresh, which may follow the list's.
        check("the account's unread count in the sidebar",
              wait_for(driver, ACCOUNT, 30, lambda account: account == ["alice@example.org", "1"]),
              ["alice@example.org", "1"])
        driver.click("[data-account] button")
        folders = wait_for(driver, FOLDERS, 30, lambda rows: len(rows) >= 6)
        check("the sidebar lists the account's folders, the inbox with one unread",
              folders, [["INBOX", "1"], ["Drafts", None], ["Sent", None], ["Archive", None],
                        ["Junk", None], ["Trash", None]])
        screenshot(driver, options.output, "2-synced")

        driver.click('[data-conversation]:has([data-count])')
        reader = wait_for(driver, READER, 30, lambda pane: pane and pane["messages"] == 2)
        check("the reader shows the clicked conversation's two messages",
              bool(reader) and all(text in reader["text"] for text in
                                   ("Trip plans", "Saturday suits me.")), True)
        screenshot(driver, options.output, "3-reading")

        driver.click("[data-reply-start]")
        wait_for(driver, "done(document.querySelector('[data-reply-dock] textarea') !== null)", 10)
        driver.type("[data-reply-dock] textarea", "Saturday it is, then.")
        screenshot(driver, options.output, "4-replying")
        driver.type("[data-reply-dock] textarea", CONTROL + ENTER)
        check("the reply box empties once the reply is handed over",
              wait_for(driver, """done(document.querySelector('[data-reply-dock] textarea')
                ?.value === '' || !document.querySelector('[data-reply-dock]'))""", 10), True)
        screenshot(driver, options.output, "5-sent")

        sent = servers.wait_sent(60)
        check("the reply reaches the SMTP server", len(sent["messages"]), 1)
        if sent["messages"]:
            reply = email.message_from_string(sent["messages"][0], policy=email.policy.default)
            check("as a reply in the thread",
                  (reply["Subject"], reply["In-Reply-To"]),
                  ("Re: Trip plans", "<trip-2@example.org>"))
            check("to the one who wrote last",
                  sent["envelopes"][0].split(), ["alice@example.org", "carol@example.org"])
            check("with the typed text", "Saturday it is, then." in reply.get_content(), True)
        kept = servers.wait_kept("Re: Trip plans", 30)
        check("and a copy lands in Dovecot's Sent", kept, ["Re: Trip plans"])
        screenshot(driver, options.output, "6-after-sending")
    except BaseException:
        finish(driver_process, driver, servers, log)
        raise
    return finish(driver_process, driver, servers, log)


if __name__ == "__main__":
    sys.exit(main())
