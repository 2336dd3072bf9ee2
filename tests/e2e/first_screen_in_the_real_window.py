"""The window's first screen, which the back end writes into the served page, against the
interface that mounts over it, in the real window: alice's synced mail (hostile subjects and
names among it) is shown, the page is loaded again with its script held back, and the display's
pixels of the window as the first screen paints it must be those of the mounted interface once
the script is let go. Both frames are left in the output folder."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mail_in_the_real_window import message  # noqa: E402
from real_window import run_with_alice, wait_for  # noqa: E402
from webdriver import check, display_dump, xwd_rows, xwd_to_png  # noqa: E402

# Mail whose sender names and subjects are markup: the first screen shows them as text.
MAIL = {"INBOX": [
    message("Ann Lee <ann@example.org>", "Plans for Friday", "<plans@example.org>", "See you there."),
    message('"<b>Bold</b> & Co" <bold@example.org>', "<script>alert(1)</script> & more",
            "<hostile@example.org>", "<img src=x onerror=alert(1)> in the text"),
    message("ops@example.org", "Weekly report", "<report@example.org>", "All is well."),
]}

READY = """
done(document.querySelectorAll('[data-conversation]').length === 3
     && document.querySelector('[data-refresh]')?.textContent.trim() === 'Up to date'
     && !document.getElementById('first-screen'));
"""

# What was painted is covered in one colour the interface never shows, and the page loaded again
# a moment later: the display then shows the next document's first frame once it paints.
COVER_AND_RELOAD = """
document.documentElement.style.background = 'rgb(255, 0, 255)';
document.body.style.visibility = 'hidden';
requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => location.reload(), 100)));
done(null);
"""
COVER = bytes([255, 0, 255]) * 4


def window_pixels(rect):
    return xwd_rows(display_dump(), rect)[2]


def settled(rect, good, limit):
    """The window's pixels once two looks 400 ms apart agree and `good` takes them."""
    deadline = time.time() + limit
    last = None
    while time.time() < deadline:
        now = window_pixels(rect)
        if now == last and good(now):
            return now
        last = now
        time.sleep(0.4)
    return None


def differing(a, b, width):
    """How many pixels differ, and the box (x, y, right, bottom) around them."""
    count, box = 0, None
    for y, (row_a, row_b) in enumerate(zip(a, b)):
        if row_a == row_b:
            continue
        for x in range(width):
            if row_a[3 * x:3 * x + 3] != row_b[3 * x:3 * x + 3]:
                count += 1
                box = (min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y)) if box \
                    else (x, y, x, y)
    return count, box


def steps(driver, output, hold):
    check("alice's mail is shown, synced",
          wait_for(driver, READY, 90), True)
    rect = driver.request("GET", f"/session/{driver.session}/window/rect")
    rect = (rect["x"], rect["y"], rect["width"], rect["height"])
    # The pointer stays off the window: a row under it would be drawn hovered once mounted.
    subprocess.run(["xdotool", "mousemove", "1599", "999"], check=True)
    open(hold, "w").close()
    driver.run(COVER_AND_RELOAD)
    before = settled(rect, lambda rows: COVER not in b"".join(rows), 30)
    check("the first screen is painted while the page's script is held",
          (before is not None, os.path.exists(hold + ".held")), (True, True))
    with open(os.path.join(output, "first-screen-before.png"), "wb") as out:
        out.write(xwd_to_png(display_dump(), rect))
    os.remove(hold)
    check("the interface mounts and takes the first screen away",
          wait_for(driver, READY, 60), True)
    after = settled(rect, lambda rows: True, 30)
    with open(os.path.join(output, "first-screen-after.png"), "wb") as out:
        out.write(xwd_to_png(display_dump(), rect))
    count, box = differing(before or [], after or [], rect[2])
    print(f"pixels that differ: {count}, around {box}")
    check("the first screen paints the pixels the mounted interface paints", before == after, True)


if __name__ == "__main__":
    hold_path = []

    def prepare(servers, work, env):
        # The page's scripts are held while this file exists.
        hold_path.append(os.path.join(work, "hold-scripts"))
        env["ENVELARK_TEST_HOLD_SCRIPTS"] = hold_path[0]

    sys.exit(run_with_alice("first-screen", MAIL,
                            lambda driver, output: steps(driver, output, hold_path[0]), prepare))
