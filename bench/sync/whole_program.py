"""The whole program's first sync, as a user gets it: the real envelark in a window (under the
Xvfb and the keyring its caller runs it in) with an empty data folder, the account added through
the bridge command the add-account dialog calls, over TLS to the given IMAP and SMTP servers.
Times it from the account added to every message stored in mail.db, and to the first sync's end
(the resume point kept, no verdict left provisional); samples the CPU time and the memory of
every process of the program (the web view's processes among them) meanwhile, and tells the
peak of each kind of process on standard error, with where the program's own memory lay at its
peak (anonymous memory, libraries, the store's files, other files).

Prints one line of numbers for the benchmark program that starts it:
  whole-program stored_seconds done_seconds stored cpu_seconds peak_pss_kib peak_rss_kib idle_pss_kib
(the last: all its processes before the account was added, the window's own floor)."""

import argparse
import os
import sqlite3
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "window"))
from first_paint_benchmark import children, end  # noqa: E402  the window benchmark's helpers
from webdriver import CALL, start_driver, stop_driver  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# How far the program's peak grows before where its memory lies is read again (to within this).
KINDS_STEP_KIB = 4096


def family(pid):
    """The process and all of its descendants."""
    every, todo = [], [pid]
    while todo:
        at = todo.pop()
        every.append(at)
        try:
            todo += children(at)
        except FileNotFoundError:  # ended meanwhile
            pass
    return every


def cpu_seconds(pid):
    """User and system time of the process, with its waited-for children's."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return 0.0
    return sum(int(fields[i]) for i in (11, 12, 13, 14)) / CLOCK_TICKS


def memory_kib(pid):
    """Proportional and resident set size of the process, in KiB."""
    pss = rss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss = int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        pass
    return pss, rss


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except (FileNotFoundError, ProcessLookupError):
        return "?"


def memory_by_kind_kib(pid):
    """Where the process's proportional set size lies, in KiB: anonymous memory (the heap, the
    threads' stacks, the allocator's other arenas), the shared libraries, the store's files (the
    database, its log and the log's index) and other mapped files."""
    kinds = {"anonymous": 0, "libraries": 0, "store": 0, "other files": 0}
    kind = "anonymous"
    try:
        with open(f"/proc/{pid}/smaps") as smaps:
            for line in smaps:
                head = line.split(None, 1)[0]
                if "-" in head and not head.endswith(":"):  # a mapping's first line
                    fields = line.split()
                    path = fields[5] if len(fields) > 5 else ""
                    if not path or path.startswith("["):
                        kind = "anonymous"
                    elif ".so" in os.path.basename(path):
                        kind = "libraries"
                    elif os.path.basename(path).startswith("mail.db"):
                        kind = "store"
                    else:
                        kind = "other files"
                elif head == "Pss:":
                    kinds[kind] += int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        pass
    return kinds


def family_memory_kib(pid):
    """Proportional and resident set size of the process and its descendants, in KiB."""
    pss = rss = 0
    for member in family(pid):
        p, r = memory_kib(member)
        pss, rss = pss + p, rss + r
    return pss, rss


