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
# is asked for, at the second animation frame after (when that frame is drawn): at least `count`
# elements of `many`, and when given, `current` marked as the current page and a conversation
# whose subject starts with `subject`. (The page's policy allows no script made from text.)
TIME_CLICK = """
const [css, many, count, current, subject] = arguments;
const shown = () => document.querySelectorAll(many).length >= count
  && (!current || document.querySelector(current)?.getAttribute('aria-current') === 'page')
  && (!subject || [...document.querySelectorAll('[data-conversation] [data-subject]')]
        .some((s) => s.textContent.trim().startsWith(subject)));
const began = performance.now();
document.querySelector(css).click();
const tick = () => shown() ? requestAnimationFrame(() => requestAnimationFrame(
  () => done(performance.now() - began))) : requestAnimationFrame(tick);
requestAnimationFrame(tick);
"""

# The sidebar's folder rows of the account: id and name, in the order shown.
FOLDER_ROWS = """done([...document.querySelectorAll('[data-account] [data-folder]')]
  .map((row) => [Number(row.getAttribute('data-folder')),
                  row.querySelector('.truncate')?.textContent.trim() ?? '']));"""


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
    the account added, the first sync waited for, then the sidebar's expanding (to at least
    `folders` rows) and the opening of the last folder that holds generated mail timed. Its
    figures."""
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
            figures["expand ms"] = driver.run(TIME_CLICK, "[data-account] button",
                                              "[data-account] [data-folder]", folders, None, None)
            rows = driver.run(FOLDER_ROWS)
            figures["folders shown"] = len(rows)
            # The last folder of generated mail; with one folder, the inbox, listed first.
            last, label = ([row for row in rows if row[1].startswith("Project")][-1:]
                           or rows[:1])[0]
            figures["opened"] = label
            # The generated mail's subjects start with its folder's name, or the user's.
            figures["open last folder ms"] = driver.run(
                TIME_CLICK, f'[data-folder="{last}"]', "[data-conversation]", 1,
                f'[data-folder="{last}"]',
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
