"""What lies over what in the real window: the real envelark, with an empty data folder and a
keyring of its own (run it inside with_keyring.sh), against Dovecot holding more mail than one
page of the list. Through the display's pointer, as a user would: a menu opened from the reader's
buttons (Move to, Snooze, More) lies over every tooltip, the web view's own included, and stays
inside the pane; the command palette's dimming covers the list's scrollbar; the main panel's
shadow, painted in bands beside it, paints what a panel's own shadow paints; the add-account
form's server fields show what is typed in ink; the reader's counter names no total while the
view has more pages than are loaded. A screenshot of each step is left in the output folder."""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mail_in_the_real_window import message  # noqa: E402
from real_window import (MailServers, add_alice, finish,  # noqa: E402
                         program_environment, wait_for, wait_for_page)
from real_window import screenshot as take_screenshot  # noqa: E402
from webdriver import check, display_pixels, start_driver, test_options  # noqa: E402

CONTROL, NULL = "\ue009", "\ue000"
# One more than the list's page, so that the view has a second page to load.
MAIL = 105

BOX = """
const [css] = arguments;
const box = document.querySelector(css)?.getBoundingClientRect();
done(box ? [box.left, box.top, box.width, box.height] : null);
"""

# The open menu: its box, its first item's box, the element at that item's centre (as the item's
# text when it is the item, else its tag and text) and the page's tooltips shown.
OPEN_MENU = """
const menu = document.querySelector('[role=menu]');
const item = menu?.querySelector('[role=menuitem]');
if (!menu || !item || menu.getBoundingClientRect().width === 0) return done(null);
const box = (element) => { const r = element.getBoundingClientRect();
                           return [r.left, r.top, r.width, r.height]; };
const [x, y, w, h] = box(item);
const hit = document.elementFromPoint(x + w / 2, y + h / 2);
const pane = document.querySelector('[data-reader-pane]').getBoundingClientRect();
done({ menu: box(menu), item: box(item), pane: [pane.left, pane.top, pane.width, pane.height],
       hit: hit?.closest('[role=menuitem]') === item ? 'the item'
         : `${hit?.tagName} ${hit?.textContent.trim().slice(0, 40)}`,
       tooltips: [...document.querySelectorAll('[role=tooltip]')].map((t) => t.textContent.trim())
         .filter(Boolean) });
"""


