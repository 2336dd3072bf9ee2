// The kit's components in a real browser: dismissal, keyboard, choices, colours, and screenshots of both schemes.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, inject, it } from "vitest";
import { startBrowser, type TestBrowser } from "./browser";

let browser: TestBrowser;
let page: Page;

beforeAll(async () => {
  browser = await startBrowser();
});
afterAll(async () => {
  await browser?.close();
});
beforeEach(async () => {
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  await page.emulateMedia({ colorScheme: "light", reducedMotion: "no-preference" });
  await page.goto(inject("harnessUrl"));
  await page.getByTestId("open-dialog").waitFor();
});

const log = () => page.getByTestId("log").locator("li").allTextContents();
const dialog = () => page.getByRole("dialog");
const focusedText = () => page.evaluate(() => document.activeElement?.textContent?.trim());

describe("dialog", () => {
  it("closes on Escape and reports it", async () => {
    await page.getByTestId("open-dialog").click();
    await expect.poll(() => dialog().count()).toBe(1);
    expect(await dialog().getAttribute("aria-labelledby")).toBeTruthy();
    expect(await page.getByTestId("dialog-input").evaluate((e) => e === document.activeElement || e.contains(document.activeElement))).toBe(false);
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog().count()).toBe(0);
    expect(await log()).toContain("dialog false");
  });

  it("closes on a primary press outside, not on a right press or a Ctrl-click", async () => {
    await page.getByTestId("open-dialog").click();
    await expect.poll(() => dialog().count()).toBe(1);
    await page.mouse.click(20, 20, { button: "right" });
    await page.keyboard.down("Control");
    await page.mouse.click(20, 20);
    await page.keyboard.up("Control");
    await page.waitForTimeout(300);
    expect(await dialog().count()).toBe(1);
    await page.mouse.click(20, 20);
    await expect.poll(() => dialog().count()).toBe(0);
  });

  it("keeps focus inside while open", async () => {
    await page.getByTestId("open-dialog").click();
    await expect.poll(() => dialog().count()).toBe(1);
    for (let i = 0; i < 4; i++) await page.keyboard.press("Tab");
    expect(await dialog().evaluate((d) => d.contains(document.activeElement))).toBe(true);
  });

  it("ends fully hidden with reduced motion", async () => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.getByTestId("open-dialog").click();
    await expect.poll(() => dialog().count()).toBe(1);
    const duration = await dialog().evaluate((d) => getComputedStyle(d).animationDuration);
    expect(parseFloat(duration)).toBeLessThan(0.001);
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog().count(), { timeout: 1000 }).toBe(0);
  });
});

describe("select", () => {
  it("shows a group that comes back as a group of its own", async () => {
    await page.getByRole("combobox", { name: "Account" }).click();
    const listbox = page.getByRole("listbox");
    await listbox.waitFor();
    expect(await listbox.locator('[role="group"]').count()).toBe(3);
    expect(await listbox.locator('[role="separator"], [aria-hidden="true"].bg-line').count()).toBe(2);
    expect(await listbox.getByText("A", { exact: true }).count()).toBe(2);
  });

  it("chooses with the pointer and with the keyboard", async () => {
    const trigger = page.getByRole("combobox", { name: "Account" });
    await trigger.click();
    await page.getByRole("option", { name: "Beta one" }).click();
    await expect.poll(() => page.getByTestId("choice").textContent()).toBe("b1");
    expect(await trigger.textContent()).toContain("Beta one");

    await trigger.focus();
    await page.keyboard.press("Enter");
    await expect.poll(focusedText).toBe("Beta one");
    await page.keyboard.press("ArrowDown");
    await expect.poll(focusedText).toBe("Alpha three");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByTestId("choice").textContent()).toBe("a3");
    // The trigger shows the label, not the quieter detail.
    await trigger.click();
    await page.getByRole("option", { name: /Alpha two/ }).click();
    await expect.poll(() => trigger.textContent()).toBe("Alpha two");
  });
});

