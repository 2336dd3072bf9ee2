"""Many accounts syncing in the real window while the user clicks: the real envelark (run it
inside with_keyring.sh) against Dovecot, eight password accounts with a few hundred generated
messages each, added one after another through the bridge while the test keeps clicking
conversations in the list with WebDriver and the page keeps firing other bridge calls of its own
as the syncs' events come in. At the end every account's mail is stored, every click opened its
conversation, every call was answered, and the program is still there and answering.

The window benchmark of many first syncs (bench/window/busy_click_benchmark.py) drives the same
gestures through this module and times them."""

import os
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_window import (MailServers, finish, password_account,  # noqa: E402
                         program_environment, screenshot, wait_for, wait_for_page)
from webdriver import CALL, check, start_driver, test_options  # noqa: E402

USERS = 8
MESSAGES = 400
# Between one account's add_password_account answering and the next one's call.
ADD_PAUSE_MS = 1000
# The clicks and the page's calls go on at least this long, however soon the mail is in: the
# bridge's faults show after some thousands of calls.
BUSY_SECONDS = 90
# How long a click may take to show its conversation under the sanitizers on a busy machine.
CLICK_LIMIT = 60

# Adds the accounts one after another, each once the last one's call has answered and the pause
# has passed; each call's address, time and answer go to window.e2eAdds.
ADD_IN_TURN = """
const [accounts, pause] = arguments;
window.e2eAdds = [];
(async () => {
  for (const account of accounts) {
    const started = performance.now();
    const answer = await window.envelarkNative.invoke("add_password_account", account).then(
      (ok) => ({ ok }), (err) => ({ err }));
    window.e2eAdds.push({ address: account.address, ms: performance.now() - started, answer });
    await new Promise((resolve) => setTimeout(resolve, pause));
  }
})();
done(null);
"""

ADDS = "done(window.e2eAdds);"

# Bridge calls of the page's own, every `period` ms while fewer than `most` are unanswered: the
# lists the page refetches, a search, the folders of every account and the first conversations,
# all at once; the syncs' events are counted too. window.e2eTraffic says how it went.
TRAFFIC = """
const [period, most] = arguments;
const traffic = window.e2eTraffic = { sent: 0, answered: 0, failed: [], events: 0, running: true };
for (const name of ["mail-changed", "sync-status"])
  window.envelarkNative.listen(name, () => { traffic.events += 1; });
const call = (command, args) => {
  traffic.sent += 1;
  return window.envelarkNative.invoke(command, args).then(
    (ok) => { traffic.answered += 1; return ok; },
    (err) => { traffic.answered += 1; traffic.failed.push(`${command}: ${err}`); return null; });
};
const burst = async () => {
  const [accounts, rows] = await Promise.all([
    call("list_accounts", {}),
    call("list_conversations", { view: { kind: "role", role: "inbox" }, unreadOnly: false }),
    call("search", { query: "conversation" }),
    call("list_drafts", {}),
    call("plugin:app|version")]);
  await Promise.all([
    ...(accounts ?? []).map((account) => call("list_folders", { accountId: account.id })),
    ...(rows ?? []).slice(0, 4).map((row) => call("get_conversation", { id: row.id }))]);
};
const loop = () => {
  if (!traffic.running) return;
  if (traffic.sent - traffic.answered < most) void burst();
  setTimeout(loop, period);
};
loop();
done(null);
"""

# Stops the page's calls; how they went once every one sent has been answered (or 60 s passed).
TRAFFIC_END = """
const traffic = window.e2eTraffic;
traffic.running = false;
const started = Date.now();
const wait = () => traffic.answered >= traffic.sent || Date.now() - started > 60000
  ? done({ sent: traffic.sent, answered: traffic.answered, failed: traffic.failed.slice(0, 5),
           failures: traffic.failed.length, events: traffic.events })
  : setTimeout(wait, 100);
wait();
"""

# The conversations whose rows are on screen in the list: id and subject.
ROWS_SHOWN = """
const list = document.querySelector('[data-conversation]')?.closest('[data-scroller]')
  ?? document.body;
const bottom = Math.min(window.innerHeight, list.getBoundingClientRect().bottom);
done([...document.querySelectorAll('[data-conversation]')].filter((row) => {
  const box = row.getBoundingClientRect();
  return box.top >= 0 && box.bottom <= bottom;
}).map((row) => ({ id: row.dataset.conversation,
                   subject: row.querySelector('[data-subject]')?.textContent.trim() })));
"""

