"""What the real window says when there is nothing to do, and that a sent message leaves for
good: the real envelark, against Dovecot and the SMTP sink.

- "Continue with Google" in a build without a Google client id says Google sign-in isn't set up
  in this build, and the dialog stays on its first step.
- "Check now" without an update key says the key is missing, and the check stops there,
  before the feed is asked.
- The reader's code card shows for clean mail with a sign-in code and not for mail rated
  caution.
- Archiving from Flagged a flagged message that is in Archive already moves nothing; its Undo
  says nothing, not that the server has moved the mail already.
- A draft written, closed, reopened from Drafts and sent: the composer closes, the SMTP sink
  receives the message once, and Drafts no longer lists it.

A screenshot of each is left in the output folder."""

import email.utils
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_window import (OPEN, PRESS, SHOWN, TEXT, WATCH_TOASTS,  # noqa: E402
                         MailServers, add_alice, finish, program_environment, wait_for,
                         wait_for_page)
from real_window import screenshot as take_screenshot  # noqa: E402
from webdriver import check, start_driver, test_options  # noqa: E402

ESCAPE = "\ue00c"
CODE = "482913"
CLEAN_CODE = "Your sign-in code from Bob"
CAUTION_CODE = "Your Acme Payments sign-in code"
FLAGGED = "Keep this one"
DRAFT = "Sunday lunch"

ROWS = """done([...document.querySelectorAll('[data-conversation] [data-subject]')]
  .map((s) => s.textContent.trim()));"""


def message(sender, to, subject, message_id, text="Hello."):
    date = email.utils.formatdate(localtime=True)
    return (f"From: {sender}\nTo: {to}\nSubject: {subject}\nDate: {date}\n"
            f"Message-ID: {message_id}\nContent-Type: text/plain; charset=utf-8\n\n{text}\n")


class Window:
    def __init__(self, driver, output):
        self.driver, self.output = driver, output

    def press(self, within, label, limit=10):
        return wait_for(self.driver, PRESS, limit, bool, within, label)

    def shown(self, selector, limit=10):
        return wait_for(self.driver, SHOWN, limit, bool, selector)

    def text(self, selector, limit=10, good=bool):
        return wait_for(self.driver, TEXT, limit, good, selector)

    def open(self, subject, limit=30):
        return wait_for(self.driver, OPEN, limit, bool, subject)

    def rows(self, good, limit=30):
        return wait_for(self.driver, ROWS, limit, good)

    def toasts(self):
        return self.driver.run("done(window.e2eToasts);")

    def shot(self, name):
        take_screenshot(self.driver, self.output, f"texts-window-{name}")


def google_without_a_client_id(window):
    window.press("[data-first-account]", "Add an account")
    check("the add-account dialog opens on its first step", window.shown("[data-step=choose]"),
          True)
    check("Continue with Google is pressed",
          window.press("[data-step=choose]", "Continue with Google"), True)
    said = window.text("[data-step=choose] [role=alert]", 15)
    window.shot("1-google")
    check("it says Google sign-in isn't set up in this build", said,
          "Google sign-in isn't set up in this build.")
    check("and the dialog stays on its first step, waiting for no sign-in page",
          window.driver.run(SHOWN, "[data-step=waiting]"), False)
    window.driver.type("[role=dialog]", ESCAPE)
    wait_for(window.driver, "done(!document.querySelector('[role=dialog]'))", 10)


def update_check_without_a_key(window, log_path):
    window.press("aside", "Settings")
    window.shown("[data-settings]")
    window.press("[data-settings] nav", "Updates")
    check("Check now is pressed", window.press("[data-pane=updates]", "Check now"), True)
    said = window.text("[data-update-text]", 20, lambda text: bool(text) and "can't" in text)
    window.shot("2-updates")
    check("it says the build has no key to verify updates with", said,
          "Updates can't be checked: this build has no key to verify them with.")
    # The feed's address is built in; in this build it can't be reached, so a check that went
    # on to the feed would log the connection's failure instead.
    with open(log_path) as log:
        stopped = [line.strip() for line in log if line.startswith("update check failed")]
    check("and the check stopped at the missing key, before asking the feed", stopped,
          ["update check failed: no update key is set"])
    window.driver.click('[data-settings] button[aria-label="Close"]')
    wait_for(window.driver, "done(!document.querySelector('[data-settings]'))", 10)


def code_cards(window):
    check("a clean message with a code is opened", window.open(CLEAN_CODE), True)
    clean = window.shown("[data-reader-pane] [data-one-time-code]", 20)
    check("its code card shows", clean, True)
    window.shot("3-code-clean")
    check("the caution message with a code is opened", window.open(CAUTION_CODE), True)
    check("the reader shows it as caution",
          window.shown("[data-reader-pane] [data-safety=caution]", 30), True)
    # The code is asked for as the message opens; give a card the time it would need to come.
    time.sleep(3)
    window.shot("4-code-caution")
    check("and offers no code card for it",
          window.driver.run(SHOWN, "[data-reader-pane] [data-one-time-code]"), False)