describe("switch", () => {
  it("toggles from anywhere on its row", async () => {
    const toggle = page.getByRole("switch", { name: "Sender photos" });
    expect(await toggle.getAttribute("aria-checked")).toBe("false");
    await page.getByText("Ask a picture service for senders' photos.").click();
    await expect.poll(() => toggle.getAttribute("aria-checked")).toBe("true");
    await toggle.click();
    await expect.poll(() => page.getByTestId("photos").textContent()).toBe("false");
    await toggle.focus();
    await page.keyboard.press("Space");
    await expect.poll(() => page.getByTestId("photos").textContent()).toBe("true");
  });
});

describe("toggle groups", () => {
  it("moves focus with the arrows, wraps around, and chooses with Space and Enter", async () => {
    const group = page.getByTestId("segmented");
    const item = (name: string) => group.getByRole("button", { name });
    await item("All").focus();
    await page.keyboard.press("ArrowRight");
    expect(await item("Unread").evaluate((e) => e === document.activeElement)).toBe(true);
    await page.keyboard.press("Space");
    await expect.poll(() => page.getByTestId("filter").textContent()).toBe("unread");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    expect(await item("All").evaluate((e) => e === document.activeElement)).toBe(true);
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByTestId("filter").textContent()).toBe("flagged");
  });

  it("keeps the chosen option when it is chosen again", async () => {
    const tiles = page.getByTestId("tiles");
    await tiles.getByRole("button", { name: "Blue" }).click();
    await page.waitForTimeout(100);
    expect(await page.getByTestId("colour").textContent()).toBe("blue");
    await tiles.getByRole("button", { name: "Green" }).click();
    await expect.poll(() => page.getByTestId("colour").textContent()).toBe("green");
    await page.getByTestId("segmented").getByRole("button", { name: "All" }).click();
    expect(await page.getByTestId("filter").textContent()).toBe("all");
  });
});

describe("context menu and menu", () => {
  it("runs an entry, and leaves disabled ones and empty submenus inert", async () => {
    await page.getByTestId("context-area").click({ button: "right" });
    const menu = page.getByRole("menu");
    await menu.waitFor();
    expect(await menu.getByRole("menuitem", { name: "Delete" }).getAttribute("data-disabled")).not.toBeNull();
    expect(await menu.getByRole("menuitem", { name: "Move to" }).getAttribute("data-disabled")).not.toBeNull();
    await menu.getByRole("menuitem", { name: "Delete" }).click({ force: true });
    await menu.getByRole("menuitem", { name: "Archive" }).click();
    await expect.poll(log).toEqual(["context open", "context Archive"]);
  });

  it("opens a submenu and picks from a drop-down menu with the keyboard", async () => {
    await page.getByTestId("context-area").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Snooze" }).hover();
    await page.getByRole("menuitem", { name: "Tomorrow morning" }).click();
    await page.getByRole("button", { name: "Sort" }).click();
    await page.getByRole("menu").waitFor();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await expect.poll(log).toEqual(["context open", "context Tomorrow morning", "pick old"]);
  });

  it("drops the button's hover title while its menu is open, and keeps its name", async () => {
    // By its attribute: while the menu is open the rest of the page is hidden from the accessibility tree.
    const button = page.locator('button[aria-label="Sort"]');
    expect(await button.getAttribute("title")).toBe("Sort");
    await button.click();
    await page.getByRole("menu").waitFor();
    expect([await button.getAttribute("title"), await button.getAttribute("aria-label")]).toEqual([null, "Sort"]);
    await page.keyboard.press("Escape");
    await expect.poll(() => button.getAttribute("title")).toBe("Sort");
  });
});

