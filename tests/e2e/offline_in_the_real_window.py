"""An account whose server goes away, as the real window shows it: the real envelark syncs an
account named "Home" from Dovecot, then Dovecot ends as a crash would. The title bar says the
account can't sync, and its status names the account and the server that didn't take the
connection, with the sentence for a server that can't be reached, not one that blames the
user's internet. Screenshots before and after are left in the output folder."""

import email.utils
import os
import sys
import tempfile
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_window import (MailServers, finish, program_environment,  # noqa: E402
                         screenshot, wait_for, wait_for_page)
from webdriver import CALL, check, start_driver, test_options  # noqa: E402

STATUS = """
const button = document.querySelector('[data-refresh]');
done(button ? { summary: button.textContent.trim(), detail: button.getAttribute('title') }
            : null);
"""


def main():
    options = test_options("servers")
    work = tempfile.mkdtemp(prefix="envelark-offline-window-")
    log = open(os.path.join(options.output, "offline-window.log"), "w")
    servers = MailServers(options.servers, log)
    where = servers.where
    host = urlsplit(where["imaps"]).hostname
    date = email.utils.formatdate(localtime=True)
    servers.save(work, "INBOX", f"From: Bob <bob@example.org>\nTo: Alice <alice@example.org>\n"
                 f"Subject: Before the outage\nDate: {date}\nMessage-ID: <before@example.org>\n"
                 "Content-Type: text/plain; charset=utf-8\n\nHello.\n")
    env = program_environment(work, where)
    driver_process, driver = start_driver(options.driver, env, log)
    try:
        driver.start(options.program)
        wait_for_page(driver)
        added = driver.run(CALL, "add_password_account", {
            "details": {"label": "Home", "glyph": "home", "hue": 245, "chroma": 0.14},
            "address": "alice@example.org", "password": "secret",
            "servers": {"imap": where["imaps"], "smtp": where["smtp"], "username": "alice"}})
        check("the password account is added", added, {"ok": 1})
        check("the account syncs while its server is up",
              wait_for(driver, STATUS, 60, lambda s: s and s["summary"] == "Up to date"),
              {"summary": "Up to date", "detail": None})
        screenshot(driver, options.output, "offline-window-1-synced")

        check("Dovecot ends", servers.ask("stop-imap"), None)
        # The open connections' end is seen at once; the button asks for the next try now
        # rather than after the back-off.
        expected = f"Home: Couldn't reach {host}. Try again later."
        status = None
        for _ in range(6):
            driver.click("[data-refresh]")
            status = wait_for(driver, STATUS, 10, lambda s: s and s["detail"] == expected)
            if status and status["detail"] == expected:
                break
        screenshot(driver, options.output, "offline-window-2-server-down")
        check("the title bar says the account can't sync", (status or {}).get("summary"),
              "Can't sync right now")
        check("its status names the account and the server that can't be reached",
              (status or {}).get("detail"), expected)
    except BaseException:
        finish(driver_process, driver, servers, log)
        raise
    return finish(driver_process, driver, servers, log)


if __name__ == "__main__":
    sys.exit(main())
