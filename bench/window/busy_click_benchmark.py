"""A click while eight accounts first-sync: the real envelark (run it inside with_keyring.sh, under
Xvfb) against the test Dovecot, eight password accounts of --messages generated messages each added
one after another through the bridge as the add-account dialog adds them, while a conversation on
screen is clicked every --every seconds with WebDriver as the pointer would. Each click is timed
in the page, from the row taking the click to the reader showing that conversation's subject and
one of its texts; each add_password_account call from its call to its answer. Prints every click,
then the median, 95th percentile and maximum of the clicks and of the calls; it never fails on a
time. The CMake target window_busy_click_benchmark runs it on the release build.

The gestures and the page's watching are the eight-account real-window test's own
(tests/e2e/many_accounts_in_the_real_window.py)."""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from many_accounts_in_the_real_window import (KNOW, ADDS, add_in_turn,  # noqa: E402
                                              click_a_conversation, stored_counts)
from real_window import MailServers, finish, program_environment, wait_for_page  # noqa: E402
from webdriver import start_driver  # noqa: E402

USERS = 8


def options():
    parser = argparse.ArgumentParser()
    for name in ("program", "driver", "servers", "output"):
        parser.add_argument(f"--{name}", required=True)
    parser.add_argument("--messages", type=int, default=5000, help="messages per account")
    parser.add_argument("--every", type=float, default=2.0, help="seconds from click to click")
    parser.add_argument("--limit", type=float, default=900,
                        help="seconds the clicks go on at most, when the syncs take longer")
    parsed = parser.parse_args()
    os.makedirs(parsed.output, exist_ok=True)
    return parsed


def summary(what, seconds):
    if not seconds:
        return f"{what}: none"
    ordered = sorted(seconds)
    p95 = ordered[min(len(ordered) - 1, round(0.95 * (len(ordered) - 1)))]
    return (f"{what}: {len(ordered)}, median {statistics.median(ordered) * 1000:.0f} ms, "
            f"p95 {p95 * 1000:.0f} ms, max {ordered[-1] * 1000:.0f} ms")


def main():
    opts = options()
    work = tempfile.mkdtemp(prefix="envelark-busy-click-")
    log = open(os.path.join(opts.output, "busy-click.log"), "w")
    servers = MailServers([opts.servers, "--users", str(USERS)], log)
    users = [f"user{n}" for n in range(1, USERS + 1)]
    conversations = {}
    made_since = time.time()
    for user in users:
        made = servers.ask(f"generate {user} INBOX {opts.messages}")["conversations"]
        conversations.update((c["subject"], c["texts"]) for c in made)
    print(f"{USERS} accounts of {opts.messages} messages generated in "
          f"{time.time() - made_since:.0f} s", flush=True)
    expected = {f"{user}@example.org": opts.messages for user in users}
    driver_process, driver = start_driver(opts.driver, program_environment(work, servers.where), log)
    try:
        driver.start(opts.program)
        wait_for_page(driver)
        driver.run(KNOW, conversations)
        add_in_turn(driver, servers.where, users)
        clicks, missed, last_id = [], 0, None
        started = time.time()
        while time.time() < started + opts.limit:
            click_started = time.time()
            clicked = click_a_conversation(driver, last_id, limit=120)
            adds = driver.run(ADDS)
            if clicked:
                last_id, subject, seconds = clicked
                if subject is None:
                    missed += 1
                    print(f"{time.time() - started:6.1f} s  nothing shown", flush=True)
                else:
                    clicks.append(seconds)
                    print(f"{time.time() - started:6.1f} s  {len(adds)} added  click "
                          f"{seconds * 1000:6.0f} ms", flush=True)
            if len(adds) == USERS and stored_counts(work) == expected:
                break
            time.sleep(max(0.0, opts.every - (time.time() - click_started)))
        synced = time.time() - started
        adds = driver.run(ADDS)
        failed = [add["address"] for add in adds if "err" in add["answer"]]
        print(f"the syncs ran {synced:.0f} s; stored {sum(stored_counts(work).values())} of "
              f"{sum(expected.values())} messages; {missed} clicks showed nothing"
              + (f"; adding failed for {', '.join(failed)}" if failed else ""))
        print(summary("clicks to the conversation shown", clicks))
        print(summary("add_password_account calls", [add["ms"] / 1000 for add in adds]))
    except BaseException:
        finish(driver_process, driver, servers, log)
        raise
    finish(driver_process, driver, servers, log)
    # A store of some hundred thousand messages, of no use once measured.
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
