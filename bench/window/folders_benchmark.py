"""An account of 1,000 folders in the real window: the real envelark against the test Dovecot
with one account of 1,000 folders of 20 messages each, once its first sync has ended. Expands the
account's folders in the sidebar and opens the last folder, timing each from the click to the
second animation frame after it shows, and reads the WebKit web process's memory (RSS and PSS,
from /proc) after each. Then the same for an account with its mail in one folder of 10,000
messages, for the comparison, and the ratio of the web process's sizes. It only prints; no time
or size fails it. Run it under Xvfb with a keyring of its own (the CMake target
window_folders_benchmark does), on the release build.

Each account gets a program of its own, started by WebKitWebDriver on an empty data folder, as the
whole-program tests start it."""

import argparse
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from real_window import MailServers, add_alice, program_environment, wait_for, wait_for_page  # noqa: E402
import webdriver  # noqa: E402

# Clicks the element the selector names and answers the milliseconds until the page shows what
# is asked for, at the second animation frame after (when that frame is drawn): with `count`
# given, the account's folder rows down to the sidebar's bottom or `count` of them (the sidebar
# draws only the rows near its view); with `current` given, that folder marked as the current
# page and a conversation whose subject starts with `subject`. (The page's policy allows no
# script made from text.)
TIME_CLICK = """
const [css, count, current, subject] = arguments;
const filled = () => {
  const rows = document.querySelectorAll('[data-account] [data-folder]');
  const nav = document.querySelector('nav[aria-label=Mailboxes]').getBoundingClientRect();
  return rows.length >= count
    || (rows.length > 0 && rows[rows.length - 1].getBoundingClientRect().bottom >= nav.bottom);
};
const shown = () => (count === null || filled())
  && (!current || document.querySelector(current)?.getAttribute('aria-current') === 'page')
  && (!subject || [...document.querySelectorAll('[data-conversation] [data-subject]')]
        .some((s) => s.textContent.trim().startsWith(subject)));
const began = performance.now();
document.querySelector(css).click();
const tick = () => shown() ? requestAnimationFrame(() => requestAnimationFrame(
  () => done(performance.now() - began))) : requestAnimationFrame(tick);
requestAnimationFrame(tick);
"""

# Scrolls the sidebar to its end, as the user does to reach the last folder, and answers the
# folder rows drawn once the last one lies inside the view (or after five seconds). The end moves
# while the account's folders are still opening out.
TO_THE_END = """
const nav = document.querySelector('nav[aria-label=Mailboxes]');
const until = performance.now() + 5000;
const rows = () => [...document.querySelectorAll('[data-account] [data-folder]')];
const tick = () => {
  nav.scrollTop = nav.scrollHeight;
  const last = rows().at(-1)?.getBoundingClientRect();
  const view = nav.getBoundingClientRect();
  if ((!last || last.bottom > view.bottom || last.bottom < view.top) && performance.now() < until)
    return requestAnimationFrame(tick);
  done(rows().map((row) => [Number(row.getAttribute('data-folder')),
                            row.querySelector('.truncate')?.textContent.trim() ?? '']));
};
requestAnimationFrame(tick);
"""


