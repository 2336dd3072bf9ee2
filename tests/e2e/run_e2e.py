"""Starts the real envelark under WebDriver with a fresh data directory and checks, through the
page bridge, that the page is shown, commands round-trip, events arrive, the page's rights hold,
raw-body calls work and a second start hands its arguments over: a mail link becomes a compose
request the page takes, an activation URL without the right key does nothing. It checks the tray
item a StatusNotifierWatcher of its own receives (run it inside dbus-run-session), the desktop
entries where the XDG folders say, a start without a usable runtime folder, and that the tray's
menu quits. Leaves a screenshot behind."""

import os
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sni_watcher  # noqa: E402
from webdriver import (CALL, LISTEN, WAIT_EVENT, check, failures, passes,  # noqa: E402
                       start_driver, stop_driver, test_options)


def query_default(env, mime_type):
    answer = subprocess.run(["xdg-mime", "query", "default", mime_type], env=env,
                            capture_output=True, text=True, timeout=30)
    return answer.stdout.strip()


def second_start(env, program, *arguments):
    return subprocess.run([program, *arguments], env=env, timeout=30,
                          capture_output=True).returncode


def desktop_checks(driver, env, program):
    entry = os.path.join(env["XDG_DATA_HOME"], "applications", "com.envelark.mailclient.desktop")
    check("the launcher entry is where XDG_DATA_HOME says", os.path.isfile(entry), True)
    check("the envelark: links are the program's own",
          query_default(env, "x-scheme-handler/envelark"), "com.envelark.mailclient.desktop")
    mimeapps = os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list")
    with open(mimeapps) as text:
        check("mail links stay the user's choice until asked", "mailto" in text.read(), False)
    check("choose_mail_app makes Envelark the mail app",
          driver.run(CALL, "choose_mail_app", {}), {"ok": "Envelark now opens your email links."})
    check("xdg-mime names Envelark for mail links",
          query_default(env, "x-scheme-handler/mailto"), "com.envelark.mailclient.desktop")
    autostart = os.path.join(env["XDG_CONFIG_HOME"], "autostart", "com.envelark.mailclient.desktop")
    check("start at login is off at first", driver.run(CALL, "autostart_enabled", {}), {"ok": False})
    check("set_autostart on", driver.run(CALL, "set_autostart", {"on": True}), {"ok": None})
    with open(autostart) as text:
        check("the autostart entry starts in the background",
              f'"{os.path.realpath(program)}" --background' in text.read(), True)
    check("start at login reads on", driver.run(CALL, "autostart_enabled", {}), {"ok": True})
    check("set_autostart off", driver.run(CALL, "set_autostart", {"on": False}), {"ok": None})
    check("the autostart entry is gone", os.path.exists(autostart), False)


def activation_checks(driver, env, program):
    with sqlite3.connect(os.path.join(env["ENVELARK_DATA_DIR"], "mail.db")) as db:
        (key,) = db.execute(
            "SELECT value FROM settings WHERE key = 'notifications.action_key'").fetchone()
    check("the action key is made", len(key), 32)
    second_start(env, program, "envelark://archive/1?k=wrong")
    second_start(env, program, "envelark://archive/1")
    second_start(env, program, f"envelark://archive/1?k={key}")
    # Only the keyed one acts. This store holds no conversation 1, so the archive fails and
    # says so; archiving itself is shown against a real store by the activation tests.
    notice = driver.run(WAIT_EVENT, "mail-notice")
    check("only the URL with the right key acts",
          notice.get("event") if isinstance(notice, dict) else notice, "mail-notice")
    check("and only once", driver.run(WAIT_EVENT, "mail-notice"), "no event")


