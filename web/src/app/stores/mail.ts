// The page's state of mail: accounts, folders, the shown list, search, selection, history, dialogs and the toast.
import { defineStore } from "pinia";
import { computed, ref, shallowRef, toRaw, watch } from "vue";
import { backend } from "../../bridge";
import type * as T from "../../bridge/types";
import { dayGroup, type DayGroup } from "../format";
import { useAiStore } from "./ai";
import { mailActions } from "./mail-actions";

/** Rows per page of a conversation list; the back end's page is the same size. */
export const PAGE_SIZE = 100;
/** A burst of change events costs one refetch this long after its last event. */
export const CHANGE_DELAY_MS = 250;
/**
 * The longest a burst of change events holds the refetch back: a first sync's batches land faster
 * than the delay, and the list fills in while they do.
 */
export const CHANGE_BURST_MS = 1000;
/** The search starts this long after the last keystroke. */
export const SEARCH_DELAY_MS = 120;
/** How long the text results wait for the meaning results. */
export const MEANING_WAIT_MS = 300;
export const TOAST_MS = 6000;
export const HISTORY_LIMIT = 50;
/** The refresh indicator stays on at least this long after the back end answered. */
export const REFRESH_HOLD_MS = 800;

export const ALL_INBOXES: T.View = { kind: "role", role: "inbox" };
export const ALL_INBOXES_LABEL = "All inboxes";

/** What opens the composer and how it starts; every field may be absent. */
export interface ComposeRequest {
  accountId?: T.Id;
  from?: string | null;
  to?: T.Person[];
  cc?: T.Person[];
  bcc?: T.Person[];
  subject?: string;
  html?: string;
  text?: string;
  attachments?: T.StagedFile[];
  replyTo?: T.Id | null;
  draftId?: T.Id;
  resumed?: boolean;
  sendAt?: T.Seconds | null;
}

export interface Toast {
  text: string;
  action?: string;
  run?: () => void;
}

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
export const wait = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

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

/** The one summary of every account's sync state that the title bar shows. */
/**
 * Whether remote pictures load without asking, from the `block_images` setting: "on" never, "off"
 * always, and unset only through an image proxy, since otherwise the senders' servers would see
 * every opening.
 */
export function imagesLoadByThemselves(blockImages: string | null, proxied: boolean): boolean {
  if (blockImages === "on") return false;
  if (blockImages === "off") return true;
  return proxied;
}

export function syncSummaryOf(accounts: T.AccountSummary[]): string {
  if (accounts.length === 0) return "";
  const any = (status: T.SyncState) => accounts.some((a) => a.status === status);
  if (any("sign-in-needed")) return "Sign-in needed";
  if (any("syncing")) return "Syncing";
  if (any("offline")) return "Can't sync right now";
  return "Up to date";
}