def native_tooltips():
    """The web view's own tooltips the display shows: the mapped windows of the tooltip type, as
    (x, y, width, height)."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True,
                          check=True).stdout
    shown = []
    for line in tree.splitlines():
        words = line.split()
        if not words or not words[0].startswith("0x"):
            continue
        kind = subprocess.run(["xprop", "-id", words[0], "_NET_WM_WINDOW_TYPE"],
                              capture_output=True, text=True).stdout
        if "TOOLTIP" not in kind:
            continue
        info = subprocess.run(["xwininfo", "-id", words[0]], capture_output=True,
                              text=True).stdout
        if "IsViewable" not in info:
            continue
        field = {}
        for entry in info.splitlines():
            name, _, value = entry.strip().partition(":")
            field[name] = value.strip()
        shown.append(tuple(int(field[name]) for name in (
            "Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")))
    return shown


def overlaps(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


def pointer(at):
    subprocess.run(["xdotool", "mousemove", str(at[0]), str(at[1])], check=True)


def menus(driver, output):
    """Each menu of the reader's bar, opened as a user does: the pointer rests on its button
    until the tooltips come, clicks, and moves on the button a little."""
    for label, name in (("Move to a folder", "move"), ("Snooze", "snooze"),
                        ("More actions", "more")):
        box = driver.run(BOX, f'[data-reader-pane] button[aria-label="{label}"]')
        centre = driver.display_point(box[0] + box[2] / 2, box[1] + box[3] / 2)
        pointer((centre[0] - 3, centre[1]))
        pointer(centre)
        deadline = time.time() + 5
        while not native_tooltips() and time.time() < deadline:
            time.sleep(0.2)
        check(f"resting on the {name} button shows the web view's tooltip",
              bool(native_tooltips()), True)
        subprocess.run(["xdotool", "click", "1"], check=True)
        shown = wait_for(driver, OPEN_MENU, 10, bool)
        for step in range(1, 6):
            pointer((centre[0] + step, centre[1] + step % 2))
            time.sleep(0.2)
        time.sleep(1.5)
        shown = driver.run(OPEN_MENU)
        take_screenshot(driver, output, f"layers-menu-{name}")
        check(f"the {name} menu opens", shown is not None, True)
        if shown is None:
            continue
        item = shown["item"]
        corner = driver.display_point(item[0], item[1])
        on_display = (corner[0], corner[1], round(item[2]), round(item[3]))
        check("its first item lies over everything of the page", shown["hit"], "the item")
        check("no tooltip of the page is shown over it", shown["tooltips"], [])
        check("and none of the web view's covers its first item",
              [tip for tip in native_tooltips() if overlaps(tip, on_display)], [])
        menu, pane = shown["menu"], shown["pane"]
        check(f"the {name} menu stays inside the reader pane",
              menu[0] >= pane[0] and menu[0] + menu[2] <= pane[0] + pane[2], True)
        check("its button keeps its name", driver.run(
            "done(document.querySelector(arguments[0])?.getAttribute('aria-label') ?? null);",
            f'[data-reader-pane] button[aria-label="{label}"]'), label)
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        wait_for(driver, "done(!document.querySelector('[role=menu]'));", 10)


def palette_over_list(driver, output):
    """The palette opened over the list, and the list scrolled to its end behind it, which shows
    a scrollbar there if it has one: the column where it would be drawn is dimmed as the rest of
    the list."""
    driver.type('input[aria-label="Search all accounts"]', CONTROL + "k" + NULL)
    check("Ctrl+K opens the command palette",
          wait_for(driver, "done(document.querySelector('[data-palette]') !== null);", 10), True)
    time.sleep(0.5)  # the dimming's fade
    driver.run("""const list = document.querySelector('[data-scroller]');
      list.scrollTop = list.scrollHeight; done(null);""")
    time.sleep(0.3)
    scroller = driver.run(BOX, "[data-scroller]")
    palette = driver.run(BOX, "[data-palette]")
    right = round(scroller[0] + scroller[2])
    corner = driver.display_point(right - 12, scroller[1])
    height = round(scroller[3])
    strip = display_pixels(corner[0], corner[1], 12, height)
    take_screenshot(driver, output, "layers-palette")
    # The lines of the column, top to bottom, outside the palette's card, that are brighter than
    # anything under the dimming (black at 40 %) can be: white at 60 %.
    card = range(round(palette[1] - scroller[1]), round(palette[1] + palette[3] - scroller[1]))
    bright = [n for n in range(height)
              if n not in card and max(strip[36 * n:36 * n + 36]) > 0.6 * 255 + 8]
    check("the palette's dimming lies over the list's scrollbar",
          f"lines {bright[0]} to {bright[-1]} of the list are not dimmed" if bright else None,
          None)
    driver.type('[data-palette] input[role="combobox"]', "\ue00c")  # Escape
    wait_for(driver, "done(!document.querySelector('[data-palette]'));", 10)


# A cover of the window's background over everything, holding a panel with its own shadow and,
# beside it, a copy of the bands the main panel's shadow is painted in, at the same size.
SHADOWS = """
const bands = document.querySelector('main').previousElementSibling.cloneNode(true);
const whole = document.createElement('div');
whole.className = 'rounded-card shadow-card';
const cover = document.createElement('div');
cover.className = 'bg-shell';
cover.style.cssText = 'position: fixed; inset: 0; z-index: 100';
for (const [box, left] of [[whole, 80], [bands, 480]]) {
  box.style.cssText = `position: absolute; left: ${left}px; top: 80px; width: 256px; height: 128px`;
  cover.append(box);
}
document.body.append(cover);
requestAnimationFrame(() => requestAnimationFrame(() => done(null)));
"""


def panel_shadow(driver, output):
    """The bands as the window's own painter draws them, beside the shadow they stand in for,
    each with 48 px around the panel (beyond the widest blur)."""
    origin = driver.display_point(0, 0)
    driver.run(SHADOWS)
    time.sleep(0.3)
    take_screenshot(driver, output, "layers-shadows")
    whole, bands, nothing = (display_pixels(origin[0] + left - 48, origin[1] + 32, 352, 224)
                             for left in (80, 480, 880))
    check("a panel's shadow is painted", whole != nothing, True)
    check("the main panel's shadow, painted in bands, paints the same pixels", bands == whole, True)
    driver.run("document.body.lastElementChild.remove(); done(null);")


def counter(driver, output):
    """The reader's counter while the view has a page not yet loaded, and once it is in."""
    driver.click("[data-conversation]")
    position = wait_for(driver, "done(document.querySelector('[data-position]')?.textContent"
                        ".trim() ?? null);", 20, bool)
    check("with more pages to come, the counter names no total", position, "1")
    take_screenshot(driver, output, "layers-counter")
    driver.run("""const list = document.querySelector('[data-scroller]');
      list.scrollTop = list.scrollHeight; done(null);""")
    check("once the last page is in, it names the view's total", wait_for(
        driver, "done(document.querySelector('[data-position]')?.textContent.trim());", 20,
        lambda text: text == f"1 of {MAIL}"), f"1 of {MAIL}")