def runtime_folder_checks(env, work, program):
    other = dict(env)
    other["XDG_RUNTIME_DIR"] = os.path.join(work, "no-such-folder")
    other["ENVELARK_DATA_DIR"] = os.path.join(work, "data-2")
    errors_path = os.path.join(work, "no-runtime-folder.log")
    with open(errors_path, "w") as errors:
        first = subprocess.Popen([program, "--background"], env=other, stderr=errors,
                                 stdout=subprocess.DEVNULL)
    try:
        time.sleep(3)
        check("without a usable runtime folder the program still starts", first.poll(), None)
        check("and a second start still finds it", second_start(other, program), 0)
    finally:
        first.terminate()
        first.wait(20)
    with open(errors_path) as errors:
        check("with one warning line", sum("XDG_RUNTIME_DIR" in line for line in errors), 1)


VISIBILITY = """
const [want] = arguments;
const wait = (tries) => document.visibilityState === want || !tries
  ? done(document.visibilityState) : setTimeout(() => wait(tries - 1), 50);
wait(100);
"""


def tray_checks(watcher, driver, env, program):
    deadline = time.time() + 10
    while not watcher.items and time.time() < deadline:
        time.sleep(0.1)
    check("the tray item registered with the watcher", len(watcher.items) >= 1, True)
    if not watcher.items:
        return
    item = watcher.items[0]
    props = sni_watcher.item_properties(item)
    check("the tray item's title", str(props.get("Title")), "Envelark")
    entries = sni_watcher.menu_entries(item)
    check("the tray menu", [label for _, label in entries],
          ["Open Envelark", "-", "Quit Envelark"])
    pid = sni_watcher.process_of(item)
    check("closing the window with the tray there",
          driver.run(CALL, "plugin:window|close", {}), {"ok": None})
    check("hides it", driver.run(VISIBILITY, "hidden"), "hidden")
    check("a second start without arguments", second_start(env, program), 0)
    check("shows it again", driver.run(VISIBILITY, "visible"), "visible")
    sni_watcher.click(item, entries[-1][0])
    deadline = time.time() + 15
    while os.path.exists(f"/proc/{pid}") and time.time() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().split(") ")[1].startswith("Z"):
                    break  # ended, waiting for its parent
        except OSError:
            break
        time.sleep(0.1)
    ended = True
    try:
        with open(f"/proc/{pid}/stat") as stat:
            ended = stat.read().split(") ")[1].startswith("Z")
    except OSError:
        pass
    check("Quit Envelark ends the program", ended, True)


