// The back end of a page opened outside the desktop shell: answers from the sample mailbox, in memory.
import type { BackendApi, Unsubscribe } from "./api";
import { oversizeRefusal } from "./api";
import {
  PLACEHOLDER_DOMAIN,
  SAMPLE_ACCOUNTS,
  SAMPLE_CONVERSATIONS,
  USER_FULL_NAME,
  sampleMaskedAddresses,
  type Paragraph,
  type SampleConversation,
} from "./demo-data";
import type * as T from "./types";

const HOUR = 3_600;

/** Local midnight of the given moment, in Unix seconds. */
function localMidnight(now: Date): number {
  const day = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  return Math.floor(day.getTime() / 1000);
}

/** A sample conversation's time in the list, kept in sample order by taking p minutes off. */
export function sampleListTime(conversation: SampleConversation, position: number, midnight: number): number {
  const base = conversation.day === "Today" ? midnight : midnight - 24 * HOUR;
  const clock = /^(\d{1,2}):(\d{2})$/.exec(conversation.time);
  const offset = clock ? Number(clock[1]) * HOUR + Number(clock[2]) * 60 : 12 * HOUR;
  return base + offset - position * 60;
}

/** Paragraphs joined by an empty line; a list becomes numbered lines. */
export function bodyText(paragraphs: Paragraph[]): string {
  return paragraphs
    .map((p) => (typeof p === "string" ? p : p.map((item, i) => `${i + 1}. ${item}`).join("\n")))
    .join("\n\n");
}

/** "2.4 MB" or "38 KB" in bytes, counting in units of 1,024. */
export function sizeInBytes(text: string): number {
  const match = /^([\d.]+)\s*(B|KB|MB|GB)$/i.exec(text.trim());
  if (!match) return 0;
  const power = ["B", "KB", "MB", "GB"].indexOf(match[2].toUpperCase());
  return Math.round(Number(match[1]) * 1024 ** power);
}

function refuse(sentence: string): Promise<never> {
  return Promise.reject(new Error(sentence));
}

const EMPTY_MOVED: T.Moved = { messageIds: [], from: 0, to: 0 };
const nowSeconds = () => Math.floor(Date.now() / 1000);

