// Expands an account of 1,000 folders in the sidebar in headless Chromium, opens the last folder, and
// has its count change; prints how long each took to show.
//
// The page runs against a stand-in shell object, as in scroll_benchmark.mjs: one account whose folders
// each hold 20 conversations. Run it with `node bench/page/folders_benchmark.mjs` from the repository
// (it builds the page when ENVELARK_PAGE_DIST names no built page) or as the CMake target
// page_folders_benchmark. It only prints; no time fails it.
import { openChromiumPage } from "./chromium_page.mjs";

const FOLDERS = Number(process.env.ENVELARK_BENCH_FOLDERS ?? 1000);
const PER_FOLDER = 20;
const VIEWPORT = { width: 1280, height: 800 };

// Runs in the page before its own script: the stand-in for the shell's injected object.
function standInShell({ folders: total, perFolder }) {
  const start = Math.floor(Date.now() / 1000);
  const folders = Array.from({ length: total }, (_, i) => ({
    id: i + 1,
    accountId: 1,
    remoteId: i === 0 ? "INBOX" : `Projects/${i}`,
    role: i === 0 ? "inbox" : "custom",
    name: i === 0 ? "Inbox" : `Project ${i}`,
    unread: i % 3,
  }));
  const rowsOf = (folderId) =>
    Array.from({ length: perFolder }, (_, i) => ({
      id: folderId * 1000 + i,
      accountId: 1,
      subject: `Update ${i} on project ${folderId}`,
      snippet: "The latest on where things stand.",
      from: { name: `Sender ${i}`, email: `sender${i}@example.com` },
      lastAt: start - i * 600,
      messageCount: 1,
      unreadCount: i < folders[folderId - 1].unread ? 1 : 0,
      flagged: false,
      hasAttachments: false,
      brand: null,
    }));
  const answers = {
    list_accounts: () => [
      { id: 1, label: "Work", address: "me@example.com", service: "imap", glyph: "briefcase", hue: 160, chroma: 0.12,
        servers: null, unread: folders.reduce((sum, f) => sum + f.unread, 0), status: "up-to-date", statusDetail: null },
    ],
    list_folders: () => folders,
    list_conversations: ({ view, before }) => (view?.kind === "folder" && !before ? rowsOf(view.id) : []),
    remote_images: () => ({ proxied: false }),
    sending_addresses: () => [],
    list_drafts: () => [],
    list_scheduled: () => [],
    get_conversation: () => [],
  };
  const handlers = new Map();
  let listeners = 0;
  // What a sync does to the page: one folder's count changes and the back end says mail changed.
  window.benchChangeCount = (folderId, unread) => {
    folders[folderId - 1] = { ...folders[folderId - 1], unread };
    for (const [id, { event, handler }] of handlers)
      if (event === "mail-changed") handler({ event, id, payload: null });
  };
  window.envelarkNative = {
    invoke: async (command, args = {}) => {
      const answer = answers[command];
      return answer ? structuredClone(answer(args)) : null;
    },
    invokeRaw: async () => null,
    channel: () => ({ id: 0, toJSON: () => ({ channel: 0 }) }),
    listen: async (event, handler) => {
      handlers.set(++listeners, { event, handler });
      return listeners;
    },
    unlisten: async (event, id) => void handlers.delete(id),
    window: {
      minimize: async () => {}, toggleMaximize: async () => {}, close: async () => {},
      isMaximized: async () => false, startDragging: async () => {},
    },
    appVersion: async () => "0.0.0",
  };
}

const { context, page, url, close } = await openChromiumPage(VIEWPORT);
try {
  await page.addInitScript(standInShell, { folders: FOLDERS, perFolder: PER_FOLDER });
  await page.goto(url);
  await page.locator('[data-account="1"] button').first().waitFor();

  const expandMs = await page.evaluate(
    (total) =>
      new Promise((done) => {
        const began = performance.now();
        document.querySelector('[data-account="1"] button').click();
        // The sidebar draws only the rows near its view: shown once they reach its bottom, or all are in.
        const filled = () => {
          const rows = document.querySelectorAll("[data-folder]");
          const nav = document.querySelector("nav[aria-label=Mailboxes]").getBoundingClientRect();
          return rows.length >= total || (rows.length > 0 && rows[rows.length - 1].getBoundingClientRect().bottom >= nav.bottom);
        };
        const tick = () => {
          if (!filled()) return requestAnimationFrame(tick);
          requestAnimationFrame(() => done(performance.now() - began));
        };
        requestAnimationFrame(tick);
      }),
    FOLDERS,
  );
  // Scrolled to the end, as the user does to reach the last folder, once the account has opened out.
  await page.evaluate(
    (last) =>
      new Promise((done) => {
        const nav = document.querySelector("nav[aria-label=Mailboxes]");
        const tick = () => {
          nav.scrollTop = nav.scrollHeight;
          if (document.querySelector(`[data-folder="${last}"]`)) done();
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    FOLDERS,
  );
  const openLastMs = await page.evaluate(
    (last) =>
      new Promise((done) => {
        const began = performance.now();
        document.querySelector(`[data-folder="${last}"]`).click();
        const tick = () => {
          const shown = document.querySelector(`[data-conversation="${last * 1000}"]`) !== null &&
            document.querySelector(`[data-folder="${last}"]`).getAttribute("aria-current") === "page";
          if (!shown) return requestAnimationFrame(tick);
          requestAnimationFrame(() => done(performance.now() - began));
        };
        requestAnimationFrame(tick);
      }),
    FOLDERS,
  );
  const countChangeMs = await page.evaluate(
    (id) =>
      new Promise((done) => {
        const began = performance.now();
        window.benchChangeCount(id, 77);
        const tick = () => {
          if (!document.querySelector(`[data-folder="${id}"]`).textContent.endsWith("77")) return requestAnimationFrame(tick);
          requestAnimationFrame(() => done(performance.now() - began));
        };
        requestAnimationFrame(tick);
      }),
    FOLDERS,
  );

  const round = (ms) => Math.round(ms * 10) / 10;
  console.log(
    JSON.stringify(
      {
        benchmark: "page sidebar folders",
        folders: FOLDERS,
        conversationsPerFolder: PER_FOLDER,
        expandMs: round(expandMs),
        openLastMs: round(openLastMs),
        // Includes the page's wait for a burst of change events to end before it refetches.
        countChangeMs: round(countChangeMs),
      },
      null,
      2,
    ),
  );
} finally {
  await close();
}
