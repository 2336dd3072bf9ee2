"""The whole client as a new user meets it: the real envelark with an empty data folder and a
keyring of its own (run it inside with_keyring.sh), against Dovecot and the SMTP sink on
127.0.0.1, with a name server and an HTTPS server of the test's own through which discovery
finds them. Through the window only: the first account is added with the add-account dialog
(its servers found by discovery, and the password sent to them only once the user agrees, as
they lie outside the address's domain); the first sync shows its progress; a conversation is
opened and answered, and the reply reaches the SMTP server and Sent; mail is searched, archived
and brought back with Undo; the command palette opens and runs an action; a setting and a
signature are changed; the program is started again and everything is still there. Then new
mail comes in: a link whose text names another site opens the "Check this link" dialog, a right
click over a link opens the program's own menu (never the web view's), a link in a dangerous
email only says links are off, and a newsletter's pictures, served by the test's HTTPS server,
appear once asked and take no room while they don't or when they can't be had, the reader saying
why (one on this computer is never asked for). Before any account exists, "New message"
says one is needed, and a message handed over by a mail link can still be closed. A screenshot of
each step is left in the output folder."""

import email.utils
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from content_in_the_real_window import png  # noqa: E402
from mail_in_the_real_window import ROWS, message  # noqa: E402
from real_window import (OPEN, PRESS, SHOWN, TEXT, WATCH_TOASTS, MailServers,  # noqa: E402
                         authorities, finish, program_environment, wait_for)
from webdriver import check, start_driver, test_options  # noqa: E402

CONTROL, ENTER, NULL = "\ue009", "\ue007", "\ue000"
ARROW_DOWN = "\ue015"
DOMAIN = "example.org"

VALUE = "done(document.querySelector(arguments[0])?.value ?? null);"

# Notes every text the title bar's sync state takes, from now on.
WATCH_SYNC = """
window.e2eSyncTexts = [];
const note = () => {
  const text = document.querySelector('[data-refresh]')?.textContent.trim();
  if (text && window.e2eSyncTexts.at(-1) !== text) window.e2eSyncTexts.push(text);
};
new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
note();
done(null);
"""


class Window:
    """The driver with the few gestures a user makes."""

    def __init__(self, driver, output):
        self.driver, self.output = driver, output

    def shot(self, name):
        time.sleep(0.5)  # let the last change paint
        self.driver.screenshot(os.path.join(self.output, f"new-user-{name}.png"))

    def shown(self, selector, limit=15):
        return wait_for(self.driver, f"done(document.querySelector({selector!r}) !== null);",
                        limit)

    def press(self, within, label, limit=10):
        deadline = time.time() + limit
        while not self.driver.run(PRESS, within, label):
            if time.time() > deadline:
                return False
            time.sleep(0.2)
        return True

    def text(self, selector):
        return self.driver.run(TEXT, selector)

    def value(self, selector):
        return self.driver.run(VALUE, selector)

    def type(self, selector, text):
        self.driver.type(selector, text)

    def rows(self):
        return sorted(row["subject"] for row in self.driver.run(ROWS))

    def wait_rows(self, good, limit=30):
        deadline = time.time() + limit
        while True:
            rows = self.rows()
            if good(rows) or time.time() > deadline:
                return rows
            time.sleep(0.25)

    def wait_ready(self):
        self.driver.run("""
          const wait = () => window.envelarkNative && document.getElementById("app")
            ? done(null) : setTimeout(wait, 50);
          wait();""")


