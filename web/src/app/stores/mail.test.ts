// The mail store: start and its recovery, change events, folder refetches, paging, search timing, selection, history and the toast.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../../bridge";
import type { ConversationRow, FolderRow, SyncState } from "../../bridge/types";
import { syncSummaryOf, type AccountsStore } from "./accounts";
import { useAiStore } from "./ai";
import { account, answerTheStart, freshStores, NOW, row, T0 } from "./fixtures";
import { groupByDay, PAGE_SIZE, type ListStore } from "./list";
import type { MailStore } from "./mail";
import type { ReaderStore } from "./reader";
import type { SettingsStore } from "./settings";
import type { UiStore } from "./ui";

let accounts: AccountsStore;
let list: ListStore;
let mail: MailStore;
let reader: ReaderStore;
let settings: SettingsStore;
let ui: UiStore;

const rows = (from: number, count: number) => Array.from({ length: count }, (_, i) => row(from + i));
const ids = (list: { id: number }[]) => list.map((r) => r.id);
const settle = () => vi.advanceTimersByTimeAsync(0);

/** A promise with its settling handles, for answers that come when the test says. */
function later<V>() {
  let resolve!: (value: V) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<V>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

let changeHandler: () => void;
let noticeHandler: (sentence: string) => void;

beforeEach(() => {
  ({ accounts, list, mail, reader, settings, ui } = freshStores());
  vi.useFakeTimers({ now: NOW });
  answerTheStart(() => rows(1, 5));
  vi.spyOn(backend, "listFolders").mockResolvedValue([]);
  vi.spyOn(backend, "onChange").mockImplementation(async (handler) => {
    changeHandler = handler as () => void;
    return () => {};
  });
  vi.spyOn(backend, "onNotice").mockImplementation(async (handler) => {
    noticeHandler = handler;
    return () => {};
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function started() {
  await mail.start();
  return mail;
}

describe("start", () => {
  it("reads the two settings, loads accounts and the first page, then listens", async () => {
    vi.mocked(backend.getSetting).mockImplementation(async ({ key }) => (key === "sender_photos" ? "on" : "on"));
    await started();
    expect(mail).toMatchObject({ ready: true, startFailure: null });
    expect(settings).toMatchObject({ senderPhotos: true, loadImages: false });
    expect(ids(list.conversations)).toEqual([1, 2, 3, 4, 5]);
    expect(backend.listConversations).toHaveBeenCalledWith({ view: { kind: "role", role: "inbox" }, unreadOnly: false });
    expect(backend.listDrafts).not.toHaveBeenCalled();
    noticeHandler("That didn't work, so it's been undone. No.");
    expect(ui.toast).toMatchObject({ text: "That didn't work, so it's been undone. No." });
  });

  it("runs once however often it is asked: the entry starts it before the window mounts, which asks again", async () => {
    const accountsAnswer = later<ReturnType<typeof account>[]>();
    vi.mocked(backend.listAccounts).mockReturnValue(accountsAnswer.promise);
    const first = mail.start();
    const second = mail.start();
    accountsAnswer.resolve([account(1)]);
    expect(await second).toBe(true);
    expect(await first).toBe(true);
    expect(backend.listAccounts).toHaveBeenCalledTimes(1);
    expect(backend.onChange).toHaveBeenCalledTimes(1);
  });

  it("counts failed setting reads as no value", async () => {
    vi.mocked(backend.getSetting).mockRejectedValue("Couldn't read your mail. Try restarting Envelark.");
    await started();
    expect([settings.senderPhotos, settings.loadImages]).toEqual([false, true]);
  });

  it("shows the sentence of a failed start and recovers on the next event", async () => {
    vi.mocked(backend.listAccounts).mockRejectedValueOnce("Couldn't read your mail. Try restarting Envelark.");
    await started();
    expect(mail.ready).toBe(false);
    expect(mail.startFailure).toBe("Couldn't read your mail. Try restarting Envelark.");
    changeHandler();
    await vi.advanceTimersByTimeAsync(250);
    expect(mail.ready).toBe(true);
    expect(mail.startFailure).toBeNull();
    expect(ids(list.conversations)).toEqual([1, 2, 3, 4, 5]);
  });
});

describe("change events", () => {
  it("reload drafts for every event and the rest once, 250 ms after the last", async () => {
    await started();
    await accounts.loadFolders(1);
    await reader.select(3);
    vi.clearAllMocks();
    for (let i = 0; i < 3; i++) {
      changeHandler();
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(backend.listDrafts).toHaveBeenCalledTimes(3);
    expect(backend.listAccounts).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(149);
    expect(backend.listAccounts).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(backend.listAccounts).toHaveBeenCalledTimes(1);
    expect(backend.listConversations).toHaveBeenCalledTimes(1);
    expect(backend.getConversation).toHaveBeenCalledWith({ id: 3 });
    expect(backend.listFolders).toHaveBeenCalledWith({ accountId: 1 });
  });

  it("refetch at least once a second while a burst goes on, and 250 ms after its last event", async () => {
    await started();
    vi.clearAllMocks();
    // A first sync's batches, 100 ms apart for 2.5 s.
    const refetchedAt: number[] = [];
    const from = Date.now();
    vi.mocked(backend.listConversations).mockImplementation(async () => {
      refetchedAt.push(Date.now() - from);
      return rows(1, 5);
    });
    for (let i = 0; i < 25; i++) {
      changeHandler();
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(backend.listDrafts).toHaveBeenCalledTimes(25);
    expect(refetchedAt).toEqual([1000, 2000]);
    await vi.advanceTimersByTimeAsync(150);
    expect(refetchedAt).toEqual([1000, 2000, 2650]);
    expect(backend.listAccounts).toHaveBeenCalledTimes(3);
  });

  it("keep what is on screen when a refetch fails or the conversation comes back empty", async () => {
    await started();
    vi.mocked(backend.getConversation).mockResolvedValueOnce([{ id: 9 } as never]);
    await reader.select(2);
    vi.mocked(backend.listConversations).mockRejectedValueOnce("Something went wrong. Try again.");
    vi.mocked(backend.getConversation).mockResolvedValueOnce([]);
    changeHandler();
    await vi.advanceTimersByTimeAsync(250);
    expect(ids(list.conversations)).toEqual([1, 2, 3, 4, 5]);
    expect(reader.messages).toEqual([{ id: 9 }]);
  });
});

describe("folder refetch", () => {
  const folder = (id: number, extra: Partial<FolderRow> = {}): FolderRow => ({
    id, accountId: 1, remoteId: `F${id}`, role: "custom", name: `Folder ${id}`, unread: 0, ...extra,
  });
  const first = () => [folder(1, { role: "inbox", unread: 2 }), folder(2), folder(3)];

  it.each([
    { change: "nothing", answer: first(), keptIds: [1, 2, 3] },
    { change: "a count", answer: [folder(1, { role: "inbox", unread: 3 }), folder(2), folder(3)], keptIds: [2, 3] },
    { change: "a name", answer: [folder(1, { role: "inbox", unread: 2 }), folder(2, { name: "Bills" }), folder(3)], keptIds: [1, 3] },
    { change: "the order", answer: [folder(3), folder(1, { role: "inbox", unread: 2 }), folder(2)], keptIds: [3, 1, 2] },
    { change: "a folder gone and one new", answer: [folder(1, { role: "inbox", unread: 2 }), folder(3), folder(4)], keptIds: [1, 3] },
  ])("after $change changed, keep the rows that did not change as they were", async ({ change, answer, keptIds }) => {
    vi.mocked(backend.listFolders).mockResolvedValueOnce(first());
    await accounts.loadFolders(1);
    const before = accounts.folders[1]!;
    vi.mocked(backend.listFolders).mockResolvedValueOnce(answer);
    await accounts.loadFolders(1);
    const after = accounts.folders[1]!;

    expect(after).toEqual(answer);
    expect(after === before).toBe(change === "nothing");
    const kept = after.filter((row) => before.includes(row)).map((row) => row.id);
    expect(kept).toEqual(keptIds);
  });
});

describe("pages", () => {
  /** The back end's paging over the rows `all` answers at the time: up to a page after the cursor. */
  function serve(all: () => ConversationRow[]) {
    vi.mocked(backend.listConversations).mockImplementation(async ({ before }) => {
      const now = all();
      const at = before ? now.findIndex((r) => r.lastAt < before[0] || (r.lastAt === before[0] && r.id < before[1])) : 0;
      return at < 0 ? [] : now.slice(at, at + PAGE_SIZE);
    });
  }
  const cursorOf = (id: number): [number, number] => [row(id).lastAt, id];
  const asked = () => vi.mocked(backend.listConversations).mock.calls.map(([args]) => args.before ?? null);
  const loaded = () => list.pages.flatMap((page, at) => (page.rows ? [at] : []));
  /** The screen at page `at`, loading the pages down to it as scrolling there would. */
  async function scrollTo(at: number) {
    while (list.pages.length <= at && list.hasMore) await list.loadMore();
    list.showPages(at, at);
    await settle();
  }
  /** The list as drawn: its headings and how many rows, loaded or waiting. */
  const drawnShape = () => ({
    days: list.outline.flatMap((e) => (e.kind === "day" ? [e.day] : [])),
    rows: list.outline.reduce((sum, e) => sum + (e.kind === "row" ? 1 : e.kind === "wait" ? e.count : 0), 0),
  });

  it("let far pages go keeping the list's height, and bring one back from its cursor with the same rows", async () => {
    serve(() => rows(1, 1000));
    await started();
    await scrollTo(9);
    expect(loaded()).toEqual([8, 9]);
    expect(list.conversations).toHaveLength(200);
    const shape = drawnShape();
    expect(shape.rows).toBe(1000);
    expect(list.total).toBe(1000);

    vi.mocked(backend.listConversations).mockClear();
    await scrollTo(2);
    expect(asked()).toEqual([cursorOf(100), cursorOf(200), cursorOf(300)]);
    expect(loaded()).toEqual([1, 2, 3]);
    expect(ids(list.conversations)).toEqual(ids(rows(101, 300)));
    expect(drawnShape()).toEqual(shape);
  });

  it("refresh only the loaded pages after a change, and take in the rows it pushed down when scrolled back", async () => {
    let server = rows(1, 1000);
    serve(() => server);
    await started();
    await scrollTo(9);
    vi.mocked(backend.listConversations).mockClear();
    // Three new conversations at the top, and one on screen gone.
    server = [row(2001, T0), row(2002, T0 - 1), row(2003, T0 - 2), ...rows(1, 1000).filter((r) => r.id !== 950)];
    changeHandler();
    await vi.advanceTimersByTimeAsync(250);
    expect(asked()).toEqual([cursorOf(800), cursorOf(900)]);
    expect(ids(list.conversations)).toEqual(ids(rows(801, 200)).filter((id) => id !== 950));
    expect(list.total).toBe(999);

    await scrollTo(0);
    expect(ids(list.conversations)).toEqual(ids(server.slice(0, 203)));
    expect(list.total).toBe(1002);
    expect(drawnShape().rows).toBe(1002);
  });

  it("keep the selected conversation's page and its neighbours, and count its place in the whole list", async () => {
    serve(() => rows(1, 1000));
    await started();
    await scrollTo(3);
    await reader.select(400);
    await scrollTo(9);
    expect(loaded()).toEqual([2, 3, 4, 8, 9]);
    expect([reader.selected?.id, reader.shown?.id, reader.position]).toEqual([400, 400, 400]);
    await reader.selectNeighbour(1);
    expect([list.selectedId, reader.position]).toEqual([401, 401]);
    await reader.select(950);
    expect(reader.position).toBe(950);
  });

  it("keep the rows new mail pushes past the last loaded page, the selected one with them", async () => {
    let server = rows(1, 300);
    serve(() => server);
    await started();
    await reader.select(100);
    server = [row(2001, T0), row(2002, T0 - 1), ...rows(1, 300)];
    changeHandler();
    await vi.advanceTimersByTimeAsync(250);
    expect(ids(list.conversations)).toEqual(ids(server.slice(0, 102)));
    expect([reader.selected?.id, reader.position]).toEqual([100, 102]);
    await list.loadMore();
    expect(ids(list.conversations)).toEqual(ids(server.slice(0, 202)));
  });

  it("go back to a conversation on a page let go: selected again, its page brought back", async () => {
    serve(() => rows(1, 1000));
    await started();
    await scrollTo(1);
    await reader.select(150);
    await scrollTo(9);
    await reader.select(950);
    await settle();
    expect(loaded()).not.toContain(1);
    expect(list.positionOf(150)).toBe(150);

    await list.goBack();
    await settle();
    expect([list.selectedId, reader.position]).toEqual([150, 150]);
    expect(loaded()).toContain(1);
  });

  it("drop a late first page for another filter, and the later of two overlapping next pages", async () => {
    vi.mocked(backend.listConversations).mockResolvedValueOnce(rows(1, 100));
    await started();
    const a = later<ConversationRow[]>();
    const b = later<ConversationRow[]>();
    vi.mocked(backend.listConversations).mockReturnValueOnce(a.promise).mockReturnValueOnce(b.promise);
    const one = list.loadMore();
    const two = list.loadMore();
    a.resolve([row(200)]);
    b.resolve([row(200)]);
    await Promise.all([one, two]);
    expect(list.conversations).toHaveLength(101);
    expect(list.hasMore).toBe(false);

    const old = later<ConversationRow[]>();
    // The refresh asks again for both loaded pages.
    vi.mocked(backend.listConversations)
      .mockReturnValueOnce(old.promise)
      .mockReturnValueOnce(old.promise)
      .mockResolvedValueOnce([row(7)]);
    changeHandler();
    await vi.advanceTimersByTimeAsync(250);
    list.filter = "unread";
    await settle();
    old.resolve(rows(1, 5));
    await settle();
    expect(ids(list.conversations)).toEqual([7]);
    expect(backend.listConversations).toHaveBeenLastCalledWith({ view: list.view, unreadOnly: true });
  });
});

describe("search", () => {
  it("waits 120 ms after the last key, and a field cleared in time starts nothing", async () => {
    const search = vi.spyOn(backend, "search").mockResolvedValue([row(9)]);
    await started();
    list.query = "inv";
    await vi.advanceTimersByTimeAsync(100);
    list.query = "";
    await vi.advanceTimersByTimeAsync(500);
    expect(search).not.toHaveBeenCalled();
    list.query = "invo";
    await vi.advanceTimersByTimeAsync(119);
    expect(search).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(search).toHaveBeenCalledWith({ query: "invo" });
    expect(ids(list.visible)).toEqual([9]);
    expect(list.title).toBe("Results for “invo”");
    list.query = "   ";
    expect(list.searching).toBe(false);
    expect(ids(list.visible)).toEqual([1, 2, 3, 4, 5]);
  });

  it("shows text results after 300 ms when the meaning search is slower, then the meaning results", async () => {
    vi.spyOn(useAiStore(), "searchReady", "get").mockReturnValue(true);
    vi.spyOn(backend, "search").mockResolvedValue([row(1)]);
    const meaning = later<ConversationRow[] | null>();
    vi.spyOn(backend, "searchMeaning").mockReturnValue(meaning.promise);
    await started();
    list.query = "trip";
    await vi.advanceTimersByTimeAsync(120 + 299);
    expect(list.searching).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(ids(list.visible)).toEqual([1]);
    meaning.resolve([row(2), row(3)]);
    await settle();
    expect(ids(list.visible)).toEqual([2, 3]);
  });

  it("shows quick meaning results without the text ones, and the text ones when meaning answers null", async () => {
    const ai = useAiStore();
    vi.spyOn(ai, "searchReady", "get").mockReturnValue(true);
    vi.spyOn(backend, "search").mockResolvedValue([row(1)]);
    const meaning = vi.spyOn(backend, "searchMeaning").mockResolvedValueOnce([row(4)]).mockResolvedValueOnce(null);
    await started();
    list.query = "trip";
    await vi.advanceTimersByTimeAsync(120);
    expect(ids(list.visible)).toEqual([4]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(ids(list.visible)).toEqual([4]);
    list.query = "trips";
    await vi.advanceTimersByTimeAsync(120);
    expect(ids(list.visible)).toEqual([1]);
    expect(meaning).toHaveBeenCalledTimes(2);
  });

  it("drops answers for a text no longer in the field", async () => {
    const answer = later<ConversationRow[]>();
    vi.spyOn(backend, "search").mockReturnValue(answer.promise);
    await started();
    list.query = "tri";
    await vi.advanceTimersByTimeAsync(120);
    list.query = "";
    answer.resolve([row(1)]);
    await vi.advanceTimersByTimeAsync(500);
    expect(list.searching).toBe(false);
  });

  it("leaves no stale results on screen when a search fails, and says why", async () => {
    vi.spyOn(backend, "search").mockResolvedValueOnce([row(1)]).mockRejectedValueOnce("Something went wrong. Try again.");
    await started();
    list.query = "a";
    await vi.advanceTimersByTimeAsync(120);
    expect(ids(list.visible)).toEqual([1]);
    list.query = "ab";
    await vi.advanceTimersByTimeAsync(1000);
    expect(list.searching).toBe(true);
    expect(list.visible).toEqual([]);
    expect(ui.toast?.text).toBe("Something went wrong. Try again.");
  });
});

describe("selection and history", () => {
  it("marks a conversation with unread mail read once, in place, and refetches the accounts", async () => {
    vi.mocked(backend.listConversations).mockResolvedValue([row(1, T0, { unreadCount: 2 }), row(2)]);
    const setRead = vi.spyOn(backend, "setRead").mockResolvedValue(null);
    await started();
    vi.mocked(backend.listAccounts).mockClear();
    await reader.select(1);
    expect(setRead).toHaveBeenCalledExactlyOnceWith({ id: 1, read: true });
    expect(list.conversations[0].unreadCount).toBe(0);
    expect(backend.listAccounts).toHaveBeenCalledTimes(1);
    await reader.select(2);
    expect(setRead).toHaveBeenCalledTimes(1);
  });

  it("drops a conversation's answer when another row was picked meanwhile", async () => {
    await started();
    const slow = later<never[]>();
    vi.mocked(backend.getConversation).mockReturnValueOnce(slow.promise).mockResolvedValueOnce([{ id: 2 } as never]);
    const first = reader.select(1);
    await reader.select(2);
    slow.resolve([{ id: 1 } as never] as never);
    await first;
    expect([list.selectedId, list.shownId]).toEqual([2, 2]);
    expect(reader.messages).toEqual([{ id: 2 }]);
  });

  it.each([
    [null, 1, 1],
    [null, -1, 1],
    [3, 1, 4],
    [3, -1, 2],
    [5, 1, 5],
    [99, 1, 1],
    [99, -1, 99],
  ])("from %s a step of %s selects %s", async (from, step, to) => {
    await started();
    list.selectedId = from;
    await reader.selectNeighbour(step as 1 | -1);
    expect(list.selectedId).toBe(to);
  });

  it("goes back and forward, and a new place empties the forward stack", async () => {
    await started();
    await reader.select(1);
    await reader.select(2);
    await list.goBack();
    expect(list.selectedId).toBe(1);
    await list.goForward();
    expect(list.selectedId).toBe(2);
    await list.goBack();
    await reader.select(3);
    await list.goForward();
    expect(list.selectedId).toBe(3);
    await list.goBack();
    expect(list.selectedId).toBe(1);
  });

  it("goes back to a view, without a conversation no longer listed", async () => {
    await started();
    await reader.select(4);
    await list.open({ kind: "flagged" }, "Flagged");
    expect(list.title).toBe("Flagged");
    vi.mocked(backend.listConversations).mockResolvedValue(rows(1, 3));
    await list.goBack();
    expect(list.view).toEqual({ kind: "role", role: "inbox" });
    expect(list.title).toBe("All inboxes");
    expect(list.selectedId).toBeNull();
  });

  it("records one place for the same conversation twice, and keeps only the newest 50", async () => {
    vi.mocked(backend.listConversations).mockResolvedValue(rows(1, 60));
    await started();
    await reader.select(1);
    await reader.select(1);
    await list.goBack();
    expect(list.selectedId).toBeNull();
    await list.goBack();
    expect(list.selectedId).toBeNull();
    for (let id = 1; id <= 60; id++) await reader.select(id);
    let steps = 0;
    while (true) {
      const before = list.selectedId;
      await list.goBack();
      if (list.selectedId === before) break;
      steps++;
    }
    expect(steps).toBe(50);
    expect(list.selectedId).toBe(10);
  });

  it("empties the search and the selection when a view is shown", async () => {
    vi.spyOn(backend, "search").mockResolvedValue([row(1)]);
    await started();
    await reader.select(2);
    list.query = "x";
    await vi.advanceTimersByTimeAsync(120);
    await list.open({ kind: "flagged" }, "Flagged");
    expect(list).toMatchObject({ query: "", searching: false });
    expect([list.selectedId, list.shownId, reader.messages]).toEqual([null, null, []]);
  });
});

describe("toast and refresh", () => {
  it("gives a second toast its full 6 s", async () => {
    await started();
    ui.showToast("One");
    await vi.advanceTimersByTimeAsync(4000);
    ui.showToast("Two", "Undo", () => {});
    await vi.advanceTimersByTimeAsync(5999);
    expect(ui.toast?.text).toBe("Two");
    // Its time counts from the frames that drew it, a few milliseconds after it was asked for.
    await vi.advanceTimersByTimeAsync(100);
    expect(ui.toast).toBeNull();
  });

  it("keeps the refresh indicator on 800 ms after the answer, also after a failure, and runs one at a time", async () => {
    const sync = vi.spyOn(backend, "syncNow").mockResolvedValueOnce(null).mockRejectedValueOnce("no");
    await started();
    const first = accounts.refresh();
    void accounts.refresh();
    await vi.advanceTimersByTimeAsync(799);
    expect(accounts.refreshing).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await first;
    expect(accounts.refreshing).toBe(false);
    expect(sync).toHaveBeenCalledTimes(1);
    const failed = accounts.refresh().catch((e) => e);
    await vi.advanceTimersByTimeAsync(800);
    expect(await failed).toBe("no");
    expect(accounts.refreshing).toBe(false);
  });
});

describe("derived values", () => {
  it.each([
    [[], ""],
    [["up-to-date", "offline", "sign-in-needed"], "Sign-in needed"],
    [["offline", "syncing"], "Syncing"],
    [["up-to-date", "offline"], "Can't sync right now"],
    [["up-to-date"], "Up to date"],
  ] as [SyncState[], string][])("sync summary of %j is %j", (states, summary) => {
    expect(syncSummaryOf(states.map((s, i) => account(i, s)))).toBe(summary);
  });

  it("gathers rows by day where each day first occurs, even out of date order", () => {
    const day = 86_400;
    const list = [row(1, T0), row(2, T0 - 40 * day), row(3, T0 - day), row(4, T0 - 60), row(5, T0 - 45 * day)];
    expect(groupByDay(list, NOW).map((g) => [g.day, ids(g.items)])).toEqual([
      ["Today", [1, 4]],
      ["Earlier", [2, 5]],
      ["Yesterday", [3]],
    ]);
  });

  it("takes the detail of the first offline account, else of the first that has one", async () => {
    vi.mocked(backend.listAccounts).mockResolvedValue([
      account(1, "up-to-date", { statusDetail: "Other." }),
      account(2, "offline", { statusDetail: "Couldn't connect. Check your internet.", unread: 3 }),
      account(3, "up-to-date", { unread: 4 }),
    ]);
    await started();
    expect(accounts.syncDetail).toBe("Couldn't connect. Check your internet.");
    expect(accounts.totalUnread).toBe(7);
  });
});
