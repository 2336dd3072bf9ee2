// Builds the kit harness and serves it and the built page with `vite preview` on loopback ports picked now.
import { mkdir } from "node:fs/promises";
import { createServer } from "node:net";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build, preview, type PreviewServer } from "vite";
import type { TestProject } from "vitest/node";

const web = resolve(dirname(fileURLToPath(import.meta.url)), "..");

declare module "vitest" {
  export interface ProvidedContext {
    pageUrl: string;
    harnessUrl: string;
    outputDir: string;
  }
}

function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as { port: number };
      server.close(() => done(port));
    });
  });
}

async function serve(outDir: string): Promise<PreviewServer> {
  return preview({
    configFile: false,
    root: web,
    logLevel: "warn",
    build: { outDir },
    preview: { host: "127.0.0.1", port: await freePort(), strictPort: true },
  });
}

export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  const outputDir = process.env.ENVELARK_TEST_OUTPUT ?? join(web, "node_modules", ".test-output");
  await mkdir(outputDir, { recursive: true });
  const config = join(web, "vite.config.ts");

  let dist = process.env.ENVELARK_PAGE_DIST;
  if (!dist) {
    dist = join(outputDir, "dist");
    await build({ configFile: config, root: web, logLevel: "warn", build: { outDir: dist, emptyOutDir: true } });
  }
  const harnessDir = join(outputDir, "harness");
  await build({
    configFile: config,
    root: join(web, "e2e", "harness"),
    logLevel: "warn",
    build: { outDir: harnessDir, emptyOutDir: true },
  });

  const servers = [await serve(dist), await serve(harnessDir)];
  project.provide("pageUrl", servers[0].resolvedUrls!.local[0]);
  project.provide("harnessUrl", servers[1].resolvedUrls!.local[0]);
  project.provide("outputDir", outputDir);
  return async () => {
    await Promise.all(servers.map((server) => server.close()));
  };
}