describe("small parts", () => {
  it("shows a tooltip with its shortcut and passes clicks to the button", async () => {
    await page.getByTestId("icon-search").hover();
    const tip = page.getByRole("tooltip");
    await tip.waitFor({ timeout: 3000 });
    expect(await tip.textContent()).toContain("Ctrl K");
    await page.getByTestId("icon-search").click();
    await expect.poll(log).toContain("icon Search");
    expect(await page.getByTestId("icon-search").getAttribute("aria-label")).toBe("Search");
  });

  it("hides a zero count and lets the caller's classes win", async () => {
    expect(await page.getByTestId("nav-zero").textContent()).toBe("Settings");
    expect(await page.getByTestId("nav-active").getAttribute("aria-current")).toBe("page");
    const merged = await page.getByTestId("button-merged").evaluate((b) => [getComputedStyle(b).borderRadius, getComputedStyle(b).margin]);
    expect(merged).toEqual(["0px", "12px"]);
    expect(await page.getByTestId("tile-square").evaluate((t) => getComputedStyle(t).borderRadius)).toBe("0px");
  });

  it("focuses the field from anywhere on its frame", async () => {
    const input = page.getByTestId("input");
    const frame = input.locator("..");
    const box = (await frame.boundingBox())!;
    await page.mouse.click(box.x + 4, box.y + box.height / 2);
    expect(await input.evaluate((e) => e === document.activeElement)).toBe(true);
    await page.keyboard.type("invoice");
    expect(await input.inputValue()).toBe("invoice");
  });

  it("replaces a toast's text in place and hides it when empty", async () => {
    const toasts = page.locator("[data-toast]");
    expect(await toasts.count()).toBe(1);
    expect(await toasts.getAttribute("role")).toBe("status");
    await page.getByTestId("toast-replace").click();
    await expect.poll(() => toasts.textContent()).toContain("Marked as read");
    expect(await toasts.count()).toBe(1);
    await toasts.getByRole("button", { name: "Undo" }).click();
    await expect.poll(log).toContain("toast Undo");
    await page.getByTestId("toast-clear").click();
    await expect.poll(() => toasts.count()).toBe(0);
  });
});

describe("card shadow", () => {
  it.each(["light", "dark"] as const)("paints in four bands what a panel's shadow paints in one, in the %s scheme", async (scheme) => {
    await page.emulateMedia({ colorScheme: scheme });
    const [whole, bands, none] = await Promise.all(
      ["shadow-whole", "shadow-bands", "shadow-none"].map((id) => page.getByTestId(id).screenshot()),
    );
    expect(none.equals(whole)).toBe(false);
    expect(bands.equals(whole)).toBe(true);
  });
});

describe("theme", () => {
  const tileColours = () =>
    page.getByTestId("tile-blue").evaluate((t) => [getComputedStyle(t).backgroundColor, getComputedStyle(t).color]);
  const grey = () => page.getByTestId("tile-grey").evaluate((t) => getComputedStyle(t).backgroundColor);
  const numbers = (colour: string) => colour.match(/[\d.]+/g)!.map(Number);

  it("paints account tiles by the formula and recolours them with the scheme", async () => {
    const [lightBg, lightGlyph] = await tileColours();
    expect(numbers(lightBg)).toEqual([0.91, 0.07, 245]);
    expect(numbers(lightGlyph).map((n) => +n.toFixed(3))).toEqual([0.42, 0.133, 245]);
    expect(numbers(await grey())).toEqual([0.91, 0, 0]);
    const lightShell = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);

    await page.emulateMedia({ colorScheme: "dark" });
    const [darkBg, darkGlyph] = await tileColours();
    expect(numbers(darkBg).map((n) => +n.toFixed(3))).toEqual([0.84, 0.077, 245]);
    expect(numbers(darkGlyph).map((n) => +n.toFixed(3))).toEqual([0.34, 0.112, 245]);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).not.toBe(lightShell);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgb(15, 16, 19)");
  });

  it.each(["light", "dark"] as const)("is photographed in the %s scheme", async (scheme) => {
    await page.emulateMedia({ colorScheme: scheme });
    await page.evaluate(() => document.fonts.ready);
    const path = join(inject("outputDir"), `kit-${scheme}.png`);
    await page.screenshot({ path });
    expect(path).toContain(scheme);
  });
});
