// Starts Debian's Chromium headless with a fresh profile that is removed again afterwards.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type BrowserContext } from "playwright-core";

export interface TestBrowser {
  context: BrowserContext;
  close(): Promise<void>;
}

/** `proxy`: every request for another machine goes there instead; the loopback address stays direct. */
export async function startBrowser(options: { proxy?: string } = {}): Promise<TestBrowser> {
  const profile = await mkdtemp(join(tmpdir(), "envelark-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.ENVELARK_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1100, height: 820 },
    ...(options.proxy ? { proxy: { server: options.proxy, bypass: "127.0.0.1" } } : {}),
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}