# The conversations the test knows, subject to texts, for WATCH_READER.
KNOW = "window.e2eConversations = arguments[0]; done(null);"

# Watches for the reader to show the conversation whose row took the click, with one of its
# messages' texts (while its account syncs, some of its messages may not have come yet): the
# moment it does (milliseconds since the epoch) goes to window.e2eShown, with the subject, and
# the moment the row took the click to window.e2eClickedAt.
WATCH_READER = """
window.e2eClicked = null;
window.e2eClickedAt = null;
window.e2eShown = null;
window.e2eWatch?.disconnect();
const look = () => {
  const subject = window.e2eClicked;
  const texts = window.e2eConversations[subject] ?? [];
  const pane = document.querySelector('[data-reader-pane]');
  if (window.e2eShown === null && pane && pane.querySelector('h2')?.textContent.trim() === subject
      && pane.querySelector('[data-thread-message]')
      && texts.some((text) => pane.textContent.includes(text))) {
    window.e2eShown = { at: performance.timeOrigin + performance.now(), subject };
    window.e2eWatch.disconnect();
  }
};
if (!window.e2eNoting) {
  window.e2eNoting = true;
  document.addEventListener('click', (event) => {
    const row = event.target.closest?.('[data-conversation]');
    if (row) {
      window.e2eClicked = row.querySelector('[data-subject]')?.textContent.trim() ?? null;
      window.e2eClickedAt = performance.timeOrigin + performance.now();
    }
    window.e2eLook?.();
  }, true);
}
window.e2eLook = look;
window.e2eWatch = new MutationObserver(look);
window.e2eWatch.observe(document.body, { subtree: true, childList: true, characterData: true });
done(null);
"""

# What the window shows when a click showed nothing: the selected row, the reader's heading, and
# what get_conversation answers for the clicked row now.
MISSED = """
const [clicked] = arguments;
const row = document.querySelector('[data-conversation][aria-current="true"]');
const reader = document.getElementById('app').__vue_app__?.config.globalProperties.$pinia?._s.get('reader');
const list = document.getElementById('app').__vue_app__?.config.globalProperties.$pinia?._s.get('list');
const answer = await window.envelarkNative.invoke("get_conversation", { id: Number(clicked) })
  .then((messages) => messages.length, (err) => `failed: ${err}`);
done({ selected: row?.querySelector('[data-subject]')?.textContent.trim() ?? null,
       reader: document.querySelector('[data-reader-pane] h2')?.textContent.trim() ?? null,
       messages: answer,
       store: reader && { selectedId: reader.selectedId, shownId: reader.shownId,
                          messages: reader.messages.length,
                          listed: list.visible.some((r) => r.id === reader.selectedId),
                          clickedListed: list.visible.some((r) => r.id === Number(clicked)),
                          rows: list.visible.length } });
"""


# What the click has shown so far, and whether a row took it at all.
SHOWN = """
done({ shown: window.e2eShown, clicked: window.e2eClicked !== null, at: window.e2eClickedAt });
"""


def add_in_turn(driver, where, users, pause_ms=ADD_PAUSE_MS):
    """Starts adding the users' accounts one after another in the page; returns at once."""
    driver.run(ADD_IN_TURN, [password_account(where, user) for user in users], pause_ms)


def start_traffic(driver, period_ms=100, most=64):
    driver.run(TRAFFIC, period_ms, most)


def end_traffic(driver):
    return driver.run(TRAFFIC_END)


def stored_counts(work):
    """Messages stored per account address, read from the program's store."""
    path = os.path.join(work, "data", "mail.db")
    if not os.path.exists(path):
        return {}
    try:
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5) as db:
            return dict(db.execute("SELECT a.address, count(m.id) FROM accounts a LEFT JOIN "
                                   "messages m ON m.account_id = a.id GROUP BY a.id"))
    except sqlite3.Error:
        return {}


