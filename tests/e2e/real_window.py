"""What the whole-program tests of the real window share: the mail servers' helper, the
program's environment with an empty data folder and the test authorities trusted, waiting on
the page, and screenshots."""

import email
import imaplib
import json
import os
import ssl
import subprocess
import tempfile
import time

from webdriver import CALL, check, failures, passes, start_driver, stop_driver, test_options


class MailServers:
    """Dovecot, the SMTP sink and the HTTPS server standing for the outside web services,
    through the helper built on the C++ tests' server harness (mail_servers.cpp)."""

    def __init__(self, helper, log):
        """`helper`: its path, or its path and arguments."""
        command = helper if isinstance(helper, list) else [helper]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=log, text=True)
        self.where = self.ask(None)

    def ask(self, request):
        if request is not None:
            self.process.stdin.write(request + "\n")
            self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the mail servers' helper ended; see its log")
        return json.loads(line)

    def save(self, work, mailbox, message):
        path = os.path.join(work, "message.eml")
        with open(path, "w", newline="") as out:
            out.write(message.replace("\n", "\r\n"))
        self.ask(f"save alice {mailbox} {path}")

    def wait_sent(self, limit):
        """What the SMTP sink received, once it has any or the limit has passed."""
        deadline = time.time() + limit
        sent = self.ask("sent")
        while not sent["messages"] and time.time() < deadline:
            time.sleep(0.5)
            sent = self.ask("sent")
        return sent

    def wait_kept(self, subject, limit):
        """The subjects in Dovecot's Sent that carry `subject`, once there are any or the limit
        has passed."""
        deadline = time.time() + limit
        kept = sent_folder(self.where["imaps_port"], self.where["imap_ca"], subject)
        while not kept and time.time() < deadline:
            time.sleep(0.5)
            kept = sent_folder(self.where["imaps_port"], self.where["imap_ca"], subject)
        return kept

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()


def sent_folder(port, ca_file, subject):
    """The subjects in Dovecot's Sent that carry `subject`, read over TLS as alice."""
    context = ssl.create_default_context(cafile=ca_file)
    with imaplib.IMAP4_SSL("localhost", port, ssl_context=context) as imap:
        imap.login("alice", "secret")
        imap.select("Sent", readonly=True)
        _, found = imap.search(None, "SUBJECT", f'"{subject}"')
        subjects = []
        for number in found[0].split():
            _, data = imap.fetch(number, "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            subjects.append(email.message_from_bytes(data[0][1])["Subject"])
        return subjects


def program_environment(work, where):
    """The program's environment: its own data, cache and configuration folders under `work`,
    and the servers' test authorities trusted in place of the system's."""
    env = dict(os.environ)
    for name, sub in [("ENVELARK_DATA_DIR", "data"), ("XDG_DATA_HOME", "xdg-data"),
                      ("XDG_CACHE_HOME", "xdg-cache"), ("XDG_CONFIG_HOME", "xdg-config")]:
        env[name] = os.path.join(work, sub)
        os.makedirs(env[name], mode=0o700, exist_ok=True)
    env["SSL_CERT_FILE"] = authorities(work, where, "test-authorities.pem", "imap_ca", "smtp_ca")
    return env


def authorities(work, where, file_name, *names):
    """One PEM file under `work` holding the servers' authorities of those names; its path."""
    bundle = os.path.join(work, file_name)
    with open(bundle, "w") as out:
        for name in names:
            with open(where[name]) as authority:
                out.write(authority.read())
    return bundle


# Scripts of the page's gestures and reads, for driver.run.

# Clicks the enabled button whose text is the label inside the element the selector names.
PRESS = """
const [within, label] = arguments;
const scope = document.querySelector(within);
const found = scope && [...scope.querySelectorAll('button')].find(
  (b) => b.textContent.trim() === label && !b.disabled);
if (found) found.click();
done(Boolean(found));
"""

SHOWN = "done(document.querySelector(arguments[0]) !== null);"

TEXT = "done(document.querySelector(arguments[0])?.textContent.trim() ?? null);"

# Opens the conversation whose subject is given; whether there was one.
OPEN = """
const [subject] = arguments;
const row = [...document.querySelectorAll('[data-conversation]')].find(
  (r) => r.querySelector('[data-subject]')?.textContent.trim() === subject);
row?.click();
done(Boolean(row));
"""

# Notes every text the toast takes, from now on.
WATCH_TOASTS = """
window.e2eToasts = [];
const note = () => {
  const text = document.querySelector('[data-toast]')?.textContent.trim();
  if (text && window.e2eToasts.at(-1) !== text) window.e2eToasts.push(text);
};
new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
note();
done(null);
"""


def wait_for(driver, script, limit, good=bool, *arguments):
    """Runs a script that calls done(value) until `good` takes the value; the last value."""
    deadline = time.time() + limit
    while True:
        value = driver.run(script, *arguments)
        if good(value) or time.time() > deadline:
            return value
        time.sleep(0.25)


def wait_for_page(driver):
    driver.run("""
      const wait = () => window.envelarkNative && document.getElementById("app")
        ? done(null) : setTimeout(wait, 50);
      wait();""")


def screenshot(driver, output, name):
    time.sleep(0.5)  # let the last change paint
    driver.screenshot(os.path.join(output, f"{name}.png"))


def password_account(where, user):
    """The arguments of add_password_account for a user of the servers' helper (password
    "secret", address user@example.org), as the add-account dialog sends them."""
    return {"details": {"label": "", "glyph": "home", "hue": 245, "chroma": 0.14},
            "address": f"{user}@example.org", "password": "secret",
            "servers": {"imap": where["imaps"], "smtp": where["smtp"], "username": user}}


def add_alice(driver, where):
    """Adds alice's password account on the local Dovecot and SMTP server through the bridge
    command the add-account dialog calls; the call's {ok} or {err}."""
    return driver.run(CALL, "add_password_account", password_account(where, "alice"))


def finish(driver_process, driver, servers, log):
    """Stops the driver, the program and the servers; the test's exit status."""
    stop_driver(driver_process, driver)
    servers.stop()
    log.close()
    print(f"{len(passes)} passed, {len(failures)} failed")
    return 1 if failures else 0


def run_with_alice(name, mail, steps, prepare=None):
    """A test on the real window: the servers' helper started with `mail` ({mailbox: [message]})
    saved for alice, the program started on an empty data folder and alice's account added, then
    `steps(driver, output)`. Its log is `name`.log in the output folder; the test's exit status.
    `prepare(servers, work, env)`, when given, runs before the program starts: it can save mail
    that needs the servers' places, script the web server and add to the program's environment."""
    options = test_options("servers")
    work = tempfile.mkdtemp(prefix=f"envelark-{name}-")
    log = open(os.path.join(options.output, f"{name}.log"), "w")
    servers = MailServers(options.servers, log)
    for mailbox, messages in mail.items():
        for message in messages:
            servers.save(work, mailbox, message)
    env = program_environment(work, servers.where)
    if prepare:
        prepare(servers, work, env)
    driver_process, driver = start_driver(options.driver, env, log)
    try:
        driver.start(options.program)
        wait_for_page(driver)
        check("the password account is added", add_alice(driver, servers.where), {"ok": 1})
        steps(driver, options.output)
    except BaseException:
        finish(driver_process, driver, servers, log)
        raise
    return finish(driver_process, driver, servers, log)
