// Rows and accounts for the store's tests, at a fixed moment, and a fresh set of stores.
import { createPinia, setActivePinia } from "pinia";
import { vi } from "vitest";
import { backend } from "../../bridge";
import type { AccountSummary, ConversationRow, SyncState } from "../../bridge/types";
import { useAccountsStore } from "./accounts";
import { useAiStore } from "./ai";
import { useComposeStore } from "./compose";
import { useListStore } from "./list";
import { useMailStore } from "./mail";
import { useReaderStore } from "./reader";
import { useSettingsStore } from "./settings";
import { useUiStore } from "./ui";

export const NOW = new Date(2025, 2, 12, 15, 30);
export const T0 = Math.floor(NOW.getTime() / 1000);

export function row(id: number, lastAt = T0 - id * 60, extra: Partial<ConversationRow> = {}): ConversationRow {
  return {
    id,
    accountId: 1,
    subject: `Subject ${id}`,
    snippet: "",
    from: { name: null, email: `p${id}@example.com` },
    lastAt,
    messageCount: 1,
    unreadCount: 0,
    flagged: false,
    hasAttachments: false,
    brand: null,
    ...extra,
  };
}

export function account(id: number, status: SyncState = "up-to-date", extra: Partial<AccountSummary> = {}): AccountSummary {
  return {
    id,
    label: `Account ${id}`,
    address: `me${id}@example.com`,
    service: "imap",
    glyph: "home",
    hue: 200,
    chroma: 0.1,
    unread: 0,
    status,
    statusDetail: null,
    ...extra,
  };
}


/** The page's stores from a new Pinia made active: each test starts from nothing. */
export function freshStores() {
  setActivePinia(createPinia());
  return {
    accounts: useAccountsStore(),
    ai: useAiStore(),
    compose: useComposeStore(),
    list: useListStore(),
    mail: useMailStore(),
    reader: useReaderStore(),
    settings: useSettingsStore(),
    ui: useUiStore(),
  };
}

/**
 * The back end's answers to the start and its listeners for one account with `conversations`
 * listed and nothing else stored; a test replaces those it looks at.
 */
export function answerTheStart(conversations: () => ConversationRow[]): void {
  vi.spyOn(backend, "getSetting").mockResolvedValue(null);
  vi.spyOn(backend, "aiStatus").mockRejectedValue("off");
  vi.spyOn(backend, "listAccounts").mockResolvedValue([account(1)]);
  vi.spyOn(backend, "listConversations").mockImplementation(async () => conversations());
  vi.spyOn(backend, "getConversation").mockResolvedValue([]);
  vi.spyOn(backend, "listDrafts").mockResolvedValue([]);
  vi.spyOn(backend, "listScheduled").mockResolvedValue([]);
  vi.spyOn(backend, "sendingAddresses").mockResolvedValue([]);
  vi.spyOn(backend, "onChange").mockResolvedValue(() => {});
  vi.spyOn(backend, "onNotice").mockResolvedValue(() => {});
}
