// The palette, the masked-address dialog, the reader's small dialogs and the storage, AI and update rules.
import { flushPromises, mount } from "@vue/test-utils";
import { TooltipProvider } from "reka-ui";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defineComponent, h, nextTick, type Component } from "vue";
import { useAiStore } from "../../app/stores/ai";
import { account, freshStores, row } from "../../app/stores/fixtures";
import { backend } from "../../bridge";
import type { AiFeatureStatus, AiStatus, FolderRow, MaskedAddress, MessageDetail } from "../../bridge/types";
import AiSettings from "./AiSettings.vue";
import { changeMenu, filterMasked, shownName } from "./masked";
import MaskedEmailDialog from "./MaskedEmailDialog.vue";
import CommandPalette from "./CommandPalette.vue";
import { paletteEntries, paletteResults, stepHighlight, type PaletteTargets } from "./palette";
import RawMessageDialog from "./RawMessageDialog.vue";
import { cutPreview, pageOnly } from "./reader-dialogs";
import { accountBreakdown, memoryWarning, progressFraction, progressText, share, storageItems, whenText } from "./settings";
import UnsubscribeDialog from "./UnsubscribeDialog.vue";
import type { AccountsStore } from "../../app/stores/accounts";
import type { ListStore } from "../../app/stores/list";
import type { UiStore } from "../../app/stores/ui";

let accounts: AccountsStore;
let list: ListStore;
let ui: UiStore;

const act = (): PaletteTargets => ({
  startCompose: vi.fn(),
  reply: vi.fn(),
  archive: vi.fn(),
  trash: vi.fn(),
  toggleFlag: vi.fn(),
  markUnread: vi.fn(),
  open: vi.fn(),
  showMasked: vi.fn(),
  addAccount: vi.fn(),
  openSettings: vi.fn(),
  search: vi.fn(),
});
const folder = (id: number, name: string, accountId = 1): FolderRow => ({
  id,
  accountId,
  remoteId: name,
  role: "custom",
  name,
  unread: 0,
});
const labels = (list: { label: string }[]) => list.map((e) => e.label);

describe("the palette's list", () => {
  const folders = { 1: [folder(10, "INBOX"), folder(11, "Receipts")], 2: [folder(20, "Old inbox", 2)] };
  const accounts = [account(1), account(2, "up-to-date", { service: "fastmail", label: "Fast" })];

  it("offers the shown conversation's actions first, and only the first eight of an empty query", () => {
    const shown = row(1, undefined, { flagged: true });
    const entries = paletteEntries(shown, accounts, folders, act());
    expect(labels(paletteResults(entries, "", act()))).toEqual([
      "New message", "Reply", "Archive", "Delete", "Remove flag", "Mark as unread", "All inboxes", "Flagged",
    ]);
  });

  it("without a shown conversation reaches the first account's folders", () => {
    const entries = paletteEntries(null, accounts, folders, act());
    expect(labels(paletteResults(entries, "", act())).slice(6)).toEqual(["INBOX", "Receipts"]);
  });

  it.each([
    ["inbox", ["All inboxes", "INBOX", "Old inbox", 'Search mail for "inbox"']],
    ["  go  SENT ", ["Sent", 'Search mail for "go  SENT"']],
    ["masked fast", ["Masked email", 'Search mail for "masked fast"']],
    ["zzz", ['Search mail for "zzz"']],
  ])("%j matches %j", (query, expected) => {
    const entries = paletteEntries(null, accounts, folders, act());
    expect(labels(paletteResults(entries, query, act()))).toEqual(expected);
  });

  it("runs the search row with the trimmed query, and wraps the highlight at both ends", () => {
    const targets = act();
    const results = paletteResults(paletteEntries(null, [], {}, targets), " zzz ", targets);
    results[0].run();
    expect(targets.search).toHaveBeenCalledWith("zzz");
    expect([stepHighlight(0, -1, 3), stepHighlight(2, 1, 3), stepHighlight(0, 1, 0)]).toEqual([2, 0, 0]);
  });
});

const settle = async () => {
  await flushPromises();
  await nextTick();
  await flushPromises();
};
function show(component: Component, props: Record<string, unknown> = {}) {
  return mount(defineComponent({ render: () => h(TooltipProvider, null, () => h(component, props)) }), { attachTo: document.body });
}
const alertText = () => document.querySelector("[role=alert]")?.textContent?.trim() ?? null;
function button(label: string): HTMLButtonElement {
  const found = [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === label);
  if (!found) throw new Error(`no button ${label}`);
  return found;
}

