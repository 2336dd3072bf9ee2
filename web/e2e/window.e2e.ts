// The main window against the demo back end: the list, the filter, moves with Undo, the keys, and screenshots.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, inject, it } from "vitest";
import { startBrowser, type TestBrowser } from "./browser";

let browser: TestBrowser;
let page: Page;
let errors: string[];

beforeAll(async () => {
  browser = await startBrowser();
});
afterAll(async () => {
  await browser?.close();
});
beforeEach(async () => {
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  errors = [];
  page.removeAllListeners("pageerror");
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.emulateMedia({ colorScheme: "light", reducedMotion: "reduce" });
  await page.goto(inject("pageUrl"));
  await page.locator("[data-conversation]").first().waitFor();
});

const rows = () => page.locator("[data-conversation]");
const subjects = () => page.locator("[data-conversation] [data-subject]").allTextContents();
const selected = () =>
  page.evaluate(() => document.querySelector('[data-conversation][aria-current="true"]')?.getAttribute("data-conversation") ?? null);
const toast = () => page.locator("[data-toast]");

describe("conversation list", () => {
  it("shows the eleven sample conversations under Today and Yesterday, and six with Unread", async () => {
    expect(await page.locator("[data-day]").allTextContents()).toEqual(["Today", "Yesterday"]);
    expect(await rows().count()).toBe(11);
    expect(await page.locator("[data-title]").textContent()).toContain("All inboxes");
    await page.getByLabel("Filter messages").getByRole("button", { name: "Unread" }).click();
    await expect.poll(() => rows().count()).toBe(6);
    expect(await page.locator('[aria-label="Unread"][role="img"]').count()).toBe(6);
    expect(errors).toEqual([]);
  });

  it("archives from the right-click menu with Undo, and Undo brings the row back", async () => {
    const first = (await subjects())[1];
    await rows().nth(1).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Archive" }).click();
    await expect.poll(() => rows().count()).toBe(10);
    expect(await subjects()).not.toContain(first);
    expect(await toast().textContent()).toContain("Archived");
    await toast().getByRole("button", { name: "Undo" }).click();
    await expect.poll(() => rows().count()).toBe(11);
    expect((await subjects())[1]).toBe(first);
  });

  it("builds the menu from the row: its flag, its account's folders, and selects it first", async () => {
    await rows().first().click({ button: "right" });
    expect(await page.getByRole("menuitem", { name: "Remove flag" }).count()).toBe(1);
    await expect.poll(selected).toBe("1");
    const move = page.getByRole("menuitem", { name: "Move to" });
    await expect.poll(() => move.getAttribute("data-disabled")).toBe(null);
    await move.hover();
    await expect.poll(() => page.getByRole("menuitem", { name: "Invoices" }).count()).toBe(1);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await rows().nth(1).click({ button: "right" });
    await expect.poll(() => page.getByRole("menuitem", { name: /^Flag/ }).count()).toBe(1);
    expect(await page.getByRole("menuitem", { name: "Move to" }).getAttribute("data-disabled")).toBe("");
  });

  it("opens no menu on a day heading", async () => {
    await page.locator("[data-day]").first().click({ button: "right" });
    await page.waitForTimeout(200);
    expect(await page.getByRole("menu").count()).toBe(0);
  });

  it("finds conversations from the search field, and a view clears the search", async () => {
    await page.getByRole("textbox", { name: "Search all accounts" }).fill("kit");
    await expect.poll(() => rows().count()).toBe(1);
    expect(await page.locator("[data-title]").textContent()).toContain("Results for “kit”");
    await page.getByRole("button", { name: "All inboxes" }).click();
    await expect.poll(() => rows().count()).toBe(11);
    expect(await page.getByRole("textbox", { name: "Search all accounts" }).inputValue()).toBe("");
  });

  it("keeps every row's text inside its row at both window sizes", async () => {
    for (const size of [
      { width: 1280, height: 800 },
      { width: 1920, height: 1080 },
    ]) {
      await page.setViewportSize(size);
      const boxes = await rows().evaluateAll((list) =>
        list.map((el) => ({ height: el.getBoundingClientRect().height, over: el.scrollWidth - el.clientWidth })),
      );
      expect(boxes.every((b) => b.height === 78 && b.over <= 0)).toBe(true);
      const cut = await page
        .locator("[data-conversation] [data-snippet]")
        .evaluateAll((list) => list.every((el) => getComputedStyle(el).textOverflow === "ellipsis"));
      expect(cut).toBe(true);
    }
  });
});

describe("keyboard", () => {
  it("moves with j and k, archives with e, flags with s, and types into the search field", async () => {
    await page.keyboard.press("j");
    await expect.poll(selected).toBe("1");
    await page.keyboard.press("j");
    await expect.poll(selected).toBe("2");
    await page.keyboard.press("k");
    await expect.poll(selected).toBe("1");
    await page.keyboard.press("s");
    await expect.poll(() => page.locator('[data-conversation="1"] [aria-label="Flagged"]').count()).toBe(0);
    await page.keyboard.press("e");
    await expect.poll(() => rows().count()).toBe(10);
    await expect.poll(selected).toBe("2");
    expect(await toast().textContent()).toContain("Archived");
    await page.keyboard.press("/");
    await page.keyboard.type("jk");
    expect(await page.getByRole("textbox", { name: "Search all accounts" }).inputValue()).toBe("jk");
    await expect.poll(selected).toBe("2");
  });

  it("does nothing with a letter or Alt+Left while a dialog is open, but still refreshes", async () => {
    await page.keyboard.press("j");
    await expect.poll(selected).toBe("1");
    await page.evaluate(() => {
      const dialog = document.createElement("div");
      dialog.setAttribute("role", "dialog");
      dialog.id = "stand-in-dialog";
      document.body.append(dialog);
      (window as unknown as { notReloaded: boolean }).notReloaded = true;
    });
    await page.keyboard.press("j");
    await page.keyboard.press("e");
    await page.keyboard.press("Alt+ArrowLeft");
    await page.waitForTimeout(200);
    expect(await selected()).toBe("1");
    expect(await rows().count()).toBe(11);
    await page.keyboard.press("F5");
    await page.keyboard.press("Control+r");
    await expect.poll(() => page.locator("[data-refresh] .motion-spin").count()).toBe(1);
    expect(await page.evaluate(() => (window as unknown as { notReloaded?: boolean }).notReloaded)).toBe(true);
    await page.evaluate(() => document.getElementById("stand-in-dialog")?.remove());
    await page.keyboard.press("Alt+ArrowLeft");
    await expect.poll(selected).toBe(null);
  });
});

describe("screenshots", () => {
  it.each([
    ["light", 1280, 800],
    ["dark", 1280, 800],
    ["light", 1920, 1080],
    ["dark", 1920, 1080],
  ] as const)("of the %s scheme at %s×%s", async (scheme, width, height) => {
    await page.setViewportSize({ width, height });
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    await page.keyboard.press("j");
    await expect.poll(selected).toBe("1");
    await page.evaluate(() => document.fonts.ready);
    const path = join(inject("outputDir"), `window-${scheme}-${width}x${height}.png`);
    await page.screenshot({ path });
    const box = await page.locator("main").boundingBox();
    expect(box).toMatchObject({ x: 252, y: 40, width: width - 252 - 8, height: height - 40 - 8 });
  });
});