def children_of(pid):
    """The processes `pid` started, from /proc."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as text:
            found += [int(child) for child in text.read().split()]
    return found


def wait_until_gone(pids, limit):
    deadline = time.time() + limit
    while any(os.path.exists(f"/proc/{pid}") for pid in pids):
        if time.time() > deadline:
            return False
        time.sleep(0.2)
    return True


def discovery_environment(work, where):
    env = program_environment(work, where)
    # Discovery asks the test's name server, which names the domain's mail exchanger, and the
    # test's HTTPS server, which answers for the provider database and for the domain's own
    # autoconfiguration names (those with a certificate for another name, so they are passed
    # over), so that nothing leaves the computer.
    port = where["http_port"]
    env["ENVELARK_TEST_NAME_SERVER"] = f"127.0.0.1:{where['dns_port']}"
    # The HTTPS server standing for the senders' picture servers is trusted and reached too.
    env["ENVELARK_TEST_AUTHORITY"] = authorities(work, where, "web-authorities.pem", "http_ca",
                                                 "web_ca")
    web = f"{where['web_host']}:{where['web_port']}:127.0.0.1:{where['web_port']}"
    env["ENVELARK_TEST_CONNECT_TO"] = ",".join(
        [f"{host}:443:127.0.0.1:{port}" for host in ("isp.test", f"autoconfig.{DOMAIN}", DOMAIN)]
        + [web])
    env["ENVELARK_ISP_DATABASE_URL"] = "https://isp.test/v1.1/"
    return env


def add_the_account(window, servers):
    driver = window.driver
    check("a new user sees the first-account prompt", window.shown("[data-first-account]"), True)
    window.shot("1-empty")
    window.press("[data-first-account]", "Add an account")
    check("the add-account dialog opens on its first step", window.shown("[data-step=choose]"), True)
    window.press("[role=dialog]", "Other email account")
    window.shown("[data-step=password]")
    window.type("[role=dialog] input[type=email]", f"alice@{DOMAIN}")
    window.type("[role=dialog] input[type=password]", "secret")
    window.shot("2-address")
    check("Continue is pressed", window.press("[role=dialog]", "Continue"), True)
    asked = window.shown("[data-step=confirm]", 30)
    check("the found servers lie outside the address's domain, so the dialog asks first",
          asked, True)
    if not asked:
        # What the dialog says and what the discovery's servers saw tell which step failed.
        print("the dialog:", window.text("[role=dialog]"))
        print("the HTTPS server's log:", servers.ask("http-log")["log"])
        print("the name server's log:", servers.ask("dns-log")["log"])
    check("and names them", window.text("[data-outside-host]"), "127.0.0.1")
    log = servers.ask("http-log")["log"]
    check("discovery took the document the mail exchanger's domain named",
          "GET /v1.1/mailhost.test" in log, True)
    window.shot("3-servers-found")

    driver.run(WATCH_SYNC)
    window.press("[role=dialog]", "Use these servers")
    check("the account is added and the dialog asks for its name",
          window.shown("[data-step=name]", 60), True)
    window.type('[role=dialog] input[aria-label="Name"]', "Home mail")
    window.shot("4-naming")
    window.press("[role=dialog]", "Done")
    check("the dialog closes", wait_for(driver, "done(!document.querySelector('[role=dialog]'))",
                                        10), True)


def first_sync(window):
    rows = window.wait_rows(lambda rows: len(rows) >= 3, 60)
    check("the first sync brings the inbox in", rows,
          ["Lunch on Friday", "Re: Trip plans", "Tickets"])
    seen = wait_for(window.driver, "done(window.e2eSyncTexts);", 30,
                    lambda texts: texts and texts[-1] == "Up to date")
    check("the title bar showed the first sync in progress, then up to date",
          seen[:1] + seen[-1:] if seen else seen, ["Syncing", "Up to date"])
    check("the sidebar names the account as the user did",
          window.text("[data-account] button .truncate"), "Home mail")
    window.shot("5-synced")


def read_and_reply(window, servers):
    driver = window.driver
    driver.click('[data-conversation]:has([data-count])')
    reader = wait_for(driver, "done(document.querySelectorAll('[data-reader-pane] "
                      "[data-thread-message]').length);", 30, lambda n: n == 2)
    check("the opened conversation shows its two messages", reader, 2)
    window.shot("6-reading")
    driver.click("[data-reply-start]")
    window.shown("[data-reply-dock] textarea", 10)
    window.type("[data-reply-dock] textarea", "Saturday it is, then.")
    window.shot("7-replying")
    window.type("[data-reply-dock] textarea", CONTROL + ENTER + NULL)
    sent = servers.wait_sent(60)
    check("the reply reaches the SMTP server", len(sent["messages"]), 1)
    check("from the account's address to the one who wrote last",
          sent["envelopes"][0].split() if sent["envelopes"] else None,
          [f"alice@{DOMAIN}", f"carol@{DOMAIN}"])
    check("and a copy lands in Dovecot's Sent", servers.wait_kept("Re: Trip plans", 30),
          ["Re: Trip plans"])
    window.shot("8-sent")


def search(window):
    search_box = 'input[aria-label="Search all accounts"]'
    window.type(search_box, "Lunch")
    rows = window.wait_rows(lambda rows: rows == ["Lunch on Friday"], 15)
    check("searching finds the one conversation", rows, ["Lunch on Friday"])
    check("under the search's title", window.text("[data-title]"), "Results for “Lunch”")
    window.shot("9-search")
    window.type(search_box, CONTROL + "a" + NULL + "\ue003")  # select all, backspace
    rows = window.wait_rows(lambda rows: len(rows) == 3, 15)
    check("clearing the search brings the inbox back", len(rows), 3)


def archive_and_undo(window):
    driver = window.driver
    driver.run("""
      const row = [...document.querySelectorAll('[data-conversation]')].find(
        (r) => r.querySelector('[data-subject]')?.textContent.trim() === 'Tickets');
      row?.click(); done(Boolean(row));""")
    window.shown('[data-reader-pane] button[aria-label="Archive"]', 10)
    driver.click('[data-reader-pane] button[aria-label="Archive"]')
    rows = window.wait_rows(lambda rows: "Tickets" not in rows, 15)
    check("archiving takes the conversation out of the inbox", "Tickets" in rows, False)
    toast = wait_for(driver, TEXT.replace("arguments[0]", "'[data-toast]'"), 10,
                     lambda text: bool(text) and "Archived" in text)
    check("with an Undo offer",
          bool(toast) and toast.startswith("Archived") and toast.endswith("Undo"), True)
    window.shot("10-archived")
    driver.run(WATCH_TOASTS)
    check("Undo is pressed", window.press("[data-toast]", "Undo"), True)
    # The sync carries the move to the server at once; the message keeps its row under the
    # server's new id, so Undo still finds it and puts it back.
    deadline = time.time() + 15
    while "Tickets" not in window.rows() and time.time() < deadline:
        time.sleep(0.25)
    back = "Tickets" in window.rows()
    check("Undo brings it back", back, True)
    window.shot("11-undone")
    return back


def palette(window):
    driver = window.driver
    window.type('input[aria-label="Search all accounts"]', CONTROL + "k" + NULL)
    check("Ctrl+K opens the command palette", window.shown("[data-palette]", 10), True)
    window.type('[data-palette] input[role="combobox"]', "go sent")
    window.shot("12-palette")
    window.type('[data-palette] input[role="combobox"]', ENTER)
    check("the palette closes as its row runs",
          wait_for(driver, "done(!document.querySelector('[data-palette]'))", 10), True)
    rows = window.wait_rows(lambda rows: rows == ["Re: Trip plans"], 30)
    check("and Sent is shown, with the reply in it", (window.text("[data-title]"), rows),
          ("Sent", ["Re: Trip plans"]))
    window.shot("13-sent-view")


def change_settings(window):
    window.press("aside", "Settings")
    check("Settings opens", window.shown("[data-settings] [data-pane=general]"), True)
    window.press("[data-settings] nav", "Accounts")
    window.press("[data-account-card]", "Edit")
    window.shown("[data-edit-form] textarea")
    window.type("[data-edit-form] textarea", "Alice, at home")
    window.press("[data-edit-form]", "Save")
    check("the edit is saved", wait_for(window.driver,
                                         "done(!document.querySelector('[data-edit-form]'))",
                                         10), True)
    window.press("[data-settings] nav", "Privacy")
    window.shown("[data-pane=privacy]")
    window.driver.click('[data-pane=privacy] button[aria-label="Show sender photos"]')
    check("sender photos are switched on",
          wait_for(window.driver, """done(document.querySelector(
            '[data-pane=privacy] button[aria-label="Show sender photos"]')
            ?.getAttribute('aria-checked'));""", 10, lambda on: on == "true"), "true")
    window.shot("14-settings")
    window.driver.click('[data-settings] button[aria-label="Close"]')
    check("Settings closes", wait_for(window.driver,
                                      "done(!document.querySelector('[data-settings]'))", 10), True)


def still_there(window, inbox):
    window.wait_ready()
    rows = window.wait_rows(lambda rows: len(rows) >= len(inbox), 30)
    check("after a restart the inbox is still there", rows, inbox)
    check("and the account with its name", window.text("[data-account] button .truncate"),
          "Home mail")
    window.press("aside", "Settings")
    window.shown("[data-settings] [data-pane=general]")
    window.press("[data-settings] nav", "Privacy")
    window.shown("[data-pane=privacy]")
    check("sender photos are still on", window.driver.run("""done(document.querySelector(
      '[data-pane=privacy] button[aria-label="Show sender photos"]')?.getAttribute('aria-checked'));
      """), "true")
    window.press("[data-settings] nav", "Accounts")
    window.press("[data-account-card]", "Edit")
    window.shown("[data-edit-form] textarea")
    check("and so is the signature", window.value("[data-edit-form] textarea"), "Alice, at home")
    window.shot("15-after-restart")


def html_message(sender, subject, message_id, html):
    date = email.utils.formatdate(localtime=True)
    return (f"From: {sender}\nTo: Alice <alice@{DOMAIN}>\nSubject: {subject}\nDate: {date}\n"
            f"Message-ID: {message_id}\nMIME-Version: 1.0\n"
            f"Content-Type: text/html; charset=utf-8\n\n{html}\n")


# The page's point over the middle of the element in the open message's frame.
IN_FRAME = """
const [css] = arguments;
const frame = document.querySelector('[data-reader-pane] iframe');
const box = frame?.getBoundingClientRect();
const at = frame?.contentDocument?.querySelector(css)?.getBoundingClientRect();
done(at ? [box.left + at.left + at.width / 2, box.top + at.top + at.height / 2] : null);
"""

FRAME_READY = """
const [css] = arguments;
const frame = document.querySelector('[data-reader-pane] iframe');
done(Boolean(frame && frame.getBoundingClientRect().height > 0 &&
             frame.contentDocument?.querySelector(css)));
