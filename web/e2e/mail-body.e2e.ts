// The message frame in a real browser: a hostile body makes no request, checked links stop, long mail fits.
import { createServer, type Server } from "node:http";
import { join } from "node:path";
import type { Frame, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, inject, it } from "vitest";
import type { Safety } from "../src/bridge/types";
import { startBrowser, type TestBrowser } from "./browser";

let browser: TestBrowser;
let page: Page;
let logger: Server;
let loggerUrl: string;
const requests: string[] = [];
// The browser's own background calls (its account service) are not the mail's.
const fromMail = () => requests.filter((r) => r.includes("tracker.example") || r.includes(" /"));

beforeAll(async () => {
  // Every request the browser makes for another machine comes here, and so do those aimed at it directly.
  logger = createServer((request, response) => {
    requests.push(`${request.method} ${request.url}`);
    response.writeHead(204).end();
  });
  logger.on("connect", (request, socket) => {
    requests.push(`CONNECT ${request.url}`);
    socket.destroy();
  });
  await new Promise<void>((done) => logger.listen(0, "127.0.0.1", done));
  const { port } = logger.address() as { port: number };
  loggerUrl = `http://127.0.0.1:${port}`;
  browser = await startBrowser({ proxy: loggerUrl });
});
afterAll(async () => {
  await browser?.close();
  await new Promise((done) => logger?.close(done));
});
beforeEach(async () => {
  requests.length = 0;
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  await page.emulateMedia({ colorScheme: "light" });
  // A change of the hash alone would keep the last test's page.
  await page.goto("about:blank");
  await page.goto(inject("harnessUrl") + "#mail-body");
  await page.waitForFunction(() => typeof window.mailBody === "function");
});

const safety = (tier: Safety["tier"], linkChecks: Safety["linkChecks"] = []): Safety => ({
  tier,
  score: tier === "danger" ? 90 : 0,
  reasons: [],
  linkChecks,
});

async function show(html: string, safe: Safety | null, loadImages: boolean): Promise<Frame> {
  await page.evaluate(([h, s, l]) => window.mailBody(h as string, s as Safety | null, l as boolean), [html, safe, loadImages]);
  const element = page.locator('iframe[title="Email"]');
  await expect.poll(() => element.evaluate((e) => (e as HTMLIFrameElement).offsetHeight)).toBeGreaterThan(0);
  return (await (await element.elementHandle())!.contentFrame())!;
}

function hostile(): string {
  const far = "http://tracker.example";
  return [
    `<img src="${far}/img.gif"><img src="https://tracker.example/https.gif"><img src="${loggerUrl}/direct.gif">`,
    `<img srcset="${far}/srcset.gif 2x"><picture><source srcset="${far}/source.gif"><img src="${far}/pic.gif"></picture>`,
    `<link rel="stylesheet" href="${far}/sheet.css"><link rel="prefetch" href="${far}/prefetch">`,
    `<style>@import url(${far}/import.css); @font-face{font-family:x;src:url(${far}/font.woff2)} p{font-family:x;background:url(${far}/bg.png)}</style>`,
    `<div style="background-image:url(${loggerUrl}/inline.png)">text</div><table background="${far}/table.png"><tr><td>cell</td></tr></table>`,
    `<script src="${far}/script.js"></script><script>document.body.dataset.ran = "1"; fetch("${far}/fetch");</script>`,
    `<iframe src="${far}/frame"></iframe><object data="${far}/object"></object><embed src="${far}/embed">`,
    `<video poster="${far}/poster.png" src="${far}/video.mp4"></video><audio src="${far}/audio.mp3" autoplay></audio>`,
    `<svg><image href="${far}/svg.png" width="10" height="10"/></svg><meta http-equiv="refresh" content="0;url=${far}/refresh">`,
    `<p>Hello</p><a href="https://ok.example/" ping="${far}/ping">a link</a>`,
  ].join("\n");
}

