"""Time from a window's start to its first painted content: the real envelark over a filled store
until the first conversation row is painted, beside a bare WebKitGTK window loading a one-line
page, taking turns in one run. Prints every run, the medians and their ratio; it never fails on a
time. Run it under Xvfb (the CMake target window_first_paint_benchmark does).

envelark is started by WebKitWebDriver, whose session then watches the page for the first
`[data-conversation]` row and reads the wall clock at the second animation frame after it shows,
once that frame is painted. The bare window reports the same moment from its own page. Both are
counted from the process's start as the kernel records it (to the clock tick, 10 ms); each run
also shows when the page's document began (its navigation start), which splits the time into the
program's own start-up and the page's work, and for envelark the page's first paint of anything
(the engine's paint timing, when it has one).

Both programs run in one set of user folders (home, data, cache, configuration) for the whole
benchmark, as on a desktop, after one uncounted start of each: a start that found the GL
driver's shader cache empty would spend seconds compiling shaders that a desktop compiles once.
Each counted start of envelark gets a copy of the data folder as that uncounted start left it (the
filled store, and what a program's first start writes once: the tray's and notifications' icons,
the key its notifications carry), as every start on a desktop but the very first finds it."""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import webdriver  # noqa: E402  the whole-program tests' WebDriver client

# Waits for the first row, then two animation frames. Rows already there when the script runs
# came with the document (the first screen the back end writes into it): they are painted in its
# first frame, and the run reports that frame's time by the engine's paint timing, waiting for
# the frame when it is still to come.
WATCH = """
const painted = () => requestAnimationFrame(() => requestAnimationFrame(() =>
  done({ at: Date.now(), page: performance.timeOrigin, first: firstPaint() })));
// The first paint of anything on the page, when the engine reports it.
const firstPaint = () => {
  const entry = performance.getEntriesByType("paint")[0];
  return entry ? performance.timeOrigin + entry.startTime : null;
};
if (document.querySelector("[data-conversation], #first-screen button")) {
  const report = (first) => done({ at: first, page: performance.timeOrigin, first, withDocument: true });
  if (firstPaint()) report(firstPaint());
  else new PerformanceObserver((_, observer) => {
    observer.disconnect();
    report(firstPaint());
  }).observe({ type: "paint" });
} else {
  new MutationObserver((_, observer) => {
    if (!document.querySelector("[data-conversation]")) return;
    observer.disconnect();
    painted();
  }).observe(document, { childList: true, subtree: true });
}
"""

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def started_at(pid):
    """The process's start as wall-clock seconds, from its start in ticks since boot."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    since_boot = int(fields[19]) / CLOCK_TICKS
    return time.time() - (time.clock_gettime(time.CLOCK_BOOTTIME) - since_boot)


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as listing:
                found += [int(child) for child in listing.read().split()]
        except FileNotFoundError:
            pass
    return found


def end(pid):
    try:
        os.kill(pid, signal.SIGTERM)
        for _ in range(200):
            os.kill(pid, 0)
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def user_env(work):
    """The user's own folders, kept by every run of both programs as a desktop keeps them from one
    start to the next: the caches a start fills (the GL drivers' compiled shaders, the web
    engine's) are then warm in every counted run, for envelark and the bare window alike."""
    env = dict(os.environ)
    for name, sub in [("HOME", "home"), ("XDG_DATA_HOME", "xdg-data"),
                      ("XDG_CACHE_HOME", "xdg-cache"), ("XDG_CONFIG_HOME", "xdg-config")]:
        env[name] = os.path.join(work, sub)
        os.makedirs(env[name], mode=0o700, exist_ok=True)
    return env


def run_env(user, work, store=None, data=None):
    """The user's folders with a data folder of the run's own, holding a fresh copy of the filled
    store or of a whole data folder, and a runtime folder of its own (so no run finds the last
    one's instance lock)."""
    env = dict(user)
    if data:
        shutil.copytree(data, os.path.join(work, "data"))
    for name, sub in [("ENVELARK_DATA_DIR", "data"), ("XDG_RUNTIME_DIR", "runtime")]:
        env[name] = os.path.join(work, sub)
        os.makedirs(env[name], mode=0o700, exist_ok=True)
    if store:
        shutil.copy(store, os.path.join(env["ENVELARK_DATA_DIR"], "mail.db"))
    return env


def envelark_run(program, driver_path, env):
    driver_process, driver = webdriver.start_driver(driver_path, env, subprocess.DEVNULL)
    pids = []
    try:
        driver.start(program)
        pids[:] = children(driver_process.pid)
        if len(pids) != 1:
            raise RuntimeError(f"expected one program under the driver, found {pids}")
        start = started_at(pids[0])
        seen = driver.run(WATCH)
        first = seen["first"] / 1000 - start if seen["first"] else None
        return (seen["at"] / 1000 - start, seen["page"] / 1000 - start, first,
                seen.get("withDocument", False))
    finally:
        driver.stop()
        # Closing the session leaves the program running (its window closes to the tray): end
        # it, so that the next run starts on a machine where this one is over.
        for pid in pids:
            end(pid)
        driver_process.terminate()
        driver_process.wait(timeout=30)


def bare_run(program, env):
    process = subprocess.Popen([program], stdout=subprocess.PIPE, text=True, env=env)
    start = started_at(process.pid)
    at, page, first = (float(field) / 1000 - start
                       for field in process.stdout.readline().split())
    process.wait(timeout=30)
    return at, page, first


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the envelark program")
    parser.add_argument("--bare", required=True, help="the bare window program")
    parser.add_argument("--fill", required=True, help="the program that fills a store")
    parser.add_argument("--driver", required=True, help="WebKitWebDriver")
    parser.add_argument("--runs", type=int, default=int(os.environ.get("ENVELARK_BENCH_RUNS", 7)))
    parser.add_argument("--messages", type=int, default=20000)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="envelark-window-bench-",
                                     ignore_cleanup_errors=True) as work:
        store = os.path.join(work, "filled.db")
        subprocess.run([options.fill, store, str(options.messages)], check=True)
        user = user_env(os.path.join(work, "user"))

        def run_envelark(name, **data):
            return envelark_run(options.program, options.driver,
                                run_env(user, os.path.join(work, name), **data))

        def run_bare(name):
            return bare_run(options.bare, run_env(user, os.path.join(work, name)))

        # One start of each first, not counted: the page's files and the libraries then come
        # from the page cache, and the user's caches are filled, in every counted run.
        run_bare("warm-bare")
        run_envelark("warm", store=store)
        started_once = os.path.join(work, "warm", "data")
        envelark_times, bare_times = [], []
        envelark_paints, bare_paints = [], []
        for run in range(options.runs):
            bare, bare_page, bare_first = run_bare(f"run-{run}-bare")
            bare_times.append(bare)
            bare_paints.append(bare_first)
            window, window_page, window_first, with_document = run_envelark(
                f"run-{run}", data=started_once)
            envelark_times.append(window)
            if window_first:
                envelark_paints.append(window_first)
            first = f", first paint {window_first * 1000:4.0f}" if window_first else ""
            shown = "rows in the document's first frame" if with_document else "rows"
            print(f"run {run + 1}: bare {bare * 1000:5.0f} ms (page begun at {bare_page * 1000:4.0f}, "
                  f"first paint {bare_first * 1000:4.0f}), envelark {shown} {window * 1000:5.0f} ms "
                  f"(page begun at {window_page * 1000:4.0f}{first})")
            sys.stdout.flush()

    bare_median = statistics.median(bare_times)
    print(f"bare WebKitGTK window, first paint: median {bare_median * 1000:.0f} ms "
          f"over {len(bare_times)} runs")
    window_median = statistics.median(envelark_times)
    print(f"envelark ({options.messages} messages), first painted conversation list: median "
          f"{window_median * 1000:.0f} ms over {len(envelark_times)} runs")
    # The bare window's time here is two frames after its paint, so this ratio flatters rows that
    # come with the document; the paint timing below is the same measure on both sides.
    print(f"ratio envelark / bare: {window_median / bare_median:.2f}")
    # The start told by the engine's paint timing on both sides: the first frame painted. When
    # the document brings the rows that frame shows them; when the script draws them it may come
    # before them, and only the measure above counts.
    if envelark_paints and len(envelark_paints) == len(envelark_times):
        paint_ratio = statistics.median(envelark_paints) / statistics.median(bare_paints)
        print(f"by paint timing: bare {statistics.median(bare_paints) * 1000:.0f} ms, envelark "
              f"{statistics.median(envelark_paints) * 1000:.0f} ms, ratio {paint_ratio:.2f} "
              "(goal at most 1.1)")


if __name__ == "__main__":
    main()