"""


def composer_without_account(window, program, env):
    driver = window.driver
    driver.run(WATCH_TOASTS)
    window.press("header", "New message")
    toasts = wait_for(driver, "done(window.e2eToasts);", 10, bool)
    check("New message with no account says one is needed",
          (toasts or [None])[0], "Add an account first: messages are written from one.")
    check("and opens no composer", window.driver.run(SHOWN, "[data-compose]"), False)
    # A mail link handed over by the system still opens one.
    subprocess.run([program, f"mailto:bob@{DOMAIN}?subject=Hello"], env=env, timeout=30,
                   capture_output=True)
    check("a mail link opens the composer", window.shown("[data-compose]", 15), True)
    window.type('[data-compose] input[aria-label="Subject"]', " there")
    window.driver.click('[data-compose] button[aria-label="Close"]')
    check("closing it says there's no account to keep it under", wait_for(
        driver, TEXT.replace("arguments[0]", "'[data-compose] [role=alert]'"), 10, bool),
          "There's no account to keep this message under as a draft. Add an account, or "
          "discard it.")
    check("while the window's own close button stays within reach", driver.run("""
      const button = document.querySelector('[data-window-controls] button[aria-label="Close"]');
      const box = button.getBoundingClientRect();
      done(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)
        ?.closest('button') === button);"""), True)
    window.shot("0-composer-without-account")
    window.press("[data-compose]", "Discard")
    check("Discard closes it", wait_for(driver, "done(!document.querySelector('[data-compose]'))",
                                        10), True)


def links_in_mail(window, servers, work):
    driver = window.driver
    servers.save(work, "INBOX", html_message(
        "Bank <news@mybank.com>", "Sign in again", "<links@mybank.com>",
        '<p>Sign in at <a href="https://www.mybank.net/login">www.mybank.com</a> today, or read '
        '<a id="help" href="https://www.mybank.com/help">the help pages</a>.</p>'))
    servers.save(work, "INBOX", html_message(
        "Bank <alerts@alerts.example>", "Account locked", "<danger@alerts.example>",
        '<p>Unlock it at <a href="https://login.verify-account.net/">www.mybank.com</a>.</p>'))
    rows = window.wait_rows(lambda rows: "Account locked" in rows and "Sign in again" in rows, 60)
    check("new mail with links comes in", "Sign in again" in rows and "Account locked" in rows,
          True)

    driver.run(OPEN, "Sign in again")
    check("its body is shown", wait_for(driver, FRAME_READY, 20, bool, "a[data-check]"), True)
    driver.frame("[data-reader-pane] iframe")
    driver.click("a[data-check]")
    driver.frame(None)
    check("a link whose text names another site opens the check dialog", wait_for(
        driver, "done(document.querySelector('[role=dialog]')?.textContent ?? null);", 10, bool),
          "Check this link The link says mybank.com, but goes to a different site. "
          "www.mybank.nethttps://www.mybank.net/loginCancelOpen link")
    window.shot("16-check-this-link")
    window.press("[role=dialog]", "Cancel")
    wait_for(driver, "done(!document.querySelector('[role=dialog]'))", 10)

    point = driver.run(IN_FRAME, "a[data-check]")
    driver.real_click(point[0], point[1], 3)
    menu = wait_for(driver, "done([...document.querySelectorAll('[role=menu] [role=menuitem]')]"
                    ".map((item) => item.textContent.trim()));", 10, bool)
    check("a right click over a link opens the program's menu", menu,
          ["Open link", "Copy link address"])
    window.shot("17-link-menu")
    driver.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: "
               "true})); done(null);")

    driver.run(OPEN, "Account locked")
    check("the dangerous email's body is shown",
          wait_for(driver, FRAME_READY, 20, bool, "a[data-off]"), True)
    driver.run(WATCH_TOASTS)
    driver.frame("[data-reader-pane] iframe")
    driver.click("a[data-off]")
    driver.frame(None)
    toasts = wait_for(driver, "done(window.e2eToasts);", 10, bool)
    check("a link in a dangerous email only says links are off", (toasts or [None])[0],
          "Links are off because this could be a scam. Press It's safe to turn them on.")
    window.shot("18-links-off")

    # The mouse's own back and forward buttons over a message, which WebKit hands no script.
    for button, subject, body in [(8, "Sign in again", "a[data-check]"),
                                  (9, "Account locked", "a[data-off]")]:
        point = driver.run(IN_FRAME, "p")
        driver.real_click(point[0], point[1], button)
        check(f"mouse button {button} over the body brings {subject} back", (wait_for(
            driver, SELECTED, 10, lambda s: s and s[0] == subject) or [None])[0], subject)
        wait_for(driver, FRAME_READY, 20, bool, body)


# The pictures of the open message's frame: whether each is drawn (a source, and not marked as
# one that failed), its drawn height and how many pixels wide it came.
PICTURES = """
const doc = document.querySelector('[data-reader-pane] iframe')?.contentDocument;
done(doc ? [...doc.querySelectorAll('img')].map((img) => ({
  src: img.hasAttribute('src') && !img.hasAttribute('data-broken'),
  height: Math.round(img.getBoundingClientRect().height), width: img.naturalWidth })) : null);