def undo_of_a_move_that_moved_nothing(window):
    window.press("aside", "Flagged")
    check("Flagged lists the flagged message kept in Archive",
          FLAGGED in window.rows(lambda rows: FLAGGED in rows), True)
    window.open(FLAGGED)
    window.shown('[data-reader-pane] button[aria-label="Archive"]')
    window.driver.run(WATCH_TOASTS)
    window.driver.click('[data-reader-pane] button[aria-label="Archive"]')
    toast = window.text("[data-toast]", 10, lambda text: bool(text) and "Undo" in text)
    check("archiving it offers Undo", bool(toast) and toast.endswith("Undo"), True)
    check("Undo is pressed", window.press("[data-toast]", "Undo"), True)
    time.sleep(3)  # the undo's answer, and a toast it would bring
    window.shot("5-undo")
    toasts = window.toasts()
    check("Undo says nothing about the server having moved the mail",
          [text for text in toasts if "Too late" in text or "server" in text], [])
    window.press("aside", "Archive")
    check("and the message is still in Archive",
          FLAGGED in window.rows(lambda rows: FLAGGED in rows), True)


def sending_a_reopened_draft(window, servers):
    driver = window.driver
    window.press("header", "New message")
    check("New message opens the composer", window.shown("[data-compose]"), True)
    driver.type('[data-compose] input[aria-label="To"]', "bob@example.org,")
    driver.type('[data-compose] input[aria-label="Subject"]', DRAFT)
    window.shown("[data-compose] [contenteditable=true]")
    driver.type("[data-compose] [contenteditable=true]", "Shall we meet at one?")
    driver.run(WATCH_TOASTS)
    driver.click('[data-compose] button[aria-label="Close"]')
    saved = lambda toasts: any(t.startswith("Saved as a draft") for t in toasts)  # noqa: E731
    check("closing it keeps a draft",
          saved(wait_for(driver, "done(window.e2eToasts)", 15, saved)), True)
    window.press("aside", "Drafts")
    check("Drafts lists it", window.shown("[data-draft]", 20), True)
    driver.click("[data-draft] button")
    check("the draft opens in the composer",
          wait_for(driver, """done(document.querySelector(
            '[data-compose] input[aria-label="Subject"]')?.value ?? null)""", 15), DRAFT)
    window.shot("6-draft-reopened")
    driver.click("[data-compose-send]")
    check("after Send the composer closes",
          wait_for(driver, "done(!document.querySelector('[data-compose]'))", 20), True)
    sent = servers.wait_sent(60)
    time.sleep(3)  # a second sending would come by now
    sent = servers.ask("sent")
    window.shot("7-draft-sent")
    check("the SMTP sink receives the message once",
          [text.count(f"Subject: {DRAFT}") for text in sent["messages"]], [1])
    check("and Drafts no longer lists it",
          wait_for(driver, "done(document.querySelectorAll('[data-draft]').length)", 15,
                   lambda n: n == 0), 0)
    check("nor does it come back in the composer", driver.run(SHOWN, "[data-compose]"), False)


def main():
    options = test_options("servers")
    work = tempfile.mkdtemp(prefix="envelark-texts-window-")
    log = open(os.path.join(options.output, "texts-window.log"), "w")
    servers = MailServers(options.servers, log)
    where = servers.where
    alice = "Alice <alice@example.org>"
    # The Sent message makes "Acme Payments" a name alice writes to at its own domain, so mail
    # under that name from elsewhere is rated caution.
    servers.save(work, "Sent", message(alice, "Acme Payments <billing@acmepay.com>",
                                       "About my bill", "<bill@example.org>"))
    servers.save(work, "INBOX", message("Bob <bob@example.org>", alice, CLEAN_CODE,
                                        "<code-clean@example.org>",
                                        f"Your sign-in code is {CODE}."))
    servers.save(work, "INBOX", message("Acme Payments <alerts@payments-notices.net>", alice,
                                        CAUTION_CODE, "<code@payments-notices.net>",
                                        f"Your sign-in code is {CODE}."))
    servers.save(work, "Archive", message("Carol <carol@example.org>", alice, FLAGGED,
                                          "<keep@example.org>"))
    check("the archived message is flagged",
          servers.ask("doveadm flags add -u alice \\Flagged mailbox Archive ALL"), {"status": 0})
    env = program_environment(work, where)
    env.pop("ENVELARK_GOOGLE_CLIENT_ID", None)
    env.pop("ENVELARK_GOOGLE_CLIENT_SECRET", None)
    driver_process, driver = start_driver(options.driver, env, log)
    window = Window(driver, options.output)
    try:
        driver.start(options.program)
        wait_for_page(driver)
        google_without_a_client_id(window)
        check("the password account is added", add_alice(driver, where), {"ok": 1})
        window.rows(lambda rows: CAUTION_CODE in rows, 60)
        update_check_without_a_key(window, log.name)
        code_cards(window)
        undo_of_a_move_that_moved_nothing(window)
        sending_a_reopened_draft(window, servers)
    except BaseException:
        finish(driver_process, driver, servers, log)
        raise
    return finish(driver_process, driver, servers, log)


if __name__ == "__main__":
    sys.exit(main())