beforeEach(() => {
  ({ accounts, list, ui } = freshStores());
});
afterEach(() => {
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

describe("the palette", () => {
  it("opens empty, fetches every account's folders, and runs the highlighted row on Enter after closing", async () => {
    const loads = vi.spyOn(backend, "listFolders").mockResolvedValue([folder(10, "Receipts")]);
    accounts.accounts = [account(1)];
    show(CommandPalette);
    ui.paletteOpen = true;
    await settle();
    expect(loads).toHaveBeenCalledWith({ accountId: 1 });
    const input = document.querySelector<HTMLInputElement>('input[role="combobox"]')!;
    input.value = "receipts";
    input.dispatchEvent(new Event("input"));
    await nextTick();
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown" }));
    await nextTick();
    expect(input.getAttribute("aria-activedescendant")).toBe("palette-1");
    expect(document.querySelector("#palette-1")!.textContent).toContain('Search mail for "receipts"');
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    await settle();
    expect(ui.paletteOpen).toBe(false);
    expect(list.query).toBe("receipts");

    ui.paletteOpen = true;
    await settle();
    expect(document.querySelector<HTMLInputElement>('input[role="combobox"]')!.value).toBe("");
  });
});

describe("masked addresses", () => {
  const address = (id: string, extra: Partial<MaskedAddress> = {}): MaskedAddress => ({
    id,
    email: `${id}@mask.test`,
    state: "enabled",
    description: "",
    forDomain: "",
    createdAt: null,
    lastMessageAt: null,
    ...extra,
  });

  it("show a description, else the site, else no description, and filter on what shows", () => {
    const list = [address("a", { description: "Shop" }), address("b", { forDomain: "news.test" }), address("c")];
    expect(list.map(shownName)).toEqual(["Shop", "news.test", "No description"]);
    expect(filterMasked(list, " NEWS ").map((a) => a.id)).toEqual(["b"]);
    expect(filterMasked(list, "description")).toEqual([]);
    expect(filterMasked(list, "   ")).toHaveLength(3);
    expect(changeMenu(address("p", { state: "pending" }))[0].label).toBe("Turn off (mail goes to Trash)");
    expect(changeMenu(address("d", { state: "disabled" }))[0].label).toBe("Turn back on");
  });

  async function opened() {
    show(MaskedEmailDialog);
    ui.maskedAccount = account(3, "up-to-date", { service: "fastmail" });
    await settle();
  }

  it("keep the stored list with the sentence when the refresh fails, and drop a late refresh", async () => {
    vi.spyOn(backend, "listMasked").mockResolvedValue([address("a")]);
    vi.spyOn(backend, "refreshMasked").mockRejectedValue("This account doesn't offer masked email.");
    await opened();
    expect(document.querySelectorAll("[data-masked]")).toHaveLength(1);
    expect(alertText()).toBe("This account doesn't offer masked email.");
  });

  it("say why the stored list can't be read, without asking the server", async () => {
    vi.spyOn(backend, "listMasked").mockRejectedValue("command list_masked not found");
    const refresh = vi.spyOn(backend, "refreshMasked");
    await opened();
    expect(alertText()).toBe("command list_masked not found");
    expect(refresh).not.toHaveBeenCalled();
    expect(document.body.textContent).not.toContain("No masked addresses yet");
  });

  it("put a new address in front, copy it, and empty the filter", async () => {
    const six = ["a", "b", "c", "d", "e", "f"].map((id) => address(id));
    vi.spyOn(backend, "listMasked").mockResolvedValue(six);
    vi.spyOn(backend, "refreshMasked").mockResolvedValue(six);
    vi.spyOn(backend, "createMasked").mockResolvedValue(address("new", { description: "Shop" }));
    const write = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText: write }, configurable: true });
    await opened();
    expect(document.querySelector('input[aria-label="Search addresses"]')).toBeNull();
    button("Create and copy").click();
    await settle();
    expect(backend.createMasked).toHaveBeenCalledWith({ accountId: 3, description: "" });
    expect(document.querySelector("[data-masked]")!.getAttribute("data-masked")).toBe("new@mask.test");
    expect(write).toHaveBeenCalledWith("new@mask.test");
    expect(ui.toast?.text).toBe("Copied new@mask.test");
    expect(document.querySelector("[data-masked-count]")!.textContent).toContain("7 addresses");
    expect(document.querySelector('input[aria-label="Search addresses"]')).not.toBeNull();
  });
});

describe("the source dialog", () => {
  it("follows only the latest message and keeps Save open after a failed fetch", async () => {
    let first!: (raw: { text: string; size: number; cut: boolean }) => void;
    vi.spyOn(backend, "rawMessage")
      .mockReturnValueOnce(new Promise((done) => (first = done)))
      .mockRejectedValueOnce("That email isn't available any more.");
    show(RawMessageDialog);
    ui.rawMessageId = 1;
    await settle();
    ui.rawMessageId = 2;
    await settle();
    first({ text: "old", size: 3, cut: false });
    await settle();
    expect(document.querySelector("[data-source]")).toBeNull();
    expect(alertText()).toBe("That email isn't available any more.");
    expect(button("Copy").disabled).toBe(true);
    expect(button("Save as .eml").disabled).toBe(false);
  });
});