"""


TEXT_OF_NOTICE = """
done(document.querySelector('[data-reader-pane] [data-pictures-notice]')?.textContent.trim() ?? null);
"""


def pictures(window, servers, work):
    driver = window.driver
    where = servers.where
    origin = f"https://{where['web_host']}:{where['web_port']}"
    header = os.path.join(work, "header.png")
    with open(header, "wb") as out:
        out.write(png(600, 120))
    servers.ask("script " + json.dumps({"path": "/news/header.png", "headers": [
        ["Content-Type", "image/png"]], "body_file": header}))
    servers.ask("script " + json.dumps({"path": "/news/gone.png", "status": 404}))
    servers.ask("script " + json.dumps({"path": "/news/footer.png", "headers": [
        ["Content-Type", "image/png"]], "body_file": header}))
    # The same server by its address on this computer, which pictures are never asked from.
    local = f"https://127.0.0.1:{where['web_port']}"
    servers.save(work, "INBOX", html_message(
        f"News <news@{DOMAIN}>", "This week's news", "<news@example.org>",
        f'<p><img src="{origin}/news/header.png" width="600" height="120"></p><p>Hello.</p>'
        f'<p><img src="{origin}/news/gone.png" width="600" height="300"></p>'
        f'<p><img src="{origin}/news/gone.png" width="480" height="300" '
        'style="display:block;border:1px solid #ccc"></p>'
        f'<p><img src="{local}/news/footer.png" width="480" height="100"></p>'))
    window.wait_rows(lambda rows: "This week's news" in rows, 60)
    driver.run(OPEN, "This week's news")
    check("a newsletter's pictures wait to be asked for",
          window.shown("[data-reader-pane] [data-show-images]", 20), True)
    time.sleep(1)
    nothing = {"src": False, "height": 0, "width": 0}
    check("and take no room meanwhile, even one its own style sets as a block",
          driver.run(PICTURES), [nothing] * 4)
    check("nothing is asked of the sender's server", "/news/" in servers.ask("web-log")["log"],
          False)
    window.shot("19-pictures-held-back")
    window.press("[data-reader-pane]", "Show images")
    # Once the frame has loaded with all it could get.
    shown = wait_for(driver, PICTURES, 20,
                     lambda p: p and p[0]["width"] == 600 and not p[1]["src"])
    check("once asked, the picture comes from the sender's server, and those it can't have "
          "collapse to nothing", shown, [{"src": True, "height": 120, "width": 600}] + [nothing] * 3)
    check("the one on this computer is never asked for",
          "/news/footer.png" in servers.ask("web-log")["log"], False)
    check("and the reader says why pictures are missing", wait_for(
        driver, TEXT_OF_NOTICE, 10, bool),
          "Pictures on this computer or a private network aren't shown: Envelark loads pictures "
          "only from the public internet. Others couldn't be loaded.")
    window.shot("20-pictures-shown")
    window.press("aside", "Settings")
    window.press("[data-settings] nav", "Privacy")
    window.shown("[data-pane=privacy]")
    check("loading them by themselves is off, and says where they come from", driver.run("""
      const button = document.querySelector(
        '[data-pane=privacy] button[aria-label="Load images automatically"]');
      done([button?.getAttribute('aria-checked'),
            document.querySelector('[data-pane=privacy]').textContent.includes(
              "Loaded from the senders' servers, which can see when you open an email.")]);"""),
          ["false", True])
    window.driver.click('[data-settings] button[aria-label="Close"]')


SELECTED = """
const row = document.querySelector('[data-conversation][aria-current="true"]');
done([row?.querySelector('[data-subject]')?.textContent.trim() ?? null,
      document.activeElement === row]);