def main():
    options = test_options()
    watcher = sni_watcher.start()

    work = tempfile.mkdtemp(prefix="envelark-e2e-")
    env = dict(os.environ)
    for name, sub in [("ENVELARK_DATA_DIR", "data"), ("XDG_RUNTIME_DIR", "runtime"),
                      ("HOME", "home"), ("XDG_DATA_HOME", "xdg-data"),
                      ("XDG_CACHE_HOME", "xdg-cache"), ("XDG_CONFIG_HOME", "xdg-config")]:
        env[name] = os.path.join(work, sub)
        os.makedirs(env[name], mode=0o700, exist_ok=True)
    log_path = os.path.join(options.output, "envelark.log")
    log = open(log_path, "w")
    driver_process, driver = start_driver(options.driver, env, log)
    try:
        driver.start(options.program)

        shown = driver.run("""
          const wait = () => window.envelarkNative && document.getElementById("app")
            ? done({ title: document.title, bridge: typeof window.envelarkNative.invoke })
            : setTimeout(wait, 50);
          wait();""")
        check("the embedded page is shown with the bridge", shown,
              {"title": "Envelark", "bridge": "function"})

        check("the page has the configured size, the resizing frame around it",
              driver.run("done([innerWidth, innerHeight]);"), [1440, 900])
        windows = subprocess.run(["xdotool", "search", "--class", "Envelark"], text=True,
                                 capture_output=True).stdout.split()
        facts = subprocess.run(["xprop", "-id", windows[-1], "WM_CLASS", "_NET_WM_ICON"],
                               text=True, capture_output=True).stdout if windows else ""
        check("the window carries the class the launcher entry names",
              'WM_CLASS(STRING) = "envelark", "Envelark"' in facts, True)
        check("and the program's icon", "_NET_WM_ICON(CARDINAL) = " in facts, True)

        check("set_setting answers null",
              driver.run(CALL, "set_setting", {"key": "block_images", "value": "on"}), {"ok": None})
        check("get_setting reads it back",
              driver.run(CALL, "get_setting", {"key": "block_images"}), {"ok": "on"})
        check("an argument error comes back as its text",
              driver.run(CALL, "get_setting", {"value": 1}),
              {"err": "invalid args `key` for command `get_setting`: missing field `key`"})
        check("unknown commands are refused",
              driver.run(CALL, "Get_setting", {}), {"err": "command Get_setting not found"})
        check("shell operations outside the page's rights are refused",
              driver.run(CALL, "plugin:window|set_size", {}),
              {"err": "Command plugin:window|set_size not allowed by ACL"})
        check("the app's version",
              driver.run("window.envelarkNative.appVersion().then(done, (e) => done({ e }))"),
              "0.2.1")
        check("a raw-body call reaches its command",
              driver.run("""
                window.envelarkNative.invokeRaw("stage_attachment", new Uint8Array([1, 2]).buffer,
                  { "x-file-name": "a%20b.txt", "x-file-type": "text/plain" })
                  .then((ok) => done({ size: ok.size, name: ok.name, mimeType: ok.mimeType }),
                        (err) => done({ err }));"""),
              {"size": 2, "name": "a b.txt", "mimeType": "text/plain"})
        driver.run(LISTEN, ["compose-requested", "mail-notice"])
        driver.run("""
          window.e2eEvents = [];
          window.envelarkNative.listen("window-resized",
            (event) => window.e2eEvents.push({ event: event.event, payload: event.payload }))
            .then(() => done(null));""")
        driver.request("POST", f"/session/{driver.session}/window/rect",
                       {"width": 1300, "height": 850})
        check("an event reaches the page",
              driver.run("""
                const wait = (tries) => window.e2eEvents.length || !tries
                  ? done(window.e2eEvents[0] || "no event") : setTimeout(() => wait(tries - 1), 50);
                wait(100);"""),
              {"event": "window-resized", "payload": None})
        check("the page's own script runs inside the shell",
              driver.run("done(Boolean(document.getElementById('app').__vue_app__))"),
              True)
        time.sleep(0.5)  # let the last change paint
        driver.screenshot(os.path.join(options.output, "main-window.png"))

        second = subprocess.run([options.program, "mailto:someone@example.com"], env=env,
                                timeout=30, capture_output=True)
        check("a second start ends at once with code 0", second.returncode, 0)
        deadline = time.time() + 10
        handed = False
        while time.time() < deadline and not handed:
            log.flush()
            with open(log_path) as text:
                handed = "a second start handed over 1 arguments" in text.read()
            time.sleep(0.1)
        check("the running instance received the second start's argument", handed, True)
        check("the mail link reached the page as a compose request",
              driver.run(WAIT_EVENT, "compose-requested"),
              {"event": "compose-requested", "payload": None})
        # The page takes the parked request itself and opens the composer with it.
        check("the composer opens with the mail link's address",
              driver.run("""
                const shown = () =>
                  document.querySelector('[data-recipient][title="someone@example.com"]') !== null;
                const wait = (tries) => shown() || !tries ? done(shown())
                  : setTimeout(() => wait(tries - 1), 100);
                wait(100);"""),
              True)
        check("and the request was taken once",
              driver.run(CALL, "take_pending_compose", {}), {"ok": None})

        desktop_checks(driver, env, options.program)
        activation_checks(driver, env, options.program)
        # The tray's Quit ends the program under test; a start of its own follows.
        tray_checks(watcher, driver, env, options.program)
        runtime_folder_checks(env, work, options.program)
    finally:
        stop_driver(driver_process, driver)
        log.close()
    print(f"{len(passes)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
