// The demo back end: its sample data as the page sees it, its changes in memory, and its refusals.
import { describe, expect, it } from "vitest";
import { shellBackend } from "./api";
import type { NativeBridge } from "./native";
import { demoBackend } from "./demo";

const NOW = new Date(2025, 2, 12, 15, 30);
const MIDNIGHT = Math.floor(new Date(2025, 2, 12).getTime() / 1000);
const inbox = { kind: "role", role: "inbox" } as const;
const flagged = { kind: "flagged" } as const;
const ids = (rows: { id: number }[]) => rows.map((r) => r.id);

describe("sample mailbox", () => {
  it("offers every operation of the bridge", () => {
    const shell = shellBackend({} as NativeBridge);
    const demo: Record<string, unknown> = { ...demoBackend(NOW) };
    for (const name of Object.keys(shell)) expect(typeof demo[name], name).toBe("function");
    expect(Object.keys(demo).sort()).toEqual(Object.keys(shell).sort());
  });

  it("lists all eleven in All inboxes, newest first, six unread, two flagged", async () => {
    const demo = demoBackend(NOW);
    expect(ids(await demo.listConversations({ view: inbox, unreadOnly: false }))).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
    expect(ids(await demo.listConversations({ view: inbox, unreadOnly: true }))).toEqual([2, 3, 4, 5, 6, 8]);
    expect(ids(await demo.listConversations({ view: flagged, unreadOnly: false }))).toEqual([1, 9]);
    expect(await demo.listConversations({ view: flagged, unreadOnly: true })).toEqual([]);
  });

  it.each([
    [{ kind: "folder", id: 200 }],
    [{ kind: "role", role: "sent" }],
    [{ kind: "role", role: "archive" }],
  ] as const)("shows nothing in %j", async (view) => {
    expect(await demoBackend(NOW).listConversations({ view, unreadOnly: false })).toEqual([]);
  });

  it("fixes list times from today's midnight and the sample order", async () => {
    const rows = await demoBackend(NOW).listConversations({ view: inbox, unreadOnly: false });
    expect(rows[0].lastAt).toBe(MIDNIGHT + 9 * 3600 + 41 * 60);
    expect(rows[7].lastAt).toBe(MIDNIGHT - 24 * 3600 + 12 * 3600 - 7 * 60);
    expect(rows[0]).toMatchObject({ accountId: 2, messageCount: 4, unreadCount: 0, flagged: true, hasAttachments: true });
    // Every key the back end's rows carry is there, in its order.
    expect(Object.keys(rows[0])).toEqual(["id", "accountId", "subject", "snippet", "from", "lastAt", "messageCount", "unreadCount", "flagged", "hasAttachments", "brand"]);
    expect(rows[0].brand).toBeNull();
  });

  it("opens a conversation with its messages spaced 26 hours apart", async () => {
    const demo = demoBackend(NOW);
    const messages = await demo.getConversation({ id: 1 });
    const last = MIDNIGHT + 9 * 3600 + 41 * 60;
    expect(messages.map((m) => last - m.sentAt)).toEqual([78 * 3600, 52 * 3600, 26 * 3600, 0]);
    expect(messages.map((m) => m.id)).toEqual([1, 2, 3, 4]);
    expect(messages[3].attachments).toEqual([
      { id: 1, name: "Q3 launch plan.pdf", mimeType: "application/pdf", size: Math.round(2.4 * 1048576), contentId: null },
      { id: 2, name: "Q3 budget.csv", mimeType: "text/csv", size: 38 * 1024, contentId: null },
    ]);
    expect(messages[3].bodyText).toContain("the last version:\n\n1. The beta starts on the 2nd.\n2. Export");
    expect(Object.keys(messages[3])).toEqual([
      "id", "from", "to", "cc", "subject", "snippet", "sentAt", "unread", "flagged", "hasAttachments", "bodyText", "bodyHtml",
      "attachments", "maskedFor", "safety", "replyTo", "brand", "auth", "listId", "unsubscribe", "unsubscribedAt",
    ]);
    expect(messages[3]).toMatchObject({ safety: null, brand: null, auth: null, listId: null, unsubscribedAt: null });
    expect(messages[3].unsubscribe).toBeNull();
    expect((await demo.getConversation({ id: 2 }))[0].id).toBe(1);
    expect((await demo.getConversation({ id: 3 }))[0].unsubscribe).toHaveProperty("oneClick");
    expect((await demo.getConversation({ id: 11 }))[0].unsubscribe).toHaveProperty("oneClick");
  });

  it("lists five accounts, one needing sign-in, with unread counts", async () => {
    const accounts = await demoBackend(NOW).listAccounts();
    expect(accounts.map((a) => [a.id, a.service, a.glyph, a.status, a.unread])).toEqual([
      [1, "fastmail", "home", "up-to-date", 1],
      [2, "fastmail", "briefcase", "up-to-date", 1],
      [3, "fastmail", "water", "up-to-date", 2],
      [4, "google", "bicycle", "up-to-date", 1],
      [5, "google", "archive", "sign-in-needed", 1],
    ]);
    expect(Object.keys(accounts[0])).toEqual(["id", "label", "address", "service", "glyph", "hue", "chroma", "servers", "unread", "status", "statusDetail"]);
  });

  it("gives the work account its five folders and the rest none", async () => {
    const demo = demoBackend(NOW);
    const folders = await demo.listFolders({ accountId: 2 });
    expect(folders.map((f) => [f.id, f.role])).toEqual([
      [200, "inbox"],
      [201, "drafts"],
      [202, "sent"],
      [203, "custom"],
      [204, "custom"],
    ]);
    expect(await demo.listFolders({ accountId: 1 })).toEqual([]);
  });

  it("suggests senders and searches rows", async () => {
    const demo = demoBackend(NOW);
    const people = await demo.suggestPeople({ query: "ma", accountId: null });
    expect(people.map((p) => p.name)).toEqual(["Maya Okafor", "Leo Martins"]);
    expect(await demo.suggestPeople({ query: "", accountId: null })).toHaveLength(6);
    expect(ids(await demo.search({ query: "KIT" }))).toEqual([5]);
    expect(ids(await demo.search({ query: "ruth" }))).toEqual([2]);
  });
});

