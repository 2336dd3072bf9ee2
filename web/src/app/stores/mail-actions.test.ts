// The mail store's actions: moves with Undo and what their failures show, sending, drafts, From choices, settings.
import { createPinia, setActivePinia } from "pinia";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../../bridge";
import type { ConversationRow, Moved } from "../../bridge/types";
import { imagesLoadByThemselves, useMailStore } from "./mail";
import { NOW, account, row } from "./fixtures";

const ids = (list: { id: number }[]) => list.map((r) => r.id);
const settle = () => vi.advanceTimersByTimeAsync(0);
const MOVED: Moved = { messageIds: [7], from: 1, to: 2 };

let listed: ConversationRow[];

beforeEach(() => {
  setActivePinia(createPinia());
  vi.useFakeTimers({ now: NOW });
  listed = [row(1), row(2), row(3)];
  vi.spyOn(backend, "getSetting").mockResolvedValue(null);
  vi.spyOn(backend, "aiStatus").mockRejectedValue("off");
  vi.spyOn(backend, "listAccounts").mockResolvedValue([account(1)]);
  vi.spyOn(backend, "listConversations").mockImplementation(async () => listed);
  vi.spyOn(backend, "getConversation").mockResolvedValue([]);
  vi.spyOn(backend, "listDrafts").mockResolvedValue([]);
  vi.spyOn(backend, "listScheduled").mockResolvedValue([]);
  vi.spyOn(backend, "sendingAddresses").mockResolvedValue([]);
  vi.spyOn(backend, "onChange").mockResolvedValue(() => {});
  vi.spyOn(backend, "onNotice").mockResolvedValue(() => {});
  vi.spyOn(backend, "moveToRole").mockImplementation(async ({ id }) => {
    listed = listed.filter((r) => r.id !== id);
    return MOVED;
  });
  vi.spyOn(backend, "undoMove").mockResolvedValue(null);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function withSelected(id: number | null) {
  const mail = useMailStore();
  await mail.start();
  if (id !== null) await mail.select(id);
  return mail;
}

describe("moving the selected conversation", () => {
  it.each([
    [2, 3, [1, 3]],
    [3, 2, [1, 2]],
  ])("archiving %s selects %s and offers Undo", async (from, next, left) => {
    const mail = await withSelected(from);
    await mail.archive();
    expect(backend.moveToRole).toHaveBeenCalledWith({ id: from, view: { kind: "role", role: "inbox" }, role: "archive" });
    expect(ids(mail.conversations)).toEqual(left);
    expect(mail.selectedId).toBe(next);
    expect(mail.toast).toMatchObject({ text: "Archived", action: "Undo" });
  });

  it("clears the selection when the only row goes, and does nothing with nothing selected", async () => {
    listed = [row(1)];
    const mail = await withSelected(null);
    await mail.archive();
    expect(backend.moveToRole).not.toHaveBeenCalled();
    expect(mail.toast).toBeNull();
    await mail.select(1);
    await mail.trash();
    expect(mail).toMatchObject({ selectedId: null, shownId: null, messages: [] });
    expect(mail.toast?.text).toBe("Deleted");
  });

  it("undoes with exactly the record the move answered, refetches, and leaves the selection", async () => {
    const mail = await withSelected(2);
    await mail.reportSpam();
    expect(mail.toast?.text).toBe("Moved to spam");
    listed = [row(1), row(2), row(3)];
    vi.mocked(backend.listConversations).mockClear();
    await mail.toast!.run!();
    expect(backend.undoMove).toHaveBeenCalledWith({ moved: MOVED });
    expect(vi.mocked(backend.undoMove).mock.calls[0][0].moved).toBe(MOVED);
    expect(ids(mail.conversations)).toEqual([1, 2, 3]);
    expect(mail.selectedId).toBe(3);
    expect(mail.toast).toBeNull();
  });

  it("shows a failed move's sentence without a button and changes nothing", async () => {
    vi.mocked(backend.moveToRole).mockRejectedValueOnce("This account doesn't have that folder.");
    const mail = await withSelected(2);
    await mail.archive();
    expect(mail.toast).toEqual({ text: "This account doesn't have that folder.", action: undefined, run: undefined });
    expect(ids(mail.conversations)).toEqual([1, 2, 3]);
  });

  it("keeps the Undo when the reload after a successful move fails", async () => {
    const mail = await withSelected(2);
    vi.mocked(backend.listAccounts).mockRejectedValueOnce("Couldn't read your mail. Try restarting Envelark.");
    await mail.archive();
    expect(mail.toast).toMatchObject({ text: "Archived", action: "Undo" });
    expect(ids(mail.conversations)).toEqual([1, 3]);
  });

  it("reports a failed undo", async () => {
    vi.mocked(backend.undoMove).mockRejectedValueOnce("Something went wrong. Try again.");
    const mail = await withSelected(2);
    await mail.archive();
    await mail.toast!.run!();
    expect(mail.toast).toMatchObject({ text: "Something went wrong. Try again." });
  });

  it("moves to a folder by its name, and says when a snooze's undo came too late", async () => {
    vi.spyOn(backend, "moveToFolder").mockResolvedValue(MOVED);
    vi.spyOn(backend, "snooze").mockResolvedValue({ moved: MOVED, back: [4, 5] });
    vi.spyOn(backend, "undoSnooze").mockResolvedValue(false);
    const mail = await withSelected(1);
    await mail.moveToFolder({ id: 204, name: "Invoices" });
    expect(backend.moveToFolder).toHaveBeenCalledWith({ id: 1, view: mail.view, to: 204 });
    expect(mail.toast?.text).toBe("Moved to Invoices");
    await mail.select(3);
    const until = Math.floor(new Date(2025, 2, 13, 8).getTime() / 1000);
    await mail.snooze(until);
    expect(mail.toast?.text).toBe("Snoozed until Thu 13 Mar, 08:00");
    vi.mocked(backend.listConversations).mockClear();
    await mail.toast!.run!();
    expect(mail.toast?.text).toBe("Too late, it's already back");
    expect(backend.listConversations).toHaveBeenCalled();
  });
});

describe("marks", () => {
  it("flags the opposite of the row's flag, and marking unread closes the reader", async () => {
    const flag = vi.spyOn(backend, "setFlagged").mockResolvedValue(null);
    const read = vi.spyOn(backend, "setRead").mockResolvedValue(null);
    listed = [row(1, undefined, { flagged: true })];
    const mail = await withSelected(1);
    await mail.toggleFlag();
    expect(flag).toHaveBeenCalledWith({ id: 1, flagged: false });
    await mail.markUnread();
    expect(read).toHaveBeenCalledWith({ id: 1, read: false });
    expect(mail).toMatchObject({ selectedId: null, shownId: null });
  });
});

describe("sending and drafts", () => {
  const draft = { accountId: 1, to: [{ name: null, email: "a@example.com" }], cc: [], subject: "Hi", text: "x" };

  it.each([
    [true, null, true],
    [false, "Too late, it's already sent", false],
  ])("an Undo of Sending… when cancel answers %s", async (answer, sentence, reopened) => {
    vi.spyOn(backend, "sendMail").mockResolvedValue(41);
    const cancel = vi.spyOn(backend, "cancelSend").mockResolvedValue(answer);
    const mail = await withSelected(null);
    await mail.send(draft);
    expect(mail.toast).toMatchObject({ text: "Sending…", action: "Undo" });
    await mail.toast!.run!();
    expect(cancel).toHaveBeenCalledWith({ op: 41 });
    expect(mail.toast?.text ?? null).toBe(sentence);
    expect(mail.composing).toEqual(reopened ? { ...draft, resumed: true } : null);
  });

  it("reports a failed undo of a send, and names the send time", async () => {
    vi.spyOn(backend, "sendMail").mockResolvedValue(41);
    vi.spyOn(backend, "cancelSend").mockRejectedValue("Something went wrong. Try again.");
    const mail = await withSelected(null);
    const at = Math.floor(new Date(2025, 2, 14, 9, 5).getTime() / 1000);
    await mail.send({ ...draft, sendAt: at });
    expect(mail.toast?.text).toBe("Sends Fri 14 Mar, 09:05");
    await mail.toast!.run!();
    expect(mail.toast?.text).toBe("Something went wrong. Try again.");
    expect(mail.composing).toBeNull();
  });

  it("opens a draft resumed over itself, and refuses one whose payload is broken", async () => {
    const mail = await withSelected(null);
    const saved = { id: 8, accountId: 1, subject: "S", recipients: "", updatedAt: 0 };
    mail.openDraft({ ...saved, payload: JSON.stringify({ subject: "S", text: "t" }) });
    expect(mail.composing).toEqual({ subject: "S", text: "t", resumed: true, draftId: 8 });
    mail.composing = null;
    expect(() => mail.openDraft({ ...saved, payload: "{" })).toThrow();
    expect(mail.composing).toBeNull();
  });

  it("says when a scheduled send already went, and reloads both lists", async () => {
    vi.spyOn(backend, "cancelSend").mockResolvedValue(false);
    const mail = await withSelected(null);
    await mail.cancelScheduled({ id: 3 });
    expect(mail.toast?.text).toBe("Too late, it's already sent");
    expect(backend.listDrafts).toHaveBeenCalled();
    expect(backend.listScheduled).toHaveBeenCalled();
  });

  it("saves an attachment and takes it back under the same name", async () => {
    vi.spyOn(backend, "saveAttachment").mockResolvedValue("plan (1).pdf");
    vi.spyOn(backend, "undoSave").mockResolvedValue(null);
    const mail = await withSelected(null);
    await mail.saveAttachment(5);
    expect(mail.toast).toMatchObject({ text: "Saved plan (1).pdf to Downloads", action: "Undo" });
    await mail.toast!.run!();
    expect(mail.toast?.text).toBe("Removed plan (1).pdf from Downloads");
  });
});

describe("From choices", () => {
  it("offers the loaded addresses without catch-alls, the own address before loading, nothing for a failed load", async () => {
    vi.mocked(backend.listAccounts).mockResolvedValue([account(1), account(2), account(3)]);
    const addresses = vi.spyOn(backend, "sendingAddresses").mockImplementation(async ({ accountId: id }) => {
      if (id === 1) return [{ email: "me1@example.com", name: "Me" }, { email: "*@example.org", name: null }];
      if (id === 2) throw "That account has been removed.";
      return [{ email: "mask@example.net", name: null, maskedFor: "shop" }];
    });
    const mail = useMailStore();
    addresses.mockClear();
    expect(mail.senderChoices).toEqual([]);
    mail.accounts = [account(4)];
    expect(mail.senderChoices.map((c) => c.value)).toEqual(["4|me4@example.com"]);
    await mail.start();
    await settle();
    expect(mail.senderChoices).toEqual([
      { value: "1|me1@example.com", email: "me1@example.com", name: "Me", maskedFor: null, group: "Account 1" },
      { value: "3|mask@example.net", email: "mask@example.net", name: null, maskedFor: "shop", group: "Account 3" },
    ]);
    expect(mail.senderChoice("2|x@example.com")).toEqual({
      value: "2|x@example.com", email: "x@example.com", name: null, maskedFor: null, group: "Account 2",
    });
    expect(mail.isOwnAddress(1, "ANY@example.org")).toBe(true);
    expect(mail.isOwnAddress(1, "a@sub.example.org")).toBe(false);
    expect(mail.isOwnAddress(2, "ME2@example.com")).toBe(true);
    expect(mail.isOwnAddress(9, "me1@example.com")).toBe(false);
  });
});

describe("display settings", () => {
  it("change at once and write the setting, keeping the value when the write fails", async () => {
    const write = vi.spyOn(backend, "setSetting").mockResolvedValueOnce(null).mockRejectedValueOnce("no");
    const mail = useMailStore();
    await mail.setSenderPhotos(true);
    expect(write).toHaveBeenLastCalledWith({ key: "sender_photos", value: "on" });
    await expect(mail.setLoadImages(false)).rejects.toBe("no");
    expect(write).toHaveBeenLastCalledWith({ key: "block_images", value: "on" });
    expect([mail.senderPhotos, mail.loadImages]).toEqual([true, false]);
  });

  it("load remote pictures by themselves only when the user chose so or a proxy fetches them", async () => {
    expect(
      [
        ["on", true],
        ["on", false],
        ["off", true],
        ["off", false],
        [null, true],
        [null, false],
      ].map(([setting, proxied]) => imagesLoadByThemselves(setting as string | null, proxied as boolean)),
    ).toEqual([false, false, true, true, true, false]);
    // Without a proxy, leaving the setting out would mean off, so on is written down.
    const write = vi.spyOn(backend, "setSetting").mockResolvedValue(null);
    const mail = useMailStore();
    mail.imagesProxied = false;
    await mail.setLoadImages(true);
    expect(write).toHaveBeenLastCalledWith({ key: "block_images", value: "off" });
    mail.imagesProxied = true;
    await mail.setLoadImages(true);
    expect(write).toHaveBeenLastCalledWith({ key: "block_images", value: null });
  });
});