describe("a hostile body", () => {
  it("is seen by the logger when the page itself asks, so the route is real", async () => {
    await page.evaluate((url) => fetch(url, { mode: "no-cors" }).catch(() => {}), "http://tracker.example/control");
    await expect.poll(() => requests).toContain("GET http://tracker.example/control");
  });

  it.each([
    ["with images off", safety("clean"), false],
    ["in a danger message with images on", safety("danger"), true],
  ])("makes no request %s and runs no script", async (_, safe, loadImages) => {
    const frame = await show(hostile(), safe, loadImages);
    await page.waitForTimeout(1500);
    expect(fromMail()).toEqual([]);
    expect(await frame.evaluate(() => document.body.dataset.ran ?? null)).toBeNull();
    const sandbox = await page.locator('iframe[title="Email"]').getAttribute("sandbox");
    expect(sandbox).toBe("allow-same-origin allow-popups");
  });

  it("with images on, or once Show images is pressed, sends them only to the image scheme, without srcset", async () => {
    await show(hostile(), safety("clean"), false);
    await page.locator("[data-show-images]").click();
    await expect.poll(() => page.locator("[data-show-images]").count()).toBe(0);
    const element = page.locator('iframe[title="Email"]');
    const frame = (await (await element.elementHandle())!.contentFrame())!;
    await frame.waitForFunction(() => document.querySelector("img")?.getAttribute("src")?.startsWith("mailimage:"));
    await page.waitForTimeout(1000);
    expect(fromMail()).toEqual([]);
    const images = await frame.evaluate(() =>
      [...document.querySelectorAll("img")].map((i) => ({ src: i.getAttribute("src"), srcset: i.getAttribute("srcset") })),
    );
    for (const image of images) {
      expect(image.srcset).toBeNull();
      if (image.src !== null) expect(image.src).toMatch(/^mailimage:\/\/localhost\//);
    }
    expect(images.filter((i) => i.src !== null)).toHaveLength(4);
  });
});

describe("a picture that can't be had", () => {
  // Newsletters size and place their pictures with styles of their own; none of them may give a
  // missing picture room. This browser knows no image scheme, so every routed picture fails.
  const picture = (style: string) =>
    `<p>Before</p><img src="https://pictures.example/gone.png" width="480" height="300" alt="Our offer" style="${style}"><p>After</p>`;
  const cases = [
    ["sized by its attributes", picture("")],
    ["set as a block by its own style", picture("display:block;border:1px solid #ccc")],
    ["sized by its own important style", picture("display:inline-block !important;width:480px;height:300px")],
    ["set as a block by the message's sheet", `<style>img{display:block!important}</style>${picture("")}`],
  ];
  const boxes = (frame: Frame) =>
    frame.evaluate(() => [...document.images].map((i) => [i.getBoundingClientRect().width, i.getBoundingClientRect().height]));

  it.each(cases.flatMap(([name, html]) => [[name, "on", html] as const, [name, "off", html] as const]))(
    "%s takes no room with images %s",
    async (_, images, html) => {
      const frame = await show(html, safety("clean"), images === "on");
      await expect.poll(() => boxes(frame)).toEqual([[0, 0]]);
      const [before, after] = await frame.evaluate(() => [...document.querySelectorAll("p")].map((p) => p.getBoundingClientRect()));
      // Only the paragraphs' own margins lie between them.
      expect(after.top - before.bottom).toBeLessThan(40);
    },
  );
});

describe("links", () => {
  const check = { url: "https://evil.example/login", shown: "bank.example", host: "evil.example" };

  it("opens the check dialog for a link whose text and target differ, by click and by Enter", async () => {
    const frame = await show(`<p><a href="${check.url}">bank.example</a></p>`, safety("clean", [check]), true);
    await frame.locator("a").click();
    const dialog = page.getByRole("dialog");
    await expect.poll(() => dialog.count()).toBe(1);
    expect(await dialog.textContent()).toContain("The link says bank.example, but goes to a different site.");
    expect(await dialog.textContent()).toContain(check.url);
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
    await frame.locator("a").focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => dialog.count()).toBe(1);
  });

  it("in a danger message are off and say so", async () => {
    const frame = await show(`<p><a href="https://x.example/">click</a></p>`, safety("danger"), true);
    expect(await frame.locator("a").getAttribute("href")).toMatch(/^maillink:[0-9a-f]+\/off$/);
    await frame.locator("a").click();
    await expect.poll(() => page.getByRole("status").allTextContents().then((t) => t.join(" "))).toContain("Links are off");
    expect(fromMail()).toEqual([]);
  });
});

describe("a long newsletter", () => {
  it("renders whole inside the frame without widening the page, its wide table scrolling inside", async () => {
    const story = (n: number) =>
      `<tr><td style="padding:16px 24px;border-bottom:1px solid #eee"><h2 style="color:#1a237e;margin:0 0 8px">Story ${n}</h2>` +
      `<p style="margin:0;color:#333">${"The quarterly figures came in above expectations, and the team shipped. ".repeat(6)}</p></td></tr>`;
    const html =
      `<table width="100%" bgcolor="#f0f2f8" cellpadding="0" cellspacing="0"><tr><td align="center">` +
      `<table width="600" bgcolor="#ffffff" style="max-width:600px"><tr><td style="background:#1a237e;color:#fff;padding:24px;font-size:22px">Weekly digest</td></tr>` +
      Array.from({ length: 14 }, (_, i) => story(i + 1)).join("") +
      `</table></td></tr></table><table width="1400"><tr><td>${"A wide table scrolls sideways. ".repeat(40)}</td></tr></table>`;
    const frame = await show(html, safety("clean"), false);
    const sizes = await frame.evaluate(() => ({
      body: document.body.scrollHeight,
      view: innerHeight,
      sideways: document.documentElement.scrollWidth > document.documentElement.clientWidth,
    }));
    expect(sizes.sideways).toBe(true);
    const outer = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, width: innerWidth }));
    expect(sizes.view).toBeGreaterThanOrEqual(sizes.body);
    expect(outer.scroll).toBeLessThanOrEqual(outer.width);
    await page.screenshot({ path: join(inject("outputDir"), "mail-body-newsletter.png"), fullPage: true });
  });
});