"""


def keys(window):
    driver = window.driver
    rows = driver.run(ROWS)
    driver.run(OPEN, rows[0]["subject"])
    window.shown('[data-conversation][aria-current="true"]')
    window.type('[data-conversation][aria-current="true"]', ARROW_DOWN)
    check("the down arrow selects the next conversation, and the focus follows",
          wait_for(driver, SELECTED, 10, lambda s: s and s[0] == rows[1]["subject"]),
          [rows[1]["subject"], True])
    window.type('input[aria-label="Search all accounts"]', "x")
    # From the keyboard itself: WebDriver's typing puts the focus back into the field it types in.
    subprocess.run(["xdotool", "key", "Escape"], check=True)
    time.sleep(0.5)
    check("Escape leaves the search field", driver.run(
        "done(document.activeElement?.getAttribute('aria-label') ?? null);"),
          None)


def main():
    options = test_options("servers")
    work = tempfile.mkdtemp(prefix="envelark-new-user-")
    log = open(os.path.join(options.output, "new-user.log"), "w")
    servers = MailServers([options.servers, "--discovery", DOMAIN], log)
    where = servers.where
    servers.save(work, "INBOX", message(f"Bob <bob@{DOMAIN}>", "Trip plans",
                                        "<trip-1@example.org>", "Shall we go on Saturday?"))
    servers.save(work, "INBOX", message(f"Carol <carol@{DOMAIN}>", "Re: Trip plans",
                                        "<trip-2@example.org>", "Saturday suits me.",
                                        replying_to="<trip-1@example.org>"))
    servers.ask("doveadm flags add -u alice \\Seen mailbox INBOX ALL")
    servers.save(work, "INBOX", message(f"Dan <dan@{DOMAIN}>", "Lunch on Friday",
                                        "<lunch@example.org>", "Noon at the usual place?"))
    servers.save(work, "INBOX", message(f"Eve <eve@{DOMAIN}>", "Tickets",
                                        "<tickets@example.org>", "Your tickets are attached."))

    env = discovery_environment(work, where)
    driver_process, driver = start_driver(options.driver, env, log)
    window = Window(driver, options.output)
    try:
        driver.start(options.program)
        window.wait_ready()
        composer_without_account(window, options.program, env)
        add_the_account(window, servers)
        first_sync(window)
        read_and_reply(window, servers)
        search(window)
        back = archive_and_undo(window)
        palette(window)
        change_settings(window)
        first = children_of(driver_process.pid)
        driver.stop()
        # The first program must have ended, or the second would hand itself over to it.
        check("closing the session ends the program", wait_until_gone(first, 60), True)
        driver.start(options.program)
        still_there(window, ["Lunch on Friday", "Re: Trip plans"] + (["Tickets"] if back else []))
        window.driver.click('[data-settings] button[aria-label="Close"]')
        links_in_mail(window, servers, work)
        pictures(window, servers, work)
        keys(window)
    except BaseException:
        finish(driver_process, driver, servers, log)
        raise
    return finish(driver_process, driver, servers, log)


if __name__ == "__main__":
    sys.exit(main())