describe("changes kept in memory", () => {
  it("removes a moved conversation until its undo puts it back, and keeps a snoozed one", async () => {
    const demo = demoBackend(NOW);
    const moved = await demo.moveToRole({ id: 1, view: inbox, role: "archive" });
    expect(moved).toEqual({ messageIds: [], from: 0, to: 0 });
    expect(ids(await demo.listConversations({ view: inbox, unreadOnly: false }))).not.toContain(1);
    expect(ids(await demo.listConversations({ view: flagged, unreadOnly: false }))).toEqual([9]);
    // Only the record the move answered undoes it, and only once.
    await demo.undoMove({ moved: { ...moved } });
    expect(ids(await demo.listConversations({ view: inbox, unreadOnly: false }))).not.toContain(1);
    await demo.undoMove({ moved });
    await demo.undoMove({ moved });
    expect(ids(await demo.listConversations({ view: inbox, unreadOnly: false }))).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
    expect(ids(await demo.listConversations({ view: flagged, unreadOnly: false }))).toEqual([1, 9]);
    expect(await demo.snooze({ id: 2, view: inbox, until: 1 })).toEqual({ moved: { messageIds: [], from: 0, to: 0 }, back: [] });
    expect(ids(await demo.listConversations({ view: inbox, unreadOnly: false }))).toContain(2);
    expect(await demo.undoSnooze({ snoozed: { moved, back: [] } })).toBe(true);
  });

  it("marks every conversation read from any folder, and the accounts follow", async () => {
    const demo = demoBackend(NOW);
    await demo.markFolderRead({ folderId: 999 });
    expect(await demo.listConversations({ view: inbox, unreadOnly: true })).toEqual([]);
    expect((await demo.listAccounts()).map((a) => a.unread)).toEqual([0, 0, 0, 0, 0]);
  });

  it("replaces rows instead of changing the ones already handed out", async () => {
    const demo = demoBackend(NOW);
    const [first] = await demo.listConversations({ view: inbox, unreadOnly: false });
    await demo.setRead({ id: 1, read: false });
    await demo.setFlagged({ id: 1, flagged: false });
    expect(first).toMatchObject({ unreadCount: 0, flagged: true });
    expect((await demo.listConversations({ view: inbox, unreadOnly: true }))[0]).toMatchObject({ id: 1, unreadCount: 1, flagged: false });
  });

  it("stores and removes settings", async () => {
    const demo = demoBackend(NOW);
    expect(await demo.getSetting({ key: "sender_photos" })).toBeNull();
    await demo.setSetting({ key: "sender_photos", value: "on" });
    expect(await demo.getSetting({ key: "sender_photos" })).toBe("on");
    await demo.setSetting({ key: "sender_photos", value: null });
    expect(await demo.getSetting({ key: "sender_photos" })).toBeNull();
  });

  it("puts new masked addresses first and hands out the list itself", async () => {
    const demo = demoBackend(NOW);
    const list = await demo.listMasked({ accountId: 1 });
    expect(list.map((m) => [m.id, m.state])).toEqual([
      ["m1", "enabled"],
      ["m2", "disabled"],
    ]);
    const third = await demo.createMasked({ accountId: 1, description: "Shop" });
    const fourth = await demo.createMasked({ accountId: 1, description: "" });
    expect([third.id, fourth.id]).toEqual(["m3", "m4"]);
    expect(fourth.email.startsWith("new.address4@")).toBe(true);
    expect(fourth).toMatchObject({ state: "enabled", forDomain: "", createdAt: null });
    await demo.setMaskedState({ accountId: 1, id: "m1", to: "deleted" });
    const again = await demo.listMasked({ accountId: 1 });
    expect(again).toBe(list);
    expect(again.map((m) => m.id)).toEqual(["m4", "m3", "m1", "m2"]);
  });
});

