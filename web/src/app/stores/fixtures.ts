// Rows and accounts for the store's tests, at a fixed moment.
import type { AccountSummary, ConversationRow, SyncState } from "../../bridge/types";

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

