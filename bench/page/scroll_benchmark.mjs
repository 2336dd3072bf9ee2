// Scrolls the conversation list through 10,000 rows in headless Chromium, down to the end and back to the top,
// and prints the frame times it saw and the page's JS heap at the start, at the end and back at the top.
//
// The page runs as it does inside the desktop shell, against a stand-in shell object that answers the list
// in pages of 100 the way the back end does (newest first, each page after the last row's time and id), so
// the list loads page by page as it is scrolled. Run it with `node bench/page/scroll_benchmark.mjs` from the
// repository (it builds the page when ENVELARK_PAGE_DIST names no built page) or as the CMake target
// page_scroll_benchmark. ENVELARK_BENCH_ROWS sets the number of rows and ENVELARK_BENCH_STEP the pixels
// scrolled each frame; 100,000 rows are walked in a few minutes with ENVELARK_BENCH_STEP=2400.
import { openChromiumPage } from "./chromium_page.mjs";

const ROWS = Number(process.env.ENVELARK_BENCH_ROWS ?? 10_000);
const STEP_PX = Number(process.env.ENVELARK_BENCH_STEP ?? 120);
const VIEWPORT = { width: 1280, height: 800 };

// Runs in the page before its own script: the stand-in for the shell's injected object.
function standInShell(total) {
  const start = Math.floor(Date.now() / 1000);
  // Made flat by a round trip through JSON: the built strings would otherwise be flattened as each row is
  // first cloned for the page, and the heap would count that as the page's growth.
  const built = Array.from({ length: total }, (_, i) => ({
    id: total - i,
    accountId: 1,
    subject: `Weekly report ${total - i}: numbers, notes and the plan for the next sprint`,
    snippet: "Here are this week's numbers with a short note on each, and what we plan to do about them next week.",
    from: { name: `Sender ${i % 97}`, email: `sender${i % 97}@example.com` },
    lastAt: start - i * 600,
    messageCount: 1 + (i % 3),
    unreadCount: i % 4 === 0 ? 1 : 0,
    flagged: i % 11 === 0,
    hasAttachments: i % 5 === 0,
    brand: null,
  }));
  const rows = JSON.parse(JSON.stringify(built));
  const answers = {
    list_accounts: () => [
      { id: 1, label: "Work", address: "me@example.com", service: "imap", glyph: "briefcase", hue: 160, chroma: 0.12,
        servers: null, unread: 0, status: "up-to-date", statusDetail: null },
    ],
    list_conversations: ({ before }) => {
      const at = before ? rows.findIndex((r) => r.lastAt < before[0] || (r.lastAt === before[0] && r.id < before[1])) : 0;
      return at < 0 ? [] : rows.slice(at, at + 100);
    },
    remote_images: () => ({ proxied: false }),
    sending_addresses: () => [],
    list_drafts: () => [],
    list_scheduled: () => [],
    get_conversation: () => [],
  };
  window.benchPages = 0;
  window.benchNewest = total;
  let listeners = 0;
  window.envelarkNative = {
    invoke: async (command, args = {}) => {
      if (command === "list_conversations") window.benchPages++;
      const answer = answers[command];
      return answer ? structuredClone(answer(args)) : null;
    },
    invokeRaw: async () => null,
    channel: () => ({ id: 0, toJSON: () => ({ channel: 0 }) }),
    listen: async () => ++listeners,
    unlisten: async () => {},
    window: {
      minimize: async () => {}, toggleMaximize: async () => {}, close: async () => {},
      isMaximized: async () => false, startDragging: async () => {},
    },
    appVersion: async () => "0.0.0",
  };
}

// Runs in the page: scrolls a step each frame to the end of all rows, or with a negative step back to the
// newest row at the top, and notes every frame's length.
function scrollThrough(step, untilRow = true) {
  return new Promise((done) => {
    const scroller = document.querySelector("[data-scroller]");
    const frames = [];
    let drawnMost = 0;
    let last = performance.now();
    const began = last;
    const tick = (now) => {
      frames.push(now - last);
      last = now;
      drawnMost = Math.max(drawnMost, document.querySelectorAll("[data-conversation]").length);
      const atEnd =
        step > 0 ? scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1 : scroller.scrollTop === 0;
      const wanted = step > 0 ? 1 : window.benchNewest;
      const loaded = !untilRow || document.querySelector(`[data-conversation="${wanted}"]`) !== null;
      if (atEnd && loaded) {
        done({ frames: frames.slice(1), drawnMost, seconds: (now - began) / 1000, pages: window.benchPages ?? 0 });
        return;
      }
      scroller.scrollTop += step;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

const { context, page, url, close } = await openChromiumPage(VIEWPORT);
try {
  await page.addInitScript(standInShell, ROWS);
  const opened = Date.now();
  await page.goto(url);
  await page.locator("[data-conversation]").first().waitFor();
  const firstRowsMs = Date.now() - opened;
  // The heap after a full collection, so that it counts what the page keeps, not what it has yet to free.
  const cdp = await context.newCDPSession(page);
  const heapMb = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    const { usedSize } = await cdp.send("Runtime.getHeapUsage");
    return Math.round((usedSize / 2 ** 20) * 10) / 10;
  };
  const heapAtStart = await heapMb();
  const run = await page.evaluate(scrollThrough, STEP_PX);
  const heapAtEnd = await heapMb();
  const back = await page.evaluate(scrollThrough, -STEP_PX);
  const heapBackAtTop = await heapMb();

  // The floor of this machine: the same scroll over an empty block of the list's height.
  const bare = await context.newPage();
  const height = await page.evaluate(() => document.querySelector("[data-scroller]").scrollHeight);
  await bare.setContent(
    `<div data-scroller style="height:${VIEWPORT.height - 120}px;overflow:auto"><div style="height:${height}px"></div></div>`,
  );
  const floor = await bare.evaluate((step) => {
    return new Promise((done) => {
      const scroller = document.querySelector("[data-scroller]");
      const frames = [];
      let last = performance.now();
      const tick = (now) => {
        frames.push(now - last);
        last = now;
        if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) return done(frames.slice(1));
        scroller.scrollTop += step;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
  }, STEP_PX);

  const round = (ms) => Math.round(ms * 100) / 100;
  const stats = (frames) => {
    const sorted = [...frames].sort((a, b) => a - b);
    const mean = frames.reduce((sum, f) => sum + f, 0) / frames.length;
    return {
      frames: frames.length,
      mean: round(mean),
      p50: round(quantile(sorted, 0.5)),
      p95: round(quantile(sorted, 0.95)),
      p99: round(quantile(sorted, 0.99)),
      max: round(sorted[sorted.length - 1]),
      over33ms: frames.filter((f) => f > 33.4).length,
    };
  };
  console.log(
    JSON.stringify(
      {
        benchmark: "page conversation list scroll",
        rows: ROWS,
        viewport: `${VIEWPORT.width}x${VIEWPORT.height}`,
        stepPx: STEP_PX,
        firstRowsMs,
        pagesLoaded: run.pages,
        seconds: round(run.seconds),
        frameMs: stats(run.frames),
        backUpFrameMs: stats(back.frames),
        pagesLoadedBackUp: back.pages - run.pages,
        heapUsedMb: { start: heapAtStart, atEnd: heapAtEnd, backAtTop: heapBackAtTop },
        emptyBlockFrameMs: stats(floor),
        mostRowsInPage: run.drawnMost,
      },
      null,
      2,
    ),
  );
} finally {
  await close();
}
