// The built page itself: its one script, one stylesheet and mount point, its lazily fetched fonts, the reader and the composer.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { startBrowser, type TestBrowser } from "./browser";

let browser: TestBrowser;
let page: Page;

beforeAll(async () => {
  browser = await startBrowser();
  page = await browser.context.newPage();
});
afterAll(async () => {
  await browser?.close();
});

describe("the page file", () => {
  it("holds the start of one same-origin module script, the font's loading, one stylesheet and the mount point", async () => {
    const errors: string[] = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    await page.goto(inject("pageUrl"));
    const shape = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      scheme: document.querySelector('meta[name="color-scheme"]')?.getAttribute("content"),
      scripts: [...document.scripts].map((s) => ({ type: s.type, src: s.src, text: s.text })),
      sheets: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => new URL((l as HTMLLinkElement).href).origin),
      preloads: [...document.querySelectorAll<HTMLLinkElement>('link[rel="preload"]')].map((l) => ({
        as: l.as, path: new URL(l.href).pathname, origin: new URL(l.href).origin, cross: l.crossOrigin,
      })),
      inlineStyles: document.querySelectorAll("style").length,
      app: document.querySelectorAll("#app").length,
    }));
    const origin = new URL(inject("pageUrl")).origin;
    expect(errors).toEqual([]);
    expect(shape).toMatchObject({ lang: "en-GB", title: "Envelark", scheme: "light dark", inlineStyles: 0, app: 1 });
    // Both scripts are written into the page: one starts the module script, the other loads the font.
    expect(shape.scripts.map((s) => [s.type, s.src])).toEqual([["module", ""], ["", ""]]);
    expect(shape.scripts[0].text.match(/import\("([^"]+)"\)/)?.[1]).toMatch(/^\/assets\/index-[\w-]{8}\.js$/);
    expect(shape.scripts[1].text).toContain(`document.fonts.load('1em "Inter Variable"')`);
    expect(shape.preloads).toEqual([
      { as: "font", path: expect.stringMatching(/^\/assets\/inter-latin-opsz-normal-[\w-]+\.woff2$/), origin, cross: "anonymous" },
    ]);
    expect(shape.sheets).toEqual([origin]);
  });

  it("fetches only the Greek font subset for Greek text", async () => {
    await page.goto(inject("pageUrl"));
    // The page's own Latin text has fetched its subset by now; only what the Greek text needs follows.
    await page.locator("[data-conversation]").first().waitFor();
    await page.evaluate(() => document.fonts.ready);
    const fonts: string[] = [];
    page.on("request", (request) => {
      if (request.url().endsWith(".woff2")) fonts.push(new URL(request.url()).pathname);
    });
    await page.evaluate(async () => {
      const text = document.createElement("p");
      text.textContent = "Καλημέρα";
      document.getElementById("app")!.append(text);
      await document.fonts.ready;
    });
    await expect.poll(() => fonts.length).toBeGreaterThan(0);
    expect(fonts).toHaveLength(1);
    expect(fonts[0]).toMatch(/^\/assets\/inter-greek-opsz-normal-[\w-]{8}\.woff2$/);
  });
});

describe("the reader", () => {
  it("shows the chosen conversation's subject and thread, and the empty text before", async () => {
    await page.goto(inject("pageUrl"));
    const first = page.locator("[data-conversation]").first();
    await first.waitFor();
    expect(await page.locator("[data-reader-empty]").textContent()).toContain("Choose an email to read it");
    await first.click();
    const pane = page.locator("[data-reader-pane]");
    await pane.waitFor();
    await expect.poll(() => pane.locator("[data-thread-message][data-open]").count()).toBeGreaterThan(0);
    expect((await pane.locator("h2").textContent())?.trim()).toBeTruthy();
    expect(await pane.locator("[data-position]").textContent()).toMatch(/1 of \d+/);
    await page.screenshot({ path: join(inject("outputDir"), "reader-light.png") });
  });
});

const chips = () => page.locator("[data-compose] [data-recipient]").allTextContents();
const to = () => page.getByRole("combobox", { name: "To", exact: true });

describe("composing", () => {
  it("takes recipients by keyboard and paste, marks a bad address, sends, and reopens on Undo", async () => {
    await page.goto(inject("pageUrl"));
    await page.locator("[data-conversation]").first().waitFor();
    await page.getByRole("button", { name: "New message" }).click();
    await page.locator("[data-compose]").waitFor();
    await expect.poll(() => to().evaluate((e) => e === document.activeElement)).toBe(true);

    await to().pressSequentially("maya");
    await page.getByRole("listbox", { name: "To suggestions" }).waitFor();
    await page.keyboard.press("Enter");
    await to().pressSequentially("sam@example.org,");
    await to().evaluate((input) => {
      const data = new DataTransfer();
      data.setData("text/plain", "ann@example.org\nbo@example.org");
      input.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
    expect((await chips()).map((c) => c.trim())).toEqual(["Maya Okafor", "sam@example.org", "ann@example.org", "bo@example.org"]);

    await to().pressSequentially("bob");
    await page.keyboard.press("Control+Enter");
    expect(await page.getByRole("alert").textContent()).toBe('"bob" doesn\'t look like an email address.');
    await to().fill("");

    await page.getByRole("textbox", { name: "Subject" }).fill("From the browser");
    await page.getByRole("textbox", { name: "Message" }).click();
    await page.keyboard.type("Hello there");
    await page.keyboard.press("Control+Enter");
    await expect.poll(() => page.locator("[data-compose]").count()).toBe(0);
    const toast = page.locator("[data-toast]");
    await expect.poll(() => toast.textContent()).toContain("Sending…");
    await page.screenshot({ path: join(inject("outputDir"), "compose-sent.png") });

    await toast.getByRole("button", { name: "Undo" }).click();
    await page.locator("[data-compose]").waitFor();
    expect(await page.getByRole("textbox", { name: "Subject" }).inputValue()).toBe("From the browser");
    await expect.poll(() => page.getByRole("textbox", { name: "Message" }).textContent()).toContain("Hello there");
    expect(await chips()).toHaveLength(4);
    await page.screenshot({ path: join(inject("outputDir"), "compose-undone.png") });
  });
});

describe("the inline reply", () => {
  it("opens under the thread, sends with the modifier and Enter, and closes", async () => {
    await page.goto(inject("pageUrl"));
    await page.locator("[data-conversation]").first().click();
    await page.locator("[data-reply-start]").click();
    const reply = page.getByRole("textbox", { name: "Reply" });
    await expect.poll(() => reply.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await page.locator("[data-reply-to-line]").textContent()).toContain("To Maya Okafor");
    await reply.fill("Signed off.");
    await page.screenshot({ path: join(inject("outputDir"), "reader-reply.png") });
    await page.keyboard.press("Control+Enter");
    await expect.poll(() => page.locator("[data-toast]").textContent()).toContain("Sending…");
    expect(await page.locator("[data-reply-dock]").count()).toBe(0);
  });
});