describe("fixed answers and refusals", () => {
  it.each([
    ["addAccount", "Signing in needs the desktop app."],
    ["reconnectAccount", "Signing in needs the desktop app."],
    ["addPasswordAccount", "Signing in needs the desktop app."],
    ["reconnectWithPassword", "Signing in needs the desktop app."],
    ["saveAttachment", "Saving attachments needs the desktop app."],
    ["aiSetFeature", "Local AI needs the desktop app."],
    ["aiSummarise", "Local AI needs the desktop app."],
    ["aiDraftReply", "Local AI needs the desktop app."],
    ["aiDraftNew", "Local AI needs the desktop app."],
  ])("%s refuses", async (method, sentence) => {
    const demo = demoBackend(NOW) as unknown as Record<string, () => Promise<unknown>>;
    const failure = await demo[method]().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect(String(failure)).toBe(`Error: ${sentence}`);
  });

  it("finds placeholder servers from the address", async () => {
    const demo = demoBackend(NOW);
    expect(await demo.findMailServers({ address: "ada@mail.example.org" })).toEqual({
      kind: "servers",
      servers: { imap: "imaps://imap.mail.example.org:993", smtp: "smtp+starttls://smtp.mail.example.org:587", username: "ada@mail.example.org" },
      outsideDomain: false,
    });
    const none = await demo.findMailServers({ address: "ada" });
    expect(none.kind === "servers" && none.servers.imap).toBe("imaps://imap.example.com:993");
  });

  it("answers the rest from fixed values", async () => {
    const demo = demoBackend(NOW);
    const raw = await demo.rawMessage({ id: 1 });
    expect(new TextEncoder().encode(raw.text).length).toBe(raw.size);
    expect(raw.text.split("\r\n").slice(2, 6)).toEqual(["Subject: Demo", "Date: Wed, 4 Nov 2026 14:34:00 +0000", "", "Hello."]);
    expect(await demo.sendingAddresses({ accountId: 3 })).toEqual([{ email: "hello@tinyloom.example", name: "Sam Carter", maskedFor: null }]);
    expect(await demo.sendingAddresses({ accountId: 6 })).toEqual([]);
    expect(await demo.saveDraft({ id: null, accountId: 1, subject: "", recipients: "", payload: "{}" })).toBe(1);
    expect(await demo.saveDraft({ id: 7, accountId: 1, subject: "", recipients: "", payload: "{}" })).toBe(7);
    expect(await demo.searchMeaning({ query: "anything" })).toBeNull();
    const status = await demo.aiStatus();
    expect(status.gpuFound).toBeNull();
    expect(status.memoryGb).toBe(16);
    const state = await demo.updateState();
    expect(state.state === "upToDate" && Math.floor(Date.now() / 1000) - state.checkedAt).toBeGreaterThanOrEqual(3600);
    const staged = await demo.stageAttachment(new File(["abc"], "a.txt", { type: "text/plain" }));
    expect(staged).toMatchObject({ name: "a.txt", mimeType: "text/plain", size: 3 });
    expect(staged.id).toMatch(/^\d+$/);
    const stop = await demo.onChange(() => {});
    expect(stop()).toBeUndefined();
  });
});
