// The conversation list: which view it shows with which filter, its pages (only those near the screen
// loaded), the search and its results, the selection (the row the keys act on and the conversation the
// reader shows), and the places the user has been for going back and forward.
import { defineStore } from "pinia";
import { computed, ref, shallowRef, toRaw, watch } from "vue";
import { backend } from "../../bridge";
import type * as T from "../../bridge/types";
import { dayGroup, type DayGroup } from "../format";
import { useAiStore } from "./ai";
import { useChangesStore } from "./changes";
import { useUiStore } from "./ui";

/** Rows per page of a conversation list; the back end's page is the same size. */
export const PAGE_SIZE = 100;
/** Pages kept loaded on each side of those on screen; the others are let go and asked for again when needed. */
export const PAGES_KEPT_AROUND = 1;
/** The search starts this long after the last keystroke. */
export const SEARCH_DELAY_MS = 120;
/** How long the text results wait for the meaning results. */
export const MEANING_WAIT_MS = 300;
export const HISTORY_LIMIT = 50;

export const ALL_INBOXES: T.View = { kind: "role", role: "inbox" };
export const ALL_INBOXES_LABEL = "All inboxes";

export interface HistoryEntry {
  view: T.View;
  label: string;
  conversation: T.Id | null;
}

export interface DayRows {
  day: DayGroup;
  items: T.ConversationRow[];
}

export type Filter = "all" | "unread";

export interface DayRun {
  day: DayGroup;
  count: number;
}

/** One page of the list, as the back end answered it. */
export interface Page {
  /** Stays the same while the page is let go, asked for again and refreshed. */
  slot: number;
  /** The last row of the page before it, from which this one is asked for; null for the first page. */
  cursor: T.Cursor | null;
  /** Null once let go. */
  rows: T.ConversationRow[] | null;
  /** A page let go keeps how many rows of each day it had, so that the list keeps its height and headings. */
  days: DayRun[];
  /** And which conversations it held, so that going back, a notification's open and the reader's count still find them. */
  ids?: T.Id[];
}

/** What the list draws, in order: day headings, rows, and the rows of pages let go as placeholders. */
export type Entry =
  | { kind: "day"; day: DayGroup }
  | { kind: "row"; row: T.ConversationRow; page: number }
  | { kind: "wait"; count: number; page: number };

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
const copy = <V>(value: V): V => JSON.parse(JSON.stringify(value)) as V;
const ignore = () => {};

const cursorOf = (row: T.ConversationRow): T.Cursor => [row.lastAt, row.id];
/** The row comes after the cursor in the list's order, newest first with ties broken by id. */
const isAfter = (row: T.ConversationRow, [lastAt, id]: T.Cursor) =>
  row.lastAt < lastAt || (row.lastAt === lastAt && row.id < id);
const rowCount = (page: Page) => page.rows?.length ?? page.days.reduce((sum, run) => sum + run.count, 0);
const idsOf = (page: Page): T.Id[] => page.rows?.map((row) => row.id) ?? page.ids ?? [];

/** The day groups of rows in list order, each run of one group with its length. */
function dayRuns(rows: T.ConversationRow[], now: Date = new Date()): DayRun[] {
  const runs: DayRun[] = [];
  for (const row of rows) {
    const day = dayGroup(row.lastAt, now);
    const last = runs[runs.length - 1];
    if (last?.day === day) last.count++;
    else runs.push({ day, count: 1 });
  }
  return runs;
}

/** The rows gathered by day group, each group where its label first occurs, rows in list order. */
export function groupByDay(rows: T.ConversationRow[], now: Date = new Date()): DayRows[] {
  const groups = new Map<DayGroup, T.ConversationRow[]>();
  for (const row of rows) {
    const day = dayGroup(row.lastAt, now);
    const items = groups.get(day);
    if (items) items.push(row);
    else groups.set(day, [row]);
  }
  return [...groups].map(([day, items]) => ({ day, items }));
}