def descendants(pid):
    """Every process under pid, by walking /proc's parent links."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        children = [child for child, of in parents.items() if of == parent]
        found += children
        frontier += children
    return found


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return ""


def web_process_memory(driver_pid):
    """The RSS and PSS in MB of the largest WebKit web process the program started (the one
    showing its page), from its smaps_rollup."""
    best = None
    for pid in descendants(driver_pid):
        if not name_of(pid).startswith("WebKitWebProces"):
            continue
        fields = {}
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    words = line.split()
                    if len(words) >= 2 and words[0].endswith(":"):
                        fields[words[0][:-1]] = int(words[1])
        except OSError:
            continue
        sizes = (fields.get("Rss", 0) / 1024, fields.get("Pss", 0) / 1024)
        if best is None or sizes[0] > best[0]:
            best = sizes
    return best


def stored_messages(env):
    path = os.path.join(env["ENVELARK_DATA_DIR"], "mail.db")
    try:
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30) as store:
            return store.execute("SELECT count(*) FROM messages").fetchone()[0]
    except sqlite3.Error:
        return 0


def first_sync_over(driver, env, messages, limit):
    """Waits until every message is stored and the account says it is up to date; the seconds
    it took, or None past the limit."""
    began = time.time()
    while time.time() - began < limit:
        accounts = driver.run(webdriver.CALL, "list_accounts", {}).get("ok") or []
        if stored_messages(env) >= messages and all(a["status"] == "up-to-date"
                                                    for a in accounts):
            return time.time() - began
        time.sleep(1)
    return None


def measure(options, name, fill, messages, folders, work):
    """One account's run: the servers' helper filled by `fill(servers)`, the program started and
    the account added, the first sync waited for, then the sidebar's expanding (to its `folders`
    rows, or as many as its view shows) and, scrolled to the end, the opening of the last folder
    that holds generated mail timed. Its figures."""
    log = open(os.path.join(work, f"{name}.log"), "w")
    servers = MailServers(options.servers, log)
    figures = {"name": name}
    try:
        fill(servers)
        env = program_environment(os.path.join(work, name), servers.where)
        driver_process, driver = webdriver.start_driver(options.driver, env, log)
        try:
            driver.start(options.program)
            wait_for_page(driver)
            if add_alice(driver, servers.where) != {"ok": 1}:
                raise RuntimeError("the account could not be added")
            figures["first sync s"] = first_sync_over(driver, env, messages, options.limit)
            time.sleep(2)  # the page's last refresh after the sync's events
            figures["web process after sync (RSS, PSS) MB"] = web_process_memory(driver_process.pid)
            figures["expand ms"] = driver.run(TIME_CLICK, "[data-account] button", folders, None,
                                              None)
            figures["folder rows drawn"] = driver.run(
                "done(document.querySelectorAll('[data-account] [data-folder]').length);")
            rows = driver.run(TO_THE_END)
            # The last folder of generated mail; with one folder, the inbox, listed first.
            last, label = ([row for row in rows if row[1].startswith("Project")][-1:]
                           or rows[:1])[0]
            figures["opened"] = label
            # The generated mail's subjects start with its folder's name, or the user's.
            figures["open last folder ms"] = driver.run(
                TIME_CLICK, f'[data-folder="{last}"]', None, f'[data-folder="{last}"]',
                f"{label if label.startswith('Project') else 'alice'} conversation")
            time.sleep(2)
            figures["web process after opening (RSS, PSS) MB"] = web_process_memory(
                driver_process.pid)
        finally:
            webdriver.stop_driver(driver_process, driver)
    finally:
        servers.stop()
        log.close()
    return figures


def show(figures):
    print(f"  {figures['name']}:")
    for key, value in figures.items():
        if key != "name":
            shown = (f"{value[0]:.0f} / {value[1]:.0f}" if isinstance(value, tuple)
                     else f"{value:.0f}" if isinstance(value, float) else value)
            print(f"    {key}: {shown}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="the envelark program (release build)")
    parser.add_argument("--driver", required=True, help="WebKitWebDriver")
    parser.add_argument("--servers", required=True, help="the e2e mail servers' helper")
    parser.add_argument("--folders", type=int, default=1000)
    parser.add_argument("--per-folder", type=int, default=20)
    parser.add_argument("--single", type=int, default=10000,
                        help="the messages of the one-folder account")
    parser.add_argument("--limit", type=int, default=900, help="seconds a first sync may take")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="envelark-folders-bench-") as work:
        print(f"{options.folders} folders x {options.per_folder} messages, against one folder "
              f"of {options.single} messages, in the real window (WebKitGTK):", flush=True)
        many = measure(options, "many folders",
                       lambda servers: servers.ask(
                           f"folders alice Project {options.folders} {options.per_folder}"),
                       options.folders * options.per_folder, options.folders, work)
        show(many)
        one = measure(options, "one folder",
                      lambda servers: servers.ask(f"generate alice INBOX {options.single}"),
                      options.single, 1, work)
        show(one)
    key = "web process after opening (RSS, PSS) MB"
    if many.get(key) and one.get(key):
        print(f"  web process, many folders / one folder: RSS {many[key][0] / one[key][0]:.2f}, "
              f"PSS {many[key][1] / one[key][1]:.2f}")


if __name__ == "__main__":
    main()