/** A fresh demo back end; `now` fixes "today" for its sample times. */
export function demoBackend(now: Date = new Date()): BackendApi {
  const midnight = localMidnight(now);
  const accountId = new Map(SAMPLE_ACCOUNTS.map((a, i) => [a.key, i + 1]));
  const listTimes = SAMPLE_CONVERSATIONS.map((c, p) => sampleListTime(c, p, midnight));

  let rows: T.ConversationRow[] = SAMPLE_CONVERSATIONS.map((c, p) => {
    const last = c.messages[c.messages.length - 1];
    return {
      id: p + 1,
      accountId: accountId.get(c.account)!,
      subject: c.subject,
      snippet: c.snippet,
      from: { ...last.from },
      lastAt: listTimes[p],
      messageCount: c.messages.length,
      unreadCount: c.unread ? 1 : 0,
      flagged: c.flagged,
      hasAttachments: c.messages.some((m) => (m.attachments?.length ?? 0) > 0),
      brand: null,
    };
  });
  const masked = sampleMaskedAddresses();
  const settings = new Map<string, string>();

  // Rows are replaced, never changed in place, so records the page already holds stay as received.
  const updateRow = (id: T.Id, change: Partial<T.ConversationRow>) => {
    rows = rows.map((row) => (row.id === id ? { ...row, ...change } : row));
  };
  // What each move took away, by the record it answered, so that its undo can put the row back.
  const takenAway = new WeakMap<T.Moved, T.ConversationRow>();
  const removeRow = (id: T.Id): T.Moved => {
    const moved: T.Moved = { ...EMPTY_MOVED, messageIds: [] };
    const row = rows.find((r) => r.id === id);
    if (row) takenAway.set(moved, row);
    rows = rows.filter((r) => r.id !== id);
    return moved;
  };

  const senders = (): T.Person[] => {
    const seen = new Map<string, T.Person>();
    for (const c of SAMPLE_CONVERSATIONS)
      for (const m of c.messages) if (!seen.has(m.from.email)) seen.set(m.from.email, { ...m.from });
    return [...seen.values()];
  };

  const nothing = async () => null;
  const unsubscribed = async (): Promise<Unsubscribe> => () => {};
  const needsDesktop = (what: string) => () => refuse(`${what} needs the desktop app.`);

  const demo: BackendApi = {
    listAccounts: async () =>
      SAMPLE_ACCOUNTS.map((a, i) => ({
        id: i + 1,
        label: a.label,
        address: a.address,
        service: a.service,
        glyph: a.glyph,
        hue: a.hue,
        chroma: a.chroma,
        servers: null,
        unread: rows.filter((r) => r.accountId === i + 1 && r.unreadCount > 0).length,
        status: a.signInNeeded ? "sign-in-needed" : "up-to-date",
        statusDetail: null,
      })),
    addAccount: needsDesktop("Signing in"),
    reconnectAccount: needsDesktop("Signing in"),
    addPasswordAccount: needsDesktop("Signing in"),
    reconnectWithPassword: needsDesktop("Signing in"),
    updateAccount: nothing,
    cancelSignIn: nothing,
    removeAccount: nothing,
    findMailServers: async ({ address }) => {
      const at = address.indexOf("@");
      const domain = at >= 0 ? address.slice(at + 1) : PLACEHOLDER_DOMAIN;
      return {
        kind: "servers",
        servers: {
          imap: `imaps://imap.${domain}:993`,
          smtp: `smtp+starttls://smtp.${domain}:587`,
          username: address,
        },
        outsideDomain: false,
      };
    },
    sendingAddresses: async ({ accountId: id }) => {
      const account = SAMPLE_ACCOUNTS[id - 1];
      return account ? [{ email: account.address, name: USER_FULL_NAME, maskedFor: null }] : [];
    },
    listFolders: async ({ accountId: id }) =>
      (SAMPLE_ACCOUNTS[id - 1]?.folders ?? []).map((f, position) => ({
        id: id * 100 + position,
        accountId: id,
        remoteId: f.key,
        role: f.key === "inbox" || f.key === "drafts" || f.key === "sent" ? f.key : "custom",
        name: f.label,
        unread: 0,
      })),
    listConversations: async ({ view, unreadOnly }) => {
      const inbox = view.kind === "role" && view.role === "inbox";
      const flagged = view.kind === "flagged";
      if (!inbox && !flagged) return [];
      return rows
        .filter((r) => (!unreadOnly || r.unreadCount > 0) && (!flagged || r.flagged))
        .sort((a, b) => b.lastAt - a.lastAt);
    },
    getConversation: async ({ id }) => {
      const conversation = SAMPLE_CONVERSATIONS[id - 1];
      if (!conversation) return [];
      const last = listTimes[id - 1];
      const n = conversation.messages.length;
      return conversation.messages.map((m, j) => {
        const local = m.from.email.slice(0, m.from.email.indexOf("@"));
        return {
          id: j + 1,
          from: { ...m.from },
          to: [],
          cc: [],
          subject: "",
          snippet: m.preview,
          sentAt: last - (n - 1 - j) * 26 * HOUR,
          unread: false,
          flagged: false,
          hasAttachments: (m.attachments?.length ?? 0) > 0,
          bodyText: bodyText(m.body),
          bodyHtml: null,
          attachments: (m.attachments ?? []).map((a, k) => ({
            id: k + 1,
            name: a.name,
            mimeType: a.kind === "pdf" ? "application/pdf" : "text/csv",
            size: sizeInBytes(a.size),
            contentId: null,
          })),
          maskedFor: null,
          safety: null,
          replyTo: [],
          brand: null,
          auth: null,
          listId: null,
          unsubscribe:
            local === "editor" || local === "notifications"
              ? { oneClick: `https://${PLACEHOLDER_DOMAIN}/unsubscribe` }
              : null,
          unsubscribedAt: null,
        };
      });
    },
    setRead: async ({ id, read }) => {
      updateRow(id, { unreadCount: read ? 0 : 1 });
      return null;
    },
    setFlagged: async ({ id, flagged }) => {
      updateRow(id, { flagged });
      return null;
    },
    markFolderRead: async () => {
      rows = rows.map((row) => ({ ...row, unreadCount: 0 }));
      return null;
    },
    moveToRole: async ({ id }) => removeRow(id),
    moveToFolder: async ({ id }) => removeRow(id),
    undoMove: async ({ moved }) => {
      const row = takenAway.get(moved);
      takenAway.delete(moved);
      if (row && !rows.some((r) => r.id === row.id)) rows = [...rows, row];
      return null;
    },
    snooze: async () => ({ moved: { ...EMPTY_MOVED, messageIds: [] }, back: [] }),
    undoSnooze: async () => true,
    sendMail: async () => 0,
    cancelSend: async () => true,
    listScheduled: async () => [],
    saveDraft: async ({ id }) => id ?? 1,
    listDrafts: async () => [],
    deleteDraft: nothing,
    stageAttachment: async (file) => {
      const refusal = oversizeRefusal(file);
      if (refusal) return refuse(refusal);
      return { id: String(Date.now()), name: file.name, mimeType: file.type, size: file.size };
    },
    suggestPeople: async ({ query }) => {
      const q = query.toLowerCase();
      return senders()
        .filter((p) => p.email.startsWith(q) || (p.name ?? "").toLowerCase().includes(q))
        .slice(0, 6);
    },
    search: async ({ query }) => {
      const q = query.toLowerCase();
      return rows.filter((r) => [r.subject, r.snippet, r.from.name ?? ""].join(" ").toLowerCase().includes(q));
    },
    undoSave: nothing,
    syncNow: nothing,
    clearStorage: nothing,
    unsubscribe: async () => ({ kind: "done" }),
    rawMessage: async () => ({
      text: [
        `From: Demo <hi@${PLACEHOLDER_DOMAIN}>`,
        `To: you@${PLACEHOLDER_DOMAIN}`,
        "Subject: Demo",
        "Date: Wed, 4 Nov 2026 14:34:00 +0000",
        "",
        "Hello.",
        "",
      ].join("\r\n"),
      size: 113,
      cut: false,
    }),
    storageUse: async () => ({
      mail: 3_200_000_000,
      search: 420_000_000,
      ai: 1_400_000_000,
      pictures: 12_000_000,
      senders: 1_160_000,
      accounts: [
        { id: 1, emails: 4_704, bytes: 120_000_000 },
        { id: 2, emails: 67_694, bytes: 3_080_000_000 },
      ],
    }),
    saveRawMessage: async () => "Demo.eml",
    saveAttachment: needsDesktop("Saving attachments"),
    accountNotifications: async () => true,
    setAccountNotifications: nothing,
    setAutostart: nothing,
    restartToUpdate: nothing,
    autostartEnabled: async () => false,
    updateState: async () => ({ state: "upToDate", checkedAt: nowSeconds() - HOUR }),
    checkForUpdates: async () => ({ state: "upToDate", checkedAt: nowSeconds() }),
    chooseMailApp: async () => "Choose Envelark for email in the window that opened.",
    getSetting: async ({ key }) => settings.get(key) ?? null,
    setSetting: async ({ key, value }) => {
      if (value === null) settings.delete(key);
      else settings.set(key, value);
      return null;
    },
    // The list itself, so changes the page makes to the records it received stay in it.
    listMasked: async () => masked,
    refreshMasked: async () => masked,
    createMasked: async ({ description }) => {
      const n = masked.length + 1;
      const record: T.MaskedAddress = {
        id: `m${n}`,
        email: `new.address${n}@${PLACEHOLDER_DOMAIN}`,
        state: "enabled",
        description,
        forDomain: "",
        createdAt: null,
        lastMessageAt: null,
      };
      masked.unshift(record);
      return record;
    },
    setMaskedState: nothing,
    aiStatus: async () => {
      const feature = () => ({ on: false, ready: false, downloaded: 0, total: 0, downloading: false, error: null });
      return { search: feature(), writing: feature(), gpu: false, gpuFound: null, gpus: [], gpuCard: null, indexed: 0, messages: 0, memoryGb: 16 };
    },
    aiSetFeature: needsDesktop("Local AI"),
    aiSummarise: needsDesktop("Local AI"),
    aiDraftReply: needsDesktop("Local AI"),
    aiDraftNew: needsDesktop("Local AI"),
    aiRemoveDownloads: nothing,
    aiSetGpu: nothing,
    aiSetGpuCard: nothing,
    aiCancel: nothing,
    aiWarm: nothing,
    searchMeaning: async () => null,
    oneTimeCode: async () => null,
    remoteImages: async () => ({ proxied: true }),
    remoteImageRefusals: async ({ urls }) => urls.map(() => null),
    onAiChange: unsubscribed,
    onChange: unsubscribed,
    onNotice: unsubscribed,
  };
  return demo;
}