export const useListStore = defineStore("list", () => {
  const ai = useAiStore();
  const ui = useUiStore();
  const changes = useChangesStore();

  const view = ref<T.View>(copy(ALL_INBOXES));
  const viewLabel = ref(ALL_INBOXES_LABEL);
  const filter = ref<Filter>("all");
  const query = ref("");
  // Lists of thousands of rows: the lists are watched, not every field of every row, and a changed row is replaced.
  const results = shallowRef<T.ConversationRow[] | null>(null);
  const pages = shallowRef<Page[]>([]);
  const hasMore = ref(false);
  const backStack = ref<HistoryEntry[]>([]);
  const forwardStack = ref<HistoryEntry[]>([]);
  const selectedId = ref<T.Id | null>(null);
  /** The conversation the reader shows; null while the reader is closed. */
  const shownId = ref<T.Id | null>(null);

  /** The rows of the loaded pages; a row that moved between two pages' answers counts once. */
  const conversations = computed<T.ConversationRow[]>({
    get: () => {
      const seen = new Set<T.Id>();
      return pages.value.flatMap((page) => (page.rows ?? []).filter((r) => !seen.has(r.id) && seen.add(r.id)));
    },
    set: (rows) => {
      pages.value = [{ slot: nextSlot++, cursor: null, rows, days: [] }];
      hasMore.value = false;
    },
  });
  const visible = computed(() => results.value ?? conversations.value);
  const searching = computed(() => results.value !== null);
  const title = computed(() => (searching.value ? `Results for “${query.value.trim()}”` : viewLabel.value));
  const groups = computed(() => groupByDay(visible.value));
  /** Every row of the list, loaded or not. */
  const total = computed(() =>
    results.value ? results.value.length : pages.value.reduce((sum, page) => sum + rowCount(page), 0),
  );

  const outline = computed<Entry[]>(() => {
    if (results.value)
      return groups.value.flatMap((g): Entry[] => [
        { kind: "day", day: g.day },
        ...g.items.map((row) => ({ kind: "row" as const, row, page: -1 })),
      ]);
    const now = new Date();
    const seen = new Set<T.Id>();
    const entries: Entry[] = [];
    let shownDay: DayGroup | null = null;
    const heading = (day: DayGroup) => {
      if (day !== shownDay) entries.push({ kind: "day", day });
      shownDay = day;
    };
    pages.value.forEach((page, at) => {
      for (const row of page.rows ?? []) {
        if (seen.has(row.id)) continue;
        seen.add(row.id);
        heading(dayGroup(row.lastAt, now));
        entries.push({ kind: "row", row, page: at });
      }
      if (page.rows) return;
      for (const run of page.days) {
        heading(run.day);
        entries.push({ kind: "wait", count: run.count, page: at });
      }
    });
    return entries;
  });

  const listKey = () => JSON.stringify([view.value, filter.value]);
  const viewArg = () => copy(toRaw(view.value));

  let nextSlot = 0;
  /** The newest request for each page: an older answer that comes later is dropped. */
  const asked = new Map<number, number>();
  let askCount = 0;
  let onScreen: [number, number] = [0, 0];

  const ask = (cursor: T.Cursor | null) =>
    backend.listConversations({
      view: viewArg(),
      unreadOnly: filter.value === "unread",
      ...(cursor ? { before: copy(cursor) } : {}),
    });

  /** Asks for a page again from its cursor and puts the answer in its place. */
  async function fill(slot: number, cursor: T.Cursor | null): Promise<void> {
    const ticket = ++askCount;
    asked.set(slot, ticket);
    const key = listKey();
    try {
      const answer = await ask(cursor);
      if (listKey() === key && asked.get(slot) === ticket) place(slot, answer);
    } finally {
      if (asked.get(slot) === ticket) asked.delete(slot);
    }
  }

  /**
   * A page's answer ends where the next page begins. Mail that arrived since can push rows past the end of a
   * full answer: they are kept on a page put in after it, the rows this page held there (the selected
   * conversation among them, so the reader keeps it), or, when it held none, a page let go that the screen
   * then asks for.
   */
  function place(slot: number, answer: T.ConversationRow[]): void {
    const all = pages.value;
    const at = all.findIndex((page) => page.slot === slot);
    if (at < 0) return;
    const next = all[at + 1];
    const end = next?.cursor ?? null;
    const rows = end ? answer.filter((row) => !isAfter(row, end)) : answer;
    const last = rows[rows.length - 1];
    const between: Page[] = [];
    if (rows.length === PAGE_SIZE && !(end && last.lastAt === end[0] && last.id === end[1])) {
      const answered = new Set(rows.map((row) => row.id));
      const pushed = (all[at].rows ?? []).filter((row) => isAfter(row, cursorOf(last)) && !answered.has(row.id));
      if (pushed.length > 0) between.push({ slot: nextSlot++, cursor: cursorOf(last), rows: pushed, days: [] });
      else if (end)
        between.push({ slot: nextSlot++, cursor: cursorOf(last), rows: null, days: [{ day: dayGroup(last.lastAt), count: 1 }] });
    }
    if (!next) hasMore.value = answer.length === PAGE_SIZE;
    pages.value = [...all.slice(0, at), { ...all[at], rows, days: [] }, ...between, ...all.slice(at + 1)];
    if (between.some((page) => page.rows === null)) showPages(...onScreen);
  }

  /**
   * The first page of a list not yet loaded; otherwise every loaded page again, so that what is on screen
   * follows the change and the pages let go are asked for only when the user comes back to them.
   */
  async function refresh(): Promise<void> {
    if (pages.value.length === 0) {
      const key = listKey();
      const answer = await ask(null);
      if (listKey() !== key || pages.value.length > 0) return;
      pages.value = [{ slot: nextSlot++, cursor: null, rows: answer, days: [] }];
      hasMore.value = answer.length === PAGE_SIZE;
      return;
    }
    await Promise.all(pages.value.filter((page) => page.rows !== null).map((page) => fill(page.slot, page.cursor)));
  }

  async function loadMore(): Promise<void> {
    const tail = pages.value[pages.value.length - 1];
    const last = tail?.rows?.[tail.rows.length - 1];
    if (searching.value || !hasMore.value || !last) return;
    const key = listKey();
    const answer = await ask(cursorOf(last));
    if (listKey() !== key || pages.value[pages.value.length - 1] !== tail) return;
    pages.value = [...pages.value, { slot: nextSlot++, cursor: cursorOf(last), rows: answer, days: [] }];
    hasMore.value = answer.length === PAGE_SIZE;
  }

  /**
   * The screen shows pages `first` to `last`: those and their neighbours are loaded, and so are the pages of
   * the selected and the shown conversation with theirs, so that the reader and the keys keep them; the
   * others are let go.
   */
  function showPages(first: number, last: number): void {
    onScreen = [first, last];
    const all = pages.value;
    const kept = new Set<number>();
    const keep = (at: number) => {
      for (let i = at - PAGES_KEPT_AROUND; i <= at + PAGES_KEPT_AROUND; i++) kept.add(i);
    };
    for (let at = first; at <= last; at++) keep(at);
    const held = [selectedId.value, shownId.value];
    all.forEach((page, at) => {
      if (idsOf(page).some((id) => held.includes(id))) keep(at);
    });
    let changed = false;
    const next = all.map((page, at) => {
      if (kept.has(at)) {
        if (page.rows === null && !asked.has(page.slot)) void fill(page.slot, page.cursor).catch(ignore);
        return page;
      }
      if (page.rows === null) return page;
      changed = true;
      return { ...page, rows: null, days: dayRuns(page.rows), ids: idsOf(page) };
    });
    if (changed) pages.value = next;
  }

  // A conversation selected on a page let go (going back, a notification's open) brings its page back.
  watch(
    () => [selectedId.value, shownId.value],
    () => showPages(...onScreen),
  );

  /** Where the row stands in the whole list, from 1; 0 when the list doesn't hold it. */
  function positionOf(id: T.Id | null): number {
    if (results.value) return results.value.findIndex((r) => r.id === id) + 1;
    let before = 0;
    for (const page of pages.value) {
      const at = id === null ? -1 : idsOf(page).indexOf(id);
      if (at >= 0) return before + at + 1;
      before += rowCount(page);
    }
    return 0;
  }

  /** Whether the list holds the conversation, on a loaded page or one let go. */
  const holds = (id: T.Id) => positionOf(id) > 0;

  /** The loaded page holding the row gets its rows changed. */
  function changeRows(id: T.Id, change: (rows: T.ConversationRow[]) => T.ConversationRow[]): void {
    pages.value = pages.value.map((page) =>
      page.rows?.some((r) => r.id === id) ? { ...page, rows: change(page.rows) } : page,
    );
  }

  /** The row shows read at once, without a refetch. */
  function showRead(row: T.ConversationRow): void {
    const read = (rows: T.ConversationRow[]) => rows.map((r) => (r === row ? { ...r, unreadCount: 0 } : r));
    if (results.value?.includes(row)) results.value = read(results.value);
    else changeRows(row.id, read);
  }

  /** The row leaves the loaded pages before the refetch does it; search results are left alone. */
  function drop(id: T.Id): void {
    changeRows(id, (rows) => rows.filter((r) => r.id !== id));
  }

  async function markFolderRead(folderId: T.Id): Promise<void> {
    await backend.markFolderRead({ folderId });
    await changes.changed("folder-read");
  }

  // ---- Selection ----

  function closeReader(): void {
    shownId.value = null;
  }

  function clearSelection(): void {
    selectedId.value = null;
    closeReader();
  }

  /**
   * Shows a conversation in the reader without recording a place. The list keeps where the user has been but
   * the reader fetches what it shows: the reader store puts its own opening here when it is made.
   */
  let reopen = async (id: T.Id): Promise<void> => {
    selectedId.value = id;
  };
  function reopenWith(open: (id: T.Id) => Promise<void>): void {
    reopen = open;
  }

  // ---- Views and history ----

  async function open(next: T.View, label: string, options: { remember?: boolean } = {}): Promise<void> {
    if (options.remember ?? true) record();
    view.value = copy(next);
    viewLabel.value = label;
    query.value = "";
    pages.value = [];
    hasMore.value = false;
    clearSelection();
    await refresh();
  }

  const here = (): HistoryEntry => copy({ view: view.value, label: viewLabel.value, conversation: selectedId.value });

  /** Keeps the current place for going back, unless it is the place already on top. */
  function record(): void {
    const place = here();
    const top = backStack.value[backStack.value.length - 1];
    if (top && same(top, place)) return;
    backStack.value.push(place);
    if (backStack.value.length > HISTORY_LIMIT) backStack.value.shift();
    forwardStack.value = [];
  }

  async function restore(entry: HistoryEntry): Promise<void> {
    if (!same(entry.view, view.value)) await open(entry.view, entry.label, { remember: false });
    if (entry.conversation !== null && holds(entry.conversation)) {
      await reopen(entry.conversation);
    } else clearSelection();
  }

  async function goBack(): Promise<void> {
    const entry = backStack.value.pop();
    if (!entry) return;
    forwardStack.value.push(here());
    await restore(entry);
  }

  async function goForward(): Promise<void> {
    const entry = forwardStack.value.pop();
    if (!entry) return;
    backStack.value.push(here());
    await restore(entry);
  }

  // ---- Search ----

  let searchTimer: ReturnType<typeof setTimeout> | undefined;

  async function runSearch(q: string): Promise<void> {
    type TextAnswer = { rows: T.ConversationRow[] } | { failure: string };
    const text: Promise<TextAnswer> = backend.search({ query: q }).then(
      (rows) => ({ rows }),
      (failure) => ({ failure: String(failure) }),
    );
    const meaning = ai.searchReady ? backend.searchMeaning({ query: q }).catch(() => null) : Promise.resolve(null);
    let meaningCame = false;
    let reported = false;
    const showText = (answer: TextAnswer) => {
      if (query.value !== q) return;
      if ("rows" in answer) {
        results.value = answer.rows;
        return;
      }
      // The results of an earlier text must not stand under this one's query.
      results.value = [];
      if (!reported) ui.showToast(answer.failure);
      reported = true;
    };
    const fallback = setTimeout(() => {
      void text.then((answer) => {
        if (!meaningCame) showText(answer);
      });
    }, MEANING_WAIT_MS);
    const found = await meaning;
    meaningCame = true;
    clearTimeout(fallback);
    if (query.value !== q) return;
    if (found !== null) results.value = found;
    else showText(await text);
  }

  watch(
    query,
    (text) => {
      clearTimeout(searchTimer);
      if (text.trim() === "") {
        results.value = null;
        return;
      }
      searchTimer = setTimeout(() => void runSearch(text), SEARCH_DELAY_MS);
    },
    { flush: "sync" },
  );

  watch(
    filter,
    () => {
      pages.value = [];
      void refresh().catch(ignore);
    },
    { flush: "sync" },
  );

  return {
    view, filter, query, pages, conversations, hasMore, visible, searching, title, groups, total, outline, refresh,
    loadMore, showPages, positionOf, holds, showRead, drop, markFolderRead, selectedId, shownId, closeReader,
    clearSelection, reopenWith, open, record, goBack, goForward,
  };
});

export type ListStore = ReturnType<typeof useListStore>;