function mailState() {
  const ai = useAiStore();

  const ready = ref(false);
  /** The sentence of a failed start while the page waits for the next event to try again. */
  const startFailure = ref<string | null>(null);
  const accounts = ref<T.AccountSummary[]>([]);
  const folders = ref<Record<T.Id, T.FolderRow[]>>({});
  const view = ref<T.View>(copy(ALL_INBOXES));
  const viewLabel = ref(ALL_INBOXES_LABEL);
  const filter = ref<Filter>("all");
  const query = ref("");
  // Lists of thousands of rows: the lists are watched, not every field of every row, and a changed row is replaced.
  const results = shallowRef<T.ConversationRow[] | null>(null);
  const conversations = shallowRef<T.ConversationRow[]>([]);
  const hasMore = ref(false);
  const selectedId = ref<T.Id | null>(null);
  const shownId = ref<T.Id | null>(null);
  const messages = ref<T.MessageDetail[]>([]);
  const drafts = ref<T.DraftRow[]>([]);
  const scheduled = ref<T.ScheduledSend[]>([]);
  const composing = ref<ComposeRequest | null>(null);
  const addingAccount = ref(false);
  const reconnecting = ref<T.AccountSummary | null>(null);
  const maskedAccount = ref<T.AccountSummary | null>(null);
  const rawMessageId = ref<T.Id | null>(null);
  const unsubscribing = ref<T.MessageDetail | null>(null);
  const previewing = ref<T.Attachment | null>(null);
  const paletteOpen = ref(false);
  const settingsOpen = ref(false);
  const toast = ref<Toast | null>(null);
  const refreshing = ref(false);
  const senderPhotos = ref(false);
  const loadImages = ref(true);
  // Without an image proxy the pictures come from the senders' servers, which then learn of each opening.
  const imagesProxied = ref(true);
  const addresses = ref<Record<T.Id, T.SendingAddress[]>>({});
  const backStack = ref<HistoryEntry[]>([]);
  const forwardStack = ref<HistoryEntry[]>([]);

  const visible = computed(() => results.value ?? conversations.value);
  const searching = computed(() => results.value !== null);
  const selected = computed(() => visible.value.find((r) => r.id === selectedId.value) ?? null);
  const shown = computed(() => visible.value.find((r) => r.id === shownId.value) ?? null);
  const accountOf = (id: T.Id) => accounts.value.find((a) => a.id === id) ?? null;
  const selectedAccount = computed(() => {
    const row = shown.value ?? selected.value;
    return row ? accountOf(row.accountId) : null;
  });
  const position = computed(() => visible.value.findIndex((r) => r.id === selectedId.value) + 1);
  const totalUnread = computed(() => accounts.value.reduce((sum, a) => sum + a.unread, 0));
  const title = computed(() => (searching.value ? `Results for “${query.value.trim()}”` : viewLabel.value));
  const groups = computed(() => groupByDay(visible.value));
  const syncSummary = computed(() => syncSummaryOf(accounts.value));
  const syncDetail = computed(() => {
    const offline = accounts.value.find((a) => a.status === "offline");
    return (offline ?? accounts.value.find((a) => a.statusDetail))?.statusDetail ?? undefined;
  });

  // ---- Toast ----

  let toastTimer: ReturnType<typeof setTimeout> | undefined;
  function showToast(text: string, action?: string, run?: () => void): void {
    clearTimeout(toastTimer);
    toast.value = { text, action, run };
    toastTimer = setTimeout(() => {
      toast.value = null;
    }, TOAST_MS);
  }

  // ---- Lists ----

  const listKey = () => JSON.stringify([view.value, filter.value]);
  const viewArg = () => copy(toRaw(view.value));

  async function reloadAccounts(): Promise<void> {
    accounts.value = await backend.listAccounts();
  }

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
    const boundary = answer[answer.length - 1].lastAt;
    const fresh = new Set(answer.map((r) => r.id));
    const older = conversations.value.filter((r) => !fresh.has(r.id) && r.lastAt < boundary);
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
    const list = conversations.value;
    if (listKey() !== key || list[list.length - 1] !== last) return;
    conversations.value = list.concat(answer);
    hasMore.value = answer.length === PAGE_SIZE;
  }

  async function reloadShown(): Promise<void> {
    const id = shownId.value;
    if (id === null) return;
    const answer = await backend.getConversation({ id }).catch(() => [] as T.MessageDetail[]);
    if (answer.length > 0 && shownId.value === id && selectedId.value === id) messages.value = answer;
  }

  async function loadFolders(accountId: T.Id): Promise<void> {
    const answer = await backend.listFolders({ accountId });
    folders.value = { ...folders.value, [accountId]: answer };
  }

  /** Accounts and the first page together; both are waited for. */
  async function reloadListAndAccounts(): Promise<void> {
    await Promise.all([reloadAccounts(), loadFirstPage()]);
  }

  // ---- Selection ----

  function clearSelection(): void {
    selectedId.value = null;
    shownId.value = null;
    messages.value = [];
  }

  async function select(id: T.Id, options: { remember?: boolean } = {}): Promise<void> {
    if ((options.remember ?? true) && id !== selectedId.value) record();
    selectedId.value = id;
    const answer = await backend.getConversation({ id });
    if (selectedId.value !== id) return;
    messages.value = answer;
    shownId.value = id;
    // Showing a conversation is what marks it read.
    const row = visible.value.find((r) => r.id === id);
    if (row && row.unreadCount > 0) {
      await backend.setRead({ id, read: true });
      const read = (list: T.ConversationRow[]) => list.map((r) => (r === row ? { ...r, unreadCount: 0 } : r));
      if (results.value?.includes(row)) results.value = read(results.value);
      else conversations.value = read(conversations.value);
      await reloadAccounts();
    }
  }

  async function selectNeighbour(step: 1 | -1): Promise<void> {
    const list = visible.value;
    const at = list.findIndex((r) => r.id === selectedId.value);
    let candidate = at + step >= 0 ? list[at + step] : undefined;
    if (!candidate && selectedId.value === null) candidate = list[0];
    if (candidate) await select(candidate.id);
  }

  // ---- Views and history ----

  async function open(next: T.View, label: string, options: { remember?: boolean } = {}): Promise<void> {
    if (options.remember ?? true) record();
    view.value = copy(next);
    viewLabel.value = label;
    query.value = "";
    conversations.value = [];
    hasMore.value = false;
    clearSelection();
    await loadFirstPage();
  }

  const here = (): HistoryEntry => copy({ view: view.value, label: viewLabel.value, conversation: selectedId.value });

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
      await select(entry.conversation, { remember: false });
    else clearSelection();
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
      if (!reported) showToast(answer.failure);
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

  // ---- Unsent ----

  async function loadUnsent(): Promise<void> {
    const [d, s] = await Promise.all([backend.listDrafts(), backend.listScheduled()]);
    drafts.value = d;
    scheduled.value = s;
  }

  // ---- Start and events ----

  let changeTimer: ReturnType<typeof setTimeout> | undefined;
  let burstSince: number | undefined;
  let loadAddresses: () => Promise<void> = async () => {};

  /**
   * Accounts and the first page; on success the page is ready, else the sentence is kept on screen.
   * `settled` is what must be in place before the list shows (the start's setting reads).
   */
  async function loadStart(settled: Promise<unknown> = Promise.resolve()): Promise<boolean> {
    try {
      await reloadListAndAccounts();
    } catch (failure) {
      startFailure.value = String(failure);
      return false;
    }
    await settled;
    startFailure.value = null;
    ready.value = true;
    void loadAddresses();
    return true;
  }

  function refetchAfterChanges(): void {
    // A start that failed is tried again, so one bad moment does not leave the window empty for good.
    if (!ready.value) {
      void loadStart();
      return;
    }
    void reloadAccounts().catch(ignore);
    void loadFirstPage().catch(ignore);
    void reloadShown();
    for (const id of Object.keys(folders.value)) void loadFolders(Number(id)).catch(ignore);
  }

  function changed(): void {
    void loadUnsent().catch(ignore);
    clearTimeout(changeTimer);
    const now = Date.now();
    burstSince ??= now;
    const delay = Math.min(CHANGE_DELAY_MS, Math.max(0, burstSince + CHANGE_BURST_MS - now));
    changeTimer = setTimeout(() => {
      burstSince = undefined;
      refetchAfterChanges();
    }, delay);
  }

  let started = false;
  async function start(): Promise<boolean> {
    if (started) return ready.value;
    started = true;
    void ai.start();
    // Every start request goes out at once, so the window waits for one round trip, not three;
    // the settings are in place before the list shows, as its rows draw with them.
    const photos = backend.getSetting({ key: "sender_photos" }).catch(() => null);
    const images = backend.getSetting({ key: "block_images" }).catch(() => null);
    const route = backend.remoteImages().catch(() => ({ proxied: false }));
    const settings = (async () => {
      senderPhotos.value = (await photos) !== null;
      imagesProxied.value = (await route).proxied;
      loadImages.value = imagesLoadByThemselves(await images, imagesProxied.value);
    })();
    const ok = await loadStart(settings);
    await backend.onNotice((sentence) => showToast(sentence));
    await backend.onChange(changed);
    return ok;
  }

  async function refresh(): Promise<void> {
    if (refreshing.value) return;
    refreshing.value = true;
    try {
      await backend.syncNow();
    } finally {
      await wait(REFRESH_HOLD_MS);
      refreshing.value = false;
    }
  }

  return {
    state: {
      ready, startFailure, accounts, folders, view, filter, query, conversations, hasMore, selectedId, shownId,
      messages, drafts, scheduled, composing, addingAccount, reconnecting, maskedAccount, rawMessageId,
      unsubscribing, previewing, paletteOpen, settingsOpen, toast, refreshing, senderPhotos, loadImages, imagesProxied, addresses,
    },
    derived: {
      visible, searching, selected, shown, selectedAccount, position, totalUnread, title, groups, syncSummary,
      syncDetail,
    },
    operations: {
      accountOf, start, open, loadMore, select, selectNeighbour, goBack, goForward, loadFolders, showToast,
      refresh, loadUnsent,
    },
    /** What the actions need besides the public fields. */
    inner: {
      clearSelection,
      reloadAccounts,
      reloadListAndAccounts,
      setAddressLoader(load: () => Promise<void>) {
        loadAddresses = load;
      },
    },
  };
}

export type MailState = ReturnType<typeof mailState>;

export const useMailStore = defineStore("mail", () => {
  const core = mailState();
  const actions = mailActions(core);
  core.inner.setAddressLoader(actions.loadAddresses);
  return { ...core.state, ...core.derived, ...core.operations, ...actions };
});

export type MailStore = ReturnType<typeof useMailStore>;