def click_a_conversation(driver, last_id, limit=CLICK_LIMIT):
    """Clicks a conversation on screen other than the last one clicked, with WebDriver as the
    pointer would, and waits for the reader to show the conversation whose row took the click (the
    list may move under the pointer as mail comes in, as it may for a user): the id clicked, the
    subject shown, and the seconds from the row taking the click in the page (the driver's own
    round trips left out) to the reader showing it; the subject None when it showed nothing within
    `limit`. None when there was no row to click."""
    for _ in range(10):
        rows = [row for row in driver.run(ROWS_SHOWN) if row["id"] != last_id]
        if not rows:
            return None
        row = rows[int(time.monotonic() * 1000) % len(rows)]
        driver.run(WATCH_READER)
        started = time.time()
        try:
            driver.click(f'[data-conversation="{row["id"]}"]')
        except RuntimeError as error:
            # The list was drawn again between the look and the click: another try.
            if any(moved in str(error) for moved in ("stale", "no such element",
                                                     "not interactable")):
                continue
            raise
        # A row drawn anew between the button's press and its release takes no click (as for
        # a user's pointer): with nothing selected after a few seconds, the click is made again.
        state = wait_for(driver, SHOWN, 5, lambda state: state["shown"] or state["clicked"])
        if not state["shown"] and not state["clicked"]:
            continue
        state = wait_for(driver, SHOWN, limit, lambda state: state["shown"])
        if not state["shown"]:
            print(f"     nothing shown for {row['id']}: {driver.run(MISSED, row['id'])}")
            return row["id"], None, None
        clicked_at = state["at"] / 1000 if state["at"] else started
        return row["id"], state["shown"]["subject"], (state["shown"]["at"] / 1000 - clicked_at)
    return None


def main():
    options = test_options("servers")
    work = tempfile.mkdtemp(prefix="envelark-many-accounts-")
    log = open(os.path.join(options.output, "many-accounts.log"), "w")
    servers = MailServers([options.servers, "--users", str(USERS)], log)
    where = servers.where
    users = [f"user{n}" for n in range(1, USERS + 1)]
    conversations = {}
    for user in users:
        made = servers.ask(f"generate {user} INBOX {MESSAGES}")["conversations"]
        conversations.update((c["subject"], c["texts"]) for c in made)
    env = program_environment(work, where)
    driver_process, driver = start_driver(options.driver, env, log)
    try:
        driver.start(options.program)
        wait_for_page(driver)
        driver.run(KNOW, conversations)
        start_traffic(driver)
        add_in_turn(driver, where, users)
        times, missed = [], 0
        last_id = None
        expected = {f"{user}@example.org": MESSAGES for user in users}
        started = time.time()
        while time.time() < started + 180:
            clicked = click_a_conversation(driver, last_id)
            if clicked:
                last_id, subject, seconds = clicked
                if subject is None:
                    missed += 1
                    screenshot(driver, options.output, f"many-accounts-missed-{missed}")
                else:
                    print(f"     {subject}: {seconds:.2f} s")
                    times.append(seconds)
            adds = driver.run(ADDS)
            if (time.time() > started + BUSY_SECONDS and len(adds) == USERS
                    and stored_counts(work) == expected):
                break
            time.sleep(0.2)
        screenshot(driver, options.output, "many-accounts-synced")
        adds = driver.run(ADDS)
        check("every account is added", [add["answer"].get("err") for add in adds],
              [None] * USERS)
        check("every account's mail is stored", stored_counts(work), expected)
        check("the test clicked conversations while the accounts synced",
              len(times) + missed >= 10, True)
        check("every click showed its conversation", missed, 0)
        traffic = end_traffic(driver)
        check("the page's own calls were all answered, none failed",
              (traffic["answered"] == traffic["sent"], traffic["failures"], traffic["failed"]),
              (True, 0, []))
        check("the page's calls and the syncs' events were many",
              traffic["sent"] > 200 and traffic["events"] > USERS, True)
        # One more click and call after it all: the program is still there and answering.
        clicked = click_a_conversation(driver, last_id)
        check("a click after the syncs shows its conversation",
              clicked is not None and clicked[1] is not None, True)
        check("the program still answers a call", driver.run(CALL, "plugin:app|name", None),
              {"ok": "Envelark"})
        times.sort()
        print(f"{len(times) + missed} clicks (shown after {times[len(times) // 2]:.2f} s "
              f"at the median, {times[-1]:.2f} s at most), {traffic['sent']} calls of the page's own, "
              f"{traffic['events']} events; adding took "
              + ", ".join(f"{add['ms'] / 1000:.1f}" for add in adds) + " s")
    except BaseException:
        finish(driver_process, driver, servers, log)
        raise
    return finish(driver_process, driver, servers, log)


if __name__ == "__main__":
    sys.exit(main())
