// The page's life with the back end: the start sequence, what is fetched again after a change (an
// action's or one the back end announces), and following the back end's events (changes, sync states
// and notices) into the stores of each domain.
import { defineStore } from "pinia";
import { ref } from "vue";
import { backend } from "../../bridge";
import { useAccountsStore } from "./accounts";
import { useAiStore } from "./ai";
import { useChangesStore, type MailChange } from "./changes";
import { useComposeStore } from "./compose";
import { useListStore } from "./list";
import { useReaderStore } from "./reader";
import { useSettingsStore } from "./settings";
import { useUiStore } from "./ui";

/** A burst of change events costs one refetch this long after its last event. */
export const CHANGE_DELAY_MS = 250;
/**
 * The longest a burst of change events holds the refetch back: a first sync's batches land faster
 * than the delay, and the list fills in while they do.
 */
export const CHANGE_BURST_MS = 1000;

const ignore = () => {};

export const useMailStore = defineStore("mail", () => {
  const ai = useAiStore();
  const ui = useUiStore();
  const settings = useSettingsStore();
  const accounts = useAccountsStore();
  const list = useListStore();
  const reader = useReaderStore();
  const compose = useComposeStore();
  const changes = useChangesStore();

  /** The start has loaded the accounts and the first page; the main layout waits for it. */
  const ready = ref(false);
  /** The sentence of a failed start while the page waits for the next event to try again. */
  const startFailure = ref<string | null>(null);

  /** Accounts and the first page together; both are waited for. */
  async function reloadWithAccounts(): Promise<void> {
    await Promise.all([accounts.reload(), list.refresh()]);
  }

  /** What an action's change reaches: the counts, and unless only a conversation was read, the list. */
  async function reloadAfter(change: MailChange): Promise<void> {
    if (change === "read") return accounts.reload();
    if (change === "account-removed") list.clearSelection();
    await reloadWithAccounts();
    if (change === "folder-read") accounts.reloadShownFolders();
  }
  changes.reloadWith(reloadAfter);

  /**
   * Accounts and the first page; on success the page is ready, else the sentence is kept on screen.
   * `settled` is what must be in place before the list shows (the start's setting reads).
   */
  async function loadStart(settled: Promise<unknown> = Promise.resolve()): Promise<boolean> {
    try {
      await reloadWithAccounts();
    } catch (failure) {
      startFailure.value = String(failure);
      return false;
    }
    await settled;
    startFailure.value = null;
    ready.value = true;
    void accounts.loadAddresses();
    return true;
  }

  function refetchAfterChanges(): void {
    // A start that failed is tried again, so one bad moment does not leave the window empty for good.
    if (!ready.value) {
      void loadStart();
      return;
    }
    void accounts.reload().catch(ignore);
    void list.refresh().catch(ignore);
    void reader.reloadShown();
    accounts.reloadShownFolders();
  }

  let changeTimer: ReturnType<typeof setTimeout> | undefined;
  let burstSince: number | undefined;

  function changed(): void {
    void compose.loadUnsent().catch(ignore);
    clearTimeout(changeTimer);
    const now = Date.now();
    burstSince ??= now;
    const delay = Math.min(CHANGE_DELAY_MS, Math.max(0, burstSince + CHANGE_BURST_MS - now));
    changeTimer = setTimeout(() => {
      burstSince = undefined;
      refetchAfterChanges();
    }, delay);
  }

  let starting: Promise<boolean> | undefined;
  /** The start sequence, once: later calls get the first one's outcome. */
  function start(): Promise<boolean> {
    starting ??= runStart();
    return starting;
  }
  async function runStart(): Promise<boolean> {
    void ai.start();
    // Every start request goes out at once, so the window waits for one round trip, not three;
    // the settings are in place before the list shows, as its rows draw with them.
    const ok = await loadStart(settings.loadDisplaySettings());
    await backend.onNotice((sentence) => ui.showToast(sentence));
    await backend.onChange(changed);
    return ok;
  }

  return { ready, startFailure, start };
});

export type MailStore = ReturnType<typeof useMailStore>;
