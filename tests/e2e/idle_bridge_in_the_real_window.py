"""The page's bridge calls in the real window in bursts, with idle pauses between them longer than
WebKit keeps its script context for the page's messages unused: the real envelark (run it inside
with_keyring.sh) against Dovecot, one account with a few hundred messages. Every call of every
burst is answered and the program is still there after the last pause, when WebKit has dropped its
context again."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_window import run_with_alice  # noqa: E402
from webdriver import CALL, check  # noqa: E402
from many_accounts_in_the_real_window import stored_counts  # noqa: E402

# WebKit drops its script context after ten seconds unused, and makes a new one for the next
# message.
PAUSE_SECONDS = 12
BURSTS = 4
INBOX = 400

# For six seconds keeps 48 calls in flight, taking turns through long answers (the inbox, a
# search) and short ones (a conversation, the folders, the version). How it went: calls sent and
# answered, and the first failures.
BURST = """
const ms = 6000, most = 48;
const t = { sent: 0, answered: 0, failed: [] };
const call = (command, args) => {
  t.sent += 1;
  return window.envelarkNative.invoke(command, args).then(
    () => { t.answered += 1; },
    (err) => { t.answered += 1; t.failed.push(`${command}: ${err}`); });
};
const inbox = { view: { kind: "role", role: "inbox" }, unreadOnly: false };
const [accounts, rows] = await Promise.all([
  window.envelarkNative.invoke("list_accounts", {}),
  window.envelarkNative.invoke("list_conversations", inbox)]);
const calls = [
  ["list_conversations", inbox], ["plugin:app|version", undefined],
  ["search", { query: "conversation" }],
  ...accounts.map((account) => ["list_folders", { accountId: account.id }]),
  ...rows.map((row) => ["get_conversation", { id: row.id }])];
const started = performance.now();
let next = 0, inFlight = 0;
const pump = () => {
  while (inFlight < most && performance.now() - started < ms) {
    const [command, args] = calls[next++ % calls.length];
    inFlight += 1;
    call(command, args).finally(() => { inFlight -= 1; });
  }
  if (performance.now() - started < ms) return setTimeout(pump, 5);
  const wait = () => inFlight === 0
    ? done({ sent: t.sent, answered: t.answered, failed: t.failed.slice(0, 3),
             failures: t.failed.length })
    : setTimeout(wait, 20);
  wait();
};
pump();
"""


def main():
    work = None

    def prepare(servers, folder, env):
        nonlocal work
        work = folder
        servers.ask(f"generate alice INBOX {INBOX}")

    def steps(driver, output):
        expected = {"alice@example.org": INBOX}
        deadline = time.time() + 120
        while stored_counts(work) != expected and time.time() < deadline:
            time.sleep(0.5)
        check("the account's mail is stored", stored_counts(work), expected)
        for burst in range(1, BURSTS + 1):
            got = driver.run(BURST)
            print(f"     burst {burst}: {got['sent']} calls")
            check(f"burst {burst}: every call answered, none failed",
                  (got["answered"] == got["sent"], got["failures"], got["failed"]), (True, 0, []))
            # Nothing runs in the page meanwhile, so WebKit lets its context go.
            time.sleep(PAUSE_SECONDS)
        check("the program still answers a call", driver.run(CALL, "plugin:app|name", None),
              {"ok": "Envelark"})

    return run_with_alice("idle-bridge", {}, steps, prepare)


if __name__ == "__main__":
    sys.exit(main())
