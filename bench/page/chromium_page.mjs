// The built page served on the loopback and opened in headless Chromium, for the page's benchmarks.
import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const web = resolve(dirname(fileURLToPath(import.meta.url)), "../../web");
const need = createRequire(join(web, "package.json"));
// The page's build finds its icon sets from the working folder.
process.chdir(web);
const { chromium } = need("playwright-core");
const { build, preview } = await import(need.resolve("vite"));

// The page as built into ENVELARK_PAGE_DIST, or built now into a folder of its own.
async function pageFiles() {
  const given = process.env.ENVELARK_PAGE_DIST;
  if (given && existsSync(join(given, "index.html"))) return { dir: given, temporary: false };
  const dir = await mkdtemp(join(tmpdir(), "envelark-page-"));
  await build({ configFile: join(web, "vite.config.ts"), root: web, logLevel: "warn", build: { outDir: dir, emptyOutDir: true } });
  return { dir, temporary: true };
}

/**
 * Serves the page and opens a Chromium window of `viewport` on a fresh profile; `close` ends both and
 * removes what was made for them.
 */
export async function openChromiumPage(viewport) {
  const files = await pageFiles();
  const server = await preview({
    configFile: false,
    root: web,
    logLevel: "warn",
    build: { outDir: files.dir },
    preview: { host: "127.0.0.1", port: 0 },
  });
  const profile = await mkdtemp(join(tmpdir(), "envelark-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.ENVELARK_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    viewport,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const close = async () => {
    await context.close();
    await rm(profile, { recursive: true, force: true });
    await server.close();
    if (files.temporary) await rm(files.dir, { recursive: true, force: true });
  };
  return { context, page, url: server.resolvedUrls.local[0], close };
}
