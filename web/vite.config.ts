// The page build: one HTML page, one module script, one stylesheet, the font subsets and sample pictures.
import tailwindcss from "@tailwindcss/vite";
import vue from "@vitejs/plugin-vue";
import Icons from "unplugin-icons/vite";
import { defineConfig } from "vitest/config";

// Time texts depend on the zone: the tests pin one with summer time, so its day lengths vary too.
process.env.TZ = "Europe/London";

export default defineConfig({
  plugins: [vue(), tailwindcss(), Icons({ compiler: "vue3" })],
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