# The colour of a server field's typed text, and the theme's ink and placeholder grey.
FIELD_INK = """
const input = document.querySelector('[data-step=servers] input[placeholder="imap.example.com"]');
if (!input) return done(null);
const colour = (name) => {
  const probe = document.createElement('span');
  probe.className = name;
  document.body.append(probe);
  const found = getComputedStyle(probe).color;
  probe.remove();
  return found;
};
done([getComputedStyle(input).color, colour('text-ink'), colour('text-ink-3')]);
"""


def server_fields(driver, output):
    """The add-account form's server fields, reached by asking for a domain that discovery
    can't answer for."""
    driver.run("""document.querySelector('aside button[aria-label="Add an account"]')?.click();
      done(null);""")
    wait_for(driver, "done(document.querySelector('[data-step=choose]') !== null);", 10)
    driver.run("""[...document.querySelectorAll('[role=dialog] button')].find(
      (b) => b.textContent.trim() === 'Other email account')?.click(); done(null);""")
    wait_for(driver, "done(document.querySelector('[data-step=password]') !== null);", 10)
    driver.type("[role=dialog] input[type=email]", "someone@nowhere.invalid")
    driver.type("[role=dialog] input[type=password]", "secret")
    driver.run("""[...document.querySelectorAll('[role=dialog] button')].find(
      (b) => b.textContent.trim() === 'Continue')?.click(); done(null);""")
    check("an address discovery can't answer for leads to the server fields", wait_for(
        driver, "done(document.querySelector('[data-step=servers]') !== null);", 60), True)
    driver.type('[data-step=servers] input[placeholder="imap.example.com"]', "mail.nowhere.invalid")
    colours = driver.run(FIELD_INK)
    take_screenshot(driver, output, "layers-server-fields")
    check("a server field shows what is typed in ink, not in the placeholder's grey",
          colours and (colours[0] == colours[1], colours[0] != colours[2]), (True, True))
    subprocess.run(["xdotool", "key", "Escape"], check=True)
    wait_for(driver, "done(!document.querySelector('[role=dialog]'));", 10)


def main():
    options = test_options("servers")
    work = tempfile.mkdtemp(prefix="envelark-layers-")
    log = open(os.path.join(options.output, "layers.log"), "w")
    servers = MailServers(options.servers, log)
    where = servers.where
    for n in range(MAIL):
        servers.save(work, "INBOX", message(f"Sender {n} <sender{n}@example.org>", f"Note {n:03}",
                                            f"<note-{n}@example.org>", f"Note number {n}."))
    env = program_environment(work, where)
    driver_process, driver = start_driver(options.driver, env, log)
    try:
        driver.start(options.program)
        wait_for_page(driver)
        check("the password account is added", add_alice(driver, where), {"ok": 1})
        # The list draws only the rows in sight; its height tells how many it holds.
        rows = wait_for(driver, """done(Math.round(
          document.querySelector('[data-scroller]')?.scrollHeight / 80));""", 120,
                        lambda n: n and n >= 100)
        check("the list holds its first page", bool(rows) and rows >= 100, True)
        counter(driver, output=options.output)
        menus(driver, options.output)
        palette_over_list(driver, options.output)
        panel_shadow(driver, options.output)
        server_fields(driver, options.output)
    except BaseException:
        finish(driver_process, driver, servers, log)
        raise
    return finish(driver_process, driver, servers, log)


if __name__ == "__main__":
    sys.exit(main())
