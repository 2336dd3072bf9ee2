// The conversation list: which view it shows with which filter, its loaded pages, the search and
// its results, and the places the user has been for going back and forward.
import { defineStore } from "pinia";
import { computed, ref, shallowRef, toRaw, watch } from "vue";
import { backend } from "../../bridge";
import type * as T from "../../bridge/types";
import { dayGroup, type DayGroup } from "../format";
import { useAccountsStore } from "./accounts";
import { useAiStore } from "./ai";
import { useReaderStore } from "./reader";
import { useUiStore } from "./ui";

/** Rows per page of a conversation list; the back end's page is the same size. */
export const PAGE_SIZE = 100;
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

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
const copy = <V>(value: V): V => JSON.parse(JSON.stringify(value)) as V;
const ignore = () => {};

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
  const accounts = useAccountsStore();
  const reader = useReaderStore();

  const view = ref<T.View>(copy(ALL_INBOXES));
  const viewLabel = ref(ALL_INBOXES_LABEL);
  const filter = ref<Filter>("all");
  const query = ref("");
  // Lists of thousands of rows: the lists are watched, not every field of every row, and a changed row is replaced.
  const results = shallowRef<T.ConversationRow[] | null>(null);
  const conversations = shallowRef<T.ConversationRow[]>([]);
  const hasMore = ref(false);
  const backStack = ref<HistoryEntry[]>([]);
  const forwardStack = ref<HistoryEntry[]>([]);

  const visible = computed(() => results.value ?? conversations.value);
  const searching = computed(() => results.value !== null);
  const title = computed(() => (searching.value ? `Results for “${query.value.trim()}”` : viewLabel.value));
  const groups = computed(() => groupByDay(visible.value));

  const listKey = () => JSON.stringify([view.value, filter.value]);
  const viewArg = () => copy(toRaw(view.value));

  /** The first page; pages the user already scrolled into stay when the page is full. */
  async function loadFirstPage(): Promise<void> {
    const key = listKey();
    const answer = await backend.listConversations({ view: viewArg(), unreadOnly: filter.value === "unread" });
    if (listKey() !== key) return;
    if (answer.length < PAGE_SIZE) {
      conversations.value = answer;
      hasMore.value = false;
      return;
    }
    // Older is after the page's last row in the back end's order, time then id: many accounts'
    // mail often shares a time.
    const last = answer[answer.length - 1];
    const fresh = new Set(answer.map((r) => r.id));
    const older = conversations.value.filter(
      (r) => !fresh.has(r.id) && (r.lastAt < last.lastAt || (r.lastAt === last.lastAt && r.id < last.id)),
    );
    conversations.value = [...answer, ...older];
    hasMore.value = true;
  }

  async function loadMore(): Promise<void> {
    if (searching.value || !hasMore.value || conversations.value.length === 0) return;
    const last = conversations.value[conversations.value.length - 1];
    const key = listKey();
    const answer = await backend.listConversations({
      view: viewArg(),
      unreadOnly: filter.value === "unread",
      before: [last.lastAt, last.id],
    });
    const rows = conversations.value;
    if (listKey() !== key || rows[rows.length - 1] !== last) return;
    conversations.value = rows.concat(answer);
    hasMore.value = answer.length === PAGE_SIZE;
  }

  /** Accounts and the first page together; both are waited for. */
  async function reloadWithAccounts(): Promise<void> {
    await Promise.all([accounts.reload(), loadFirstPage()]);
  }

  /** The row shows read at once, without a refetch. */
  function showRead(row: T.ConversationRow): void {
    const read = (rows: T.ConversationRow[]) => rows.map((r) => (r === row ? { ...r, unreadCount: 0 } : r));
    if (results.value?.includes(row)) results.value = read(results.value);
    else conversations.value = read(conversations.value);
  }

  /** The row leaves the loaded pages before the refetch does it; search results are left alone. */
  function drop(id: T.Id): void {
    conversations.value = conversations.value.filter((r) => r.id !== id);
  }

  async function markFolderRead(folderId: T.Id): Promise<void> {
    await backend.markFolderRead({ folderId });
    await reloadWithAccounts();
    accounts.reloadShownFolders();
  }

  // ---- Views and history ----

  async function open(next: T.View, label: string, options: { remember?: boolean } = {}): Promise<void> {
    if (options.remember ?? true) record();
    view.value = copy(next);
    viewLabel.value = label;
    query.value = "";
    conversations.value = [];
    hasMore.value = false;
    reader.clearSelection();
    await loadFirstPage();
  }

  const here = (): HistoryEntry => copy({ view: view.value, label: viewLabel.value, conversation: reader.selectedId });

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
    if (entry.conversation !== null && visible.value.some((r) => r.id === entry.conversation))
      await reader.select(entry.conversation, { remember: false });
    else reader.clearSelection();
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
      conversations.value = [];
      void loadFirstPage().catch(ignore);
    },
    { flush: "sync" },
  );

  return {
    view, filter, query, conversations, hasMore, visible, searching, title, groups, loadFirstPage, loadMore,
    reloadWithAccounts, showRead, drop, markFolderRead, open, record, goBack, goForward,
  };
});

export type ListStore = ReturnType<typeof useListStore>;
