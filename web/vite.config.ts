// The page build: one HTML page, one module script, one stylesheet, the font subsets and sample pictures.
import tailwindcss from "@tailwindcss/vite";
import vue from "@vitejs/plugin-vue";
import Icons from "unplugin-icons/vite";
import { readFileSync } from "node:fs";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The icons the back end draws in the first screen it writes into the page, as the icon plugin
// draws them: the first screen then matches the interface that mounts over it.
const FIRST_SCREEN_ICONS = [
  "mail-20-filled", "search-16-regular", "compose-20-regular", "arrow-sync-16-regular",
  "mail-inbox-20-regular", "flag-20-regular", "drafts-20-regular", "send-20-regular", "archive-20-regular",
  "add-16-regular", "settings-20-regular", "chevron-right-16-regular", "warning-16-filled",
  "home-16-filled", "briefcase-16-filled", "water-16-filled", "vehicle-bicycle-16-filled", "archive-16-filled",
  "attach-16-regular", "flag-16-filled",
];

function firstScreenIcons(): Plugin {
  return {
    name: "first-screen-icons",
    apply: "build",
    generateBundle() {
      const set = JSON.parse(readFileSync("node_modules/@iconify-json/fluent/icons.json", "utf8"));
      const icons: Record<string, string> = {};
      for (const name of FIRST_SCREEN_ICONS) {
        const icon = set.icons[name];
        if (!icon) throw new Error(`first screen: no icon ${name}`);
        const width = icon.width ?? set.width;
        const height = icon.height ?? set.height;
        icons[name] = `<svg viewBox="0 0 ${width} ${height}" width="1.2em" height="1.2em">${icon.body}</svg>`;
      }
      this.emitFile({ type: "asset", fileName: "first-screen-icons.json", source: JSON.stringify(icons) });
    },
  };
}

// The interface font's Latin subset is asked for with the page's stylesheet, and loaded as soon as
// that stylesheet is in, so that the first layout has it (the shell keeps it in the web view's
// memory cache till then). Without, WebKit laid every text of the first screen out in each
// stand-in font of the family list first (a font look-up each, most of the time to the first
// frame) and again once the font came; asked for ahead but loaded only by the first layout, it
// still came too late about one start in six. The script after the stylesheet waits for it, as
// a classic script does, and the body's parsing waits for that script.
function loadInterfaceFontFirst(): Plugin {
  return {
    name: "load-interface-font-first",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, context) {
        const font = Object.keys(context.bundle ?? {}).find((name) =>
          /(^|\/)inter-latin-opsz-normal-[^/]*\.woff2$/.test(name),
        );
        if (!font) throw new Error("font first: no Latin subset of the interface font in the build");
        const stylesheet = /<link rel="stylesheet"[^>]*>/;
        if (!stylesheet.test(html)) throw new Error("font first: no stylesheet in the page");
        // The stylesheet is fetched in CORS mode, and so are its fonts: the preload must match.
        const preload = `<link rel="preload" as="font" type="font/woff2" crossorigin href="/${font}">`;
        const load = `<script>document.fonts.load('1em "Inter Variable"');</script>`;
        return html.replace(stylesheet, `${preload}\n    $&\n    ${load}`);
      },
    },
  };
}

// The page's script starts once the window's first frame is drawn, so that this frame shows the
// first screen the back end writes into the page as soon as that is laid out: run at the end of
// parsing, as a module script is, the script (most of a megabyte to compile, then the interface
// to build) went first whenever it had come by then, and the frame waited for it. It is not asked
// for ahead: its answer came before the font's and the stylesheet's, and held both up. A hidden
// window draws no frame: its page starts the script at once.
function scriptAfterFirstFrame(): Plugin {
  return {
    name: "script-after-first-frame",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        const tag = /<script type="module" crossorigin src="([^"]+)"><\/script>/;
        const found = html.match(tag);
        if (!found) throw new Error("script after the first frame: no module script in the page");
        const start =
          `const start = () => import(${JSON.stringify(found[1])});` +
          "if (document.hidden) start(); else requestAnimationFrame(() => setTimeout(start));";
        return html.replace(tag, `<script type="module">${start}</script>`);
      },
    },
  };
}

// Time texts depend on the zone: the tests pin one with summer time, so its day lengths vary too.
process.env.TZ = "Europe/London";

export default defineConfig({
  plugins: [vue(), tailwindcss(), Icons({ compiler: "vue3" }), firstScreenIcons(), loadInterfaceFontFirst(), scriptAfterFirstFrame()],
  build: {
    // The shell serves every file from its own table, so nothing is inlined into the script.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2023",
    reportCompressedSize: false,
    // One character above U+00FF anywhere makes the engine hold and scan the whole script as
    // 16-bit text; escaped, the script stays 8-bit and parses faster.
    rolldownOptions: { output: { charset: "ascii" } },
  },
  preview: { host: "127.0.0.1" },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts"],
    // The suite shares the machine with the rest of the tests: a slow moment is not a failure.
    testTimeout: 30_000,
  },
});