describe("unsubscribing", () => {
  const message = (unsubscribe: MessageDetail["unsubscribe"]) =>
    ({ id: 7, from: { name: "", email: "news@list.test" }, unsubscribe }) as MessageDetail;

  it.each([
    [{ web: "https://list.test/leave" }, true],
    [{ oneClick: "https://list.test/1", web: "https://list.test/leave" }, false],
    [{ mailto: "mailto:leave@list.test" }, false],
    [null, false],
  ])("%j is page only: %s", (methods, only) => expect(pageOnly(methods)).toBe(only));

  it("names the sender by address when the name is empty, and can't be closed while it runs", async () => {
    let done!: (outcome: { kind: "done" }) => void;
    vi.spyOn(backend, "unsubscribe").mockReturnValue(new Promise((ok) => (done = ok)));
    show(UnsubscribeDialog);
    ui.unsubscribing = message({ oneClick: "https://list.test/1" });
    await settle();
    expect(document.body.textContent).toContain("Unsubscribe from news@list.test?");
    button("Unsubscribe").click();
    await settle();
    button("Cancel").click();
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await settle();
    expect(ui.unsubscribing).not.toBeNull();
    done({ kind: "done" });
    await settle();
    expect(ui.unsubscribing).toBeNull();
    expect(ui.toast?.text).toBe("Unsubscribed from news@list.test");
  });
});

describe("the local-AI section", () => {
  it("says why the AI status can't be read, and why a graphics-card change failed", async () => {
    vi.spyOn(backend, "aiStatus").mockRejectedValue("That isn't available yet.");
    vi.spyOn(backend, "onAiChange").mockResolvedValue(() => {});
    vi.spyOn(backend, "aiSetGpu").mockRejectedValue("Something went wrong. Try again.");
    await useAiStore().start();
    show(AiSettings);
    await settle();
    expect(alertText()).toBe("That isn't available yet.");
    document.querySelectorAll<HTMLButtonElement>('button[role="switch"]')[2].click();
    await settle();
    expect([...document.querySelectorAll("[role=alert]")].map((e) => e.textContent?.trim())).toContain(
      "Something went wrong. Try again.",
    );
  });
});

describe("a text preview", () => {
  it("cuts at 524,288 characters with a last line of an ellipsis", () => {
    const long = "a".repeat(600_000);
    const cut = cutPreview(long);
    expect(cut.length).toBe(524_288 + 2);
    expect(cut.endsWith("\n…")).toBe(true);
    expect(cutPreview("short")).toBe("short");
  });
});

describe("storage, AI and update rules", () => {
  const use = { mail: 300, search: 100, ai: 0, pictures: 0, senders: 100, accounts: [{ id: 1, emails: 2, bytes: 10 }, { id: 2, emails: 5, bytes: 290 }, { id: 9, emails: 1, bytes: 1 }] };

  it("lists only items with bytes, shares rounded halves up, accounts largest first", () => {
    expect(storageItems(use).map((i) => i.key)).toEqual(["mail", "search", "senders"]);
    expect([share(1, 8), share(0, 0), share(300, 500)]).toEqual([13, 0, 60]);
    expect(accountBreakdown(use, [account(1), account(2)]).map((e) => e.id)).toEqual([2, 1]);
  });

  const feature = (extra: Partial<AiFeatureStatus>): AiFeatureStatus => ({
    on: true, ready: false, downloaded: 0, total: 0, downloading: false, error: null, ...extra,
  });
  const status = (extra: Partial<AiStatus> = {}): AiStatus => ({
    search: feature({}), writing: feature({}), gpu: false, gpuFound: null, gpus: [], gpuCard: null, indexed: 0, messages: 0, memoryGb: 16, ...extra,
  });

  it.each([
    [feature({}), "Waiting to download", 0],
    [feature({ downloading: true, downloaded: 50, total: 200 }), "Downloading, 25%", 0.25],
    [feature({ on: false, downloaded: 5 }), "", null],
    [feature({ error: "The download was damaged, so it was thrown away." }), "", null],
  ])("a feature %j reads %j", (f, text, bar) => {
    expect(progressText("writing", f, status())).toBe(text);
    expect(progressFraction("writing", f, status())).toBe(bar);
  });

  it("prepares search with British digit groups and a bar of the indexed share", () => {
    const ready = feature({ ready: true });
    const s = status({ indexed: 1234, messages: 5678 });
    expect(progressText("search", ready, s)).toBe("Preparing search, 1,234 of 5,678");
    expect(progressFraction("search", ready, s)).toBeCloseTo(0.2173, 3);
  });

  it.each([
    [8, ""],
    [7.5, "Only 7.5 GB of memory. AI may slow other apps down."],
    [0, ""],
  ])("with %s GB of memory warns %j", (gb, text) => expect(memoryWarning(status({ memoryGb: gb }))).toBe(text));

  it.each([
    [20, "just now"],
    [30, "1 minute ago"],
    [90, "2 minutes ago"],
    [3600, "1 hour ago"],
  ])("a check %s seconds ago reads %j", (ago, text) => expect(whenText(1_000_000 - ago, 1_000_000)).toBe(text));

  it("a check 30 hours ago reads as its date", () => {
    const now = new Date(2025, 11, 15, 12).getTime() / 1000;
    expect(whenText(now - 30 * 3600, now)).toMatch(/14/);
  });
});