class Progress:
    """Messages stored, and whether the first sync is over, through one connection: opening
    one for every look took milliseconds, most of a look's cost, looked at every 20 ms."""

    def __init__(self, db_file):
        self.db_file = db_file
        self.db = None

    def __call__(self):
        if self.db is None:
            if not os.path.exists(self.db_file):
                return 0, False
            self.db = sqlite3.connect(f"file:{self.db_file}?mode=ro", uri=True, timeout=5)
        try:
            # Each result read to its end, so that no read of the program's log stays open.
            stored = self.db.execute("SELECT count(*) FROM messages").fetchall()[0][0]
            account = self.db.execute(
                "SELECT sync_state IS NOT NULL AND first_sync_position IS NULL FROM accounts"
            ).fetchall()
            over = bool(account and account[0][0]) and not self.db.execute(
                "SELECT EXISTS (SELECT 1 FROM safety WHERE provisional = 1)").fetchall()[0][0]
            return stored, over
        except sqlite3.Error:
            return 0, False

    def close(self):
        if self.db is not None:
            self.db.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--imaps", required=True, help="imaps://host:port of the server")
    parser.add_argument("--smtp", required=True, help="the sending server's address")
    parser.add_argument("--ca", action="append", required=True,
                        help="an authority of the servers' certificates (repeated)")
    parser.add_argument("--messages", type=int, required=True, help="how many the server holds")
    parser.add_argument("--limit", type=float, default=600)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="envelark-whole-program-",
                                     ignore_cleanup_errors=True) as work:
        env = dict(os.environ)
        for name, sub in [("ENVELARK_DATA_DIR", "data"), ("XDG_DATA_HOME", "xdg-data"),
                          ("XDG_CACHE_HOME", "xdg-cache"), ("XDG_CONFIG_HOME", "xdg-config")]:
            env[name] = os.path.join(work, sub)
            os.makedirs(env[name], mode=0o700, exist_ok=True)
        env["SSL_CERT_FILE"] = os.path.join(work, "authorities.pem")
        with open(env["SSL_CERT_FILE"], "w") as bundle:
            for ca in options.ca:
                with open(ca) as authority:
                    bundle.write(authority.read())
        progress = Progress(os.path.join(env["ENVELARK_DATA_DIR"], "mail.db"))
        with open(os.path.join(work, "driver.log"), "w") as log:
            driver_process, driver = start_driver(options.driver, env, log)
            pids = []
            try:
                driver.start(options.program)
                pids = children(driver_process.pid)
                if len(pids) != 1:
                    raise RuntimeError(f"expected one program under the driver, found {pids}")
                program = pids[0]
                driver.run("""
                  const wait = () => window.envelarkNative && document.getElementById("app")
                    ? done(null) : setTimeout(wait, 50);
                  wait();""")
                # The page settled, as a user sees the window before adding the account.
                time.sleep(2)
                idle_pss, _ = family_memory_kib(program)
                cpu_before = {pid: cpu_seconds(pid) for pid in family(program)}
                peak_pss = peak_rss = 0
                peaks = {}
                program_peak, program_kinds, kinds_at = 0, {}, -KINDS_STEP_KIB
                start = time.monotonic()
                added = driver.run(CALL, "add_password_account", {
                    "details": {"label": "", "glyph": "home", "hue": 245, "chroma": 0.14},
                    "address": "alice@example.org", "password": "secret",
                    "servers": {"imap": options.imaps, "smtp": options.smtp,
                                "username": "alice"}})
                if "ok" not in added:
                    raise RuntimeError(f"the account wasn't added: {added}")
                stored_at = done_at = None
                stored = 0
                cpu_last = dict(cpu_before)
                next_sample = 0.0
                while done_at is None and time.monotonic() - start < options.limit:
                    now = time.monotonic()
                    if now >= next_sample:
                        pss = rss = 0
                        for pid in family(program):
                            p, r = memory_kib(pid)
                            pss, rss = pss + p, rss + r
                            name = name_of(pid)
                            peaks[name] = max(peaks.get(name, 0), p)
                            if pid == program and p > program_peak:
                                program_peak = p
                                # The whole memory map is read again only once the peak has
                                # grown by a step: reading it holds the program's map lock
                                # meanwhile.
                                if p >= kinds_at + KINDS_STEP_KIB:
                                    kinds_at, program_kinds = p, memory_by_kind_kib(pid)
                            cpu_last[pid] = cpu_seconds(pid) or cpu_last.get(pid, 0.0)
                        peak_pss, peak_rss = max(peak_pss, pss), max(peak_rss, rss)
                        next_sample = now + 0.1
                    # The store's progress more often than the processes: the times it tells
                    # are late by up to its spacing.
                    stored, over = progress()
                    now = time.monotonic()
                    if stored_at is None and stored >= options.messages:
                        stored_at = now
                    if stored_at is not None and over:
                        done_at = now
                    time.sleep(0.02)
                cpu = sum(cpu_last.values()) - sum(cpu_before.values())
                if done_at is None:
                    print(f"envelark didn't finish its first sync: {stored} messages stored",
                          file=sys.stderr)
                    return 1
                print("  peak PSS by process: " + ", ".join(
                    f"{name} {kib / 1024:.0f} MB" for name, kib in
                    sorted(peaks.items(), key=lambda item: -item[1]) if kib >= 1024),
                    file=sys.stderr)
                print("  the program's own at its peak: " + ", ".join(
                    f"{kind} {kib / 1024:.0f} MB" for kind, kib in program_kinds.items()),
                    file=sys.stderr)
                print(f"whole-program {stored_at - start:.3f} {done_at - start:.3f} {stored} "
                      f"{cpu:.2f} "
                      f"{peak_pss} {peak_rss} {idle_pss}")
                return 0
            finally:
                progress.close()
                stop_driver(driver_process, driver)
                for pid in pids:
                    end(pid)


if __name__ == "__main__":
    sys.exit(main())
