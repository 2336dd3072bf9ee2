// The mail store's actions: moves with Undo and what their failures show, sending, drafts, From choices, settings.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../../bridge";
import type { ConversationRow, Moved } from "../../bridge/types";
import type { AccountsStore } from "./accounts";
import type { ComposeStore } from "./compose";
import { account, answerTheStart, freshStores, NOW, row } from "./fixtures";
import type { ListStore } from "./list";
import type { MailStore } from "./mail";
import type { ReaderStore } from "./reader";
import { imagesLoadByThemselves, type SettingsStore } from "./settings";
import { TOAST_MS, type UiStore } from "./ui";

let accounts: AccountsStore;
let compose: ComposeStore;
let list: ListStore;
let mail: MailStore;
let reader: ReaderStore;
let settings: SettingsStore;
let ui: UiStore;

const ids = (list: { id: number }[]) => list.map((r) => r.id);
const settle = () => vi.advanceTimersByTimeAsync(0);
const MOVED: Moved = { messageIds: [7], from: 1, to: 2 };

let listed: ConversationRow[];

beforeEach(() => {
  ({ accounts, compose, list, mail, reader, settings, ui } = freshStores());
  vi.useFakeTimers({ now: NOW });
  listed = [row(1), row(2), row(3)];
  answerTheStart(() => listed);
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
  await mail.start();
  if (id !== null) await reader.select(id);
  return mail;
}

describe("moving the selected conversation", () => {
  it.each([
    [2, 3, [1, 3]],
    [3, 2, [1, 2]],
  ])("archiving %s selects %s and offers Undo", async (from, next, left) => {
    await withSelected(from);
    await reader.archive();
    expect(backend.moveToRole).toHaveBeenCalledWith({ id: from, view: { kind: "role", role: "inbox" }, role: "archive" });
    expect(ids(list.conversations)).toEqual(left);
    expect(list.selectedId).toBe(next);
    expect(ui.toast).toMatchObject({ text: "Archived", action: "Undo" });
  });

  it("clears the selection when the only row goes, and does nothing with nothing selected", async () => {
    listed = [row(1)];
    await withSelected(null);
    await reader.archive();
    expect(backend.moveToRole).not.toHaveBeenCalled();
    expect(ui.toast).toBeNull();
    await reader.select(1);
    await reader.trash();
    expect([list.selectedId, list.shownId, reader.messages]).toEqual([null, null, []]);
    expect(ui.toast?.text).toBe("Deleted");
  });

  it("undoes with exactly the record the move answered, refetches, and leaves the selection", async () => {
    await withSelected(2);
    await reader.reportSpam();
    expect(ui.toast?.text).toBe("Moved to spam");
    listed = [row(1), row(2), row(3)];
    vi.mocked(backend.listConversations).mockClear();
    await ui.toast!.run!();
    expect(backend.undoMove).toHaveBeenCalledWith({ moved: MOVED });
    expect(vi.mocked(backend.undoMove).mock.calls[0][0].moved).toBe(MOVED);
    expect(ids(list.conversations)).toEqual([1, 2, 3]);
    expect(list.selectedId).toBe(3);
    expect(ui.toast).toBeNull();
  });

  it("shows a failed move's sentence without a button and changes nothing", async () => {
    vi.mocked(backend.moveToRole).mockRejectedValueOnce("This account doesn't have that folder.");
    await withSelected(2);
    await reader.archive();
    expect(ui.toast).toEqual({ text: "This account doesn't have that folder.", action: undefined, run: undefined });
    expect(ids(list.conversations)).toEqual([1, 2, 3]);
  });

  it("keeps the Undo when the reload after a successful move fails", async () => {
    await withSelected(2);
    vi.mocked(backend.listAccounts).mockRejectedValueOnce("Couldn't read your mail. Try restarting Envelark.");
    await reader.archive();
    expect(ui.toast).toMatchObject({ text: "Archived", action: "Undo" });
    expect(ids(list.conversations)).toEqual([1, 3]);
  });

  it.each([
    ["an archive", () => reader.archive(), "Archived"],
    ["a move", () => reader.moveToFolder({ id: 204, name: "Invoices" }), "Moved to Invoices"],
  ])("offers the Undo of %s as soon as it is done, while the list still reloads", async (_, move, sentence) => {
    vi.spyOn(backend, "moveToFolder").mockResolvedValue(MOVED);
    await withSelected(2);
    let reloaded!: () => void;
    vi.mocked(backend.listAccounts).mockImplementationOnce(() => new Promise((go) => (reloaded = () => go([account(1)]))));
    const moving = move();
    await settle();
    expect(ui.toast).toMatchObject({ text: sentence, action: "Undo" });
    reloaded();
    await moving;
    expect(list.selectedId).toBe(3);
  });

  it("reports a failed undo", async () => {
    vi.mocked(backend.undoMove).mockRejectedValueOnce("Something went wrong. Try again.");
    await withSelected(2);
    await reader.archive();
    await ui.toast!.run!();
    expect(ui.toast).toMatchObject({ text: "Something went wrong. Try again." });
  });

  it("moves to a folder by its name, and says when a snooze's undo came too late", async () => {
    vi.spyOn(backend, "moveToFolder").mockResolvedValue(MOVED);
    vi.spyOn(backend, "snooze").mockResolvedValue({ moved: MOVED, back: [4, 5] });
    vi.spyOn(backend, "undoSnooze").mockResolvedValue(false);
    await withSelected(1);
    await reader.moveToFolder({ id: 204, name: "Invoices" });
    expect(backend.moveToFolder).toHaveBeenCalledWith({ id: 1, view: list.view, to: 204 });
    expect(ui.toast?.text).toBe("Moved to Invoices");
    await reader.select(3);
    const until = Math.floor(new Date(2025, 2, 13, 8).getTime() / 1000);
    await reader.snooze(until);
    expect(ui.toast?.text).toBe("Snoozed until Thu 13 Mar, 08:00");
    vi.mocked(backend.listConversations).mockClear();
    await ui.toast!.run!();
    expect(ui.toast?.text).toBe("Too late, it's already back");
    expect(backend.listConversations).toHaveBeenCalled();
  });
});

describe("marks", () => {
  it("flags the opposite of the row's flag, and marking unread closes the reader but leaves the row to the keys", async () => {
    const flag = vi.spyOn(backend, "setFlagged").mockResolvedValue(null);
    const read = vi.spyOn(backend, "setRead").mockResolvedValue(null);
    listed = [row(1, undefined, { flagged: true })];
    await withSelected(1);
    await reader.toggleFlag();
    expect(flag).toHaveBeenCalledWith({ id: 1, flagged: false });
    await reader.markUnread();
    expect(read).toHaveBeenCalledWith({ id: 1, read: false });
    expect([list.selectedId, list.shownId, reader.messages]).toEqual([1, null, []]);
    await reader.toggleFlag();
    expect(flag).toHaveBeenCalledTimes(2);
    await reader.trash();
    expect(backend.moveToRole).toHaveBeenCalledWith(expect.objectContaining({ id: 1, role: "trash" }));
  });
});

describe("the toast's time", () => {
  // Frames the page draws only when the test says: a busy page draws late.
  let frames: FrameRequestCallback[];
  const drawFrame = () => frames.splice(0).forEach((draw) => draw(0));
  beforeEach(() => {
    frames = [];
    vi.stubGlobal("requestAnimationFrame", (draw: FrameRequestCallback) => frames.push(draw));
    vi.stubGlobal("cancelAnimationFrame", () => (frames = []));
  });
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ["drawn at once", 0],
    ["drawn 7 s late", 7000],
  ])("a toast %s stays its full time on screen", async (_, late) => {
    ui.showToast("Archived", "Undo", () => {});
    await vi.advanceTimersByTimeAsync(late);
    drawFrame();
    drawFrame();
    await vi.advanceTimersByTimeAsync(TOAST_MS - 1);
    expect(ui.toast?.text).toBe("Archived");
    await vi.advanceTimersByTimeAsync(1);
    expect(ui.toast).toBeNull();
  });

  it("a toast that replaced another stays its own full time", async () => {
    ui.showToast("Archived", "Undo", () => {});
    drawFrame();
    drawFrame();
    await vi.advanceTimersByTimeAsync(TOAST_MS - 100);
    ui.showToast("Moved to spam", "Undo", () => {});
    await vi.advanceTimersByTimeAsync(1000);
    drawFrame();
    drawFrame();
    await vi.advanceTimersByTimeAsync(TOAST_MS - 1);
    expect(ui.toast?.text).toBe("Moved to spam");
    await vi.advanceTimersByTimeAsync(1);
    expect(ui.toast).toBeNull();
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
    await withSelected(null);
    await compose.send(draft);
    expect(ui.toast).toMatchObject({ text: "Sending…", action: "Undo" });
    await ui.toast!.run!();
    expect(cancel).toHaveBeenCalledWith({ op: 41 });
    expect(ui.toast?.text ?? null).toBe(sentence);
    expect(compose.composing).toEqual(reopened ? { ...draft, resumed: true } : null);
  });

  it("reports a failed undo of a send, and names the send time", async () => {
    vi.spyOn(backend, "sendMail").mockResolvedValue(41);
    vi.spyOn(backend, "cancelSend").mockRejectedValue("Something went wrong. Try again.");
    await withSelected(null);
    const at = Math.floor(new Date(2025, 2, 14, 9, 5).getTime() / 1000);
    await compose.send({ ...draft, sendAt: at });
    expect(ui.toast?.text).toBe("Sends Fri 14 Mar, 09:05");
    await ui.toast!.run!();
    expect(ui.toast?.text).toBe("Something went wrong. Try again.");
    expect(compose.composing).toBeNull();
  });

  it("opens a draft resumed over itself, and refuses one whose payload is broken", async () => {
    await withSelected(null);
    const saved = { id: 8, accountId: 1, subject: "S", recipients: "", updatedAt: 0 };
    compose.openDraft({ ...saved, payload: JSON.stringify({ subject: "S", text: "t" }) });
    expect(compose.composing).toEqual({ subject: "S", text: "t", resumed: true, draftId: 8 });
    compose.composing = null;
    expect(() => compose.openDraft({ ...saved, payload: "{" })).toThrow();
    expect(compose.composing).toBeNull();
  });

  it("says when a scheduled send already went, and reloads both lists", async () => {
    vi.spyOn(backend, "cancelSend").mockResolvedValue(false);
    await withSelected(null);
    await compose.cancelScheduled({ id: 3 });
    expect(ui.toast?.text).toBe("Too late, it's already sent");
    expect(backend.listDrafts).toHaveBeenCalled();
    expect(backend.listScheduled).toHaveBeenCalled();
  });

  it("saves an attachment and takes it back under the same name", async () => {
    vi.spyOn(backend, "saveAttachment").mockResolvedValue("plan (1).pdf");
    vi.spyOn(backend, "undoSave").mockResolvedValue(null);
    await withSelected(null);
    await reader.saveAttachment(5);
    expect(ui.toast).toMatchObject({ text: "Saved plan (1).pdf to Downloads", action: "Undo" });
    await ui.toast!.run!();
    expect(ui.toast?.text).toBe("Removed plan (1).pdf from Downloads");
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
    addresses.mockClear();
    expect(accounts.senderChoices).toEqual([]);
    accounts.accounts = [account(4)];
    expect(accounts.senderChoices.map((c) => c.value)).toEqual(["4|me4@example.com"]);
    await mail.start();
    await settle();
    expect(accounts.senderChoices).toEqual([
      { value: "1|me1@example.com", email: "me1@example.com", name: "Me", maskedFor: null, group: "Account 1" },
      { value: "3|mask@example.net", email: "mask@example.net", name: null, maskedFor: "shop", group: "Account 3" },
    ]);
    expect(accounts.senderChoice("2|x@example.com")).toEqual({
      value: "2|x@example.com", email: "x@example.com", name: null, maskedFor: null, group: "Account 2",
    });
    expect(accounts.isOwnAddress(1, "ANY@example.org")).toBe(true);
    expect(accounts.isOwnAddress(1, "a@sub.example.org")).toBe(false);
    expect(accounts.isOwnAddress(2, "ME2@example.com")).toBe(true);
    expect(accounts.isOwnAddress(9, "me1@example.com")).toBe(false);
  });
});

describe("display settings", () => {
  it("change at once and write the setting, keeping the value when the write fails", async () => {
    const write = vi.spyOn(backend, "setSetting").mockResolvedValueOnce(null).mockRejectedValueOnce("no");
    await settings.setSenderPhotos(true);
    expect(write).toHaveBeenLastCalledWith({ key: "sender_photos", value: "on" });
    await expect(settings.setLoadImages(false)).rejects.toBe("no");
    expect(write).toHaveBeenLastCalledWith({ key: "block_images", value: "on" });
    expect([settings.senderPhotos, settings.loadImages]).toEqual([true, false]);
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
    settings.imagesProxied = false;
    await settings.setLoadImages(true);
    expect(write).toHaveBeenLastCalledWith({ key: "block_images", value: "off" });
    settings.imagesProxied = true;
    await settings.setLoadImages(true);
    expect(write).toHaveBeenLastCalledWith({ key: "block_images", value: null });
  });
});
