// The reader pane's thread and reset, and the safety notice's tiers and trust request.
import { flushPromises, mount } from "@vue/test-utils";
import { TooltipProvider } from "reka-ui";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defineComponent, h, type Component } from "vue";
import { account, freshStores, row } from "../../app/stores/fixtures";
import { backend } from "../../bridge";
import type { MessageDetail, Safety } from "../../bridge/types";
import AiSummary from "./AiSummary.vue";
import CodeCard from "./CodeCard.vue";
import ReaderPane from "./ReaderPane.vue";
import SafetyNotice from "./SafetyNotice.vue";
import type { AccountsStore } from "../../app/stores/accounts";
import type { ListStore } from "../../app/stores/list";
import type { ReaderStore } from "../../app/stores/reader";
import type { UiStore } from "../../app/stores/ui";

let accounts: AccountsStore;
let list: ListStore;
let reader: ReaderStore;
let ui: UiStore;

const invoke = vi.fn();
vi.mock("../../bridge", async (original) => ({
  ...(await original<typeof import("../../bridge")>()),
  native: { invoke: (...args: unknown[]) => invoke(...args) },
}));

beforeEach(() => {
  ({ accounts, list, reader, ui } = freshStores());
  invoke.mockReset();
  vi.spyOn(backend, "oneTimeCode").mockResolvedValue(null);
});
afterEach(() => vi.restoreAllMocks());

function message(id: number, extra: Partial<MessageDetail> = {}): MessageDetail {
  return {
    id, from: { name: `P${id}`, email: `p${id}@x.test` }, to: [], cc: [], subject: "S", snippet: "snip", sentAt: 1_700_000_000 + id,
    unread: false, flagged: false, hasAttachments: false, bodyText: `text ${id}`, bodyHtml: null, attachments: [], maskedFor: null,
    safety: null, replyTo: [], unsubscribe: null, ...extra,
  };
}
const safety = (tier: Safety["tier"], reasons: string[]): Safety => ({ tier, score: 1, reasons, linkChecks: [] });
const inTooltips = (component: Component, props: Record<string, unknown> = {}) =>
  mount(defineComponent({ render: () => h(TooltipProvider, null, () => h(component, props)) }), { attachTo: document.body });

function showThread(id: number, count: number): void {
  list.conversations = [row(1), row(2)];
  list.selectedId = id;
  list.shownId = id;
  reader.messages = Array.from({ length: count }, (_, i) => message(id * 100 + i));
}

describe("reader pane", () => {
  it("shows the empty text with no open conversation", () => {
    expect(inTooltips(ReaderPane).text()).toBe("Choose an email to read it");
  });

  it("opens every run from one more item, and folds the thread again for the next conversation", async () => {
    showThread(1, 8);
    const pane = inTooltips(ReaderPane);
    await flushPromises();
    expect(pane.findAll("[data-thread-message]")).toHaveLength(4);
    await pane.get("[data-thread-more]").trigger("click");
    expect(pane.findAll("[data-thread-message]")).toHaveLength(8);
    showThread(2, 8);
    await flushPromises();
    expect(pane.findAll("[data-thread-message]")).toHaveLength(4);
  });

  it("collapses an older message on click but never the newest", async () => {
    showThread(1, 2);
    reader.messages[0].unread = true;
    const pane = inTooltips(ReaderPane);
    await flushPromises();
    expect(pane.findAll("[data-open]")).toHaveLength(2);
    const headers = pane.findAll("[data-message-header]");
    expect(headers[1].attributes("role")).toBeUndefined();
    await headers[1].trigger("click");
    await headers[0].trigger("click");
    expect(pane.findAll("[data-open]")).toHaveLength(1);
  });

  it("counts the view's conversations only once all of them are in", async () => {
    showThread(2, 1);
    const pane = inTooltips(ReaderPane);
    await flushPromises();
    expect(pane.get("[data-position]").text()).toBe("2 of 2");
    list.hasMore = true;
    await flushPromises();
    expect(pane.get("[data-position]").text()).toBe("2");
  });
});

describe("safety notice", () => {
  it("shows only the first reason of a caution and every reason of a danger, in order", () => {
    const caution = mount(SafetyNotice, { props: { message: message(1, { safety: safety("caution", ["one", "two", "three"]) }) } });
    expect(caution.get("[data-safety=caution]").text()).toContain("one");
    expect(caution.text()).not.toContain("two");
    const danger = mount(SafetyNotice, { props: { message: message(1, { safety: safety("danger", ["b", "a", "c"]) }) } });
    expect(danger.findAll("li").map((li) => li.text())).toEqual(["b", "a", "c"]);
    expect(mount(SafetyNotice, { props: { message: message(1) } }).html()).not.toContain("data-safety");
  });

  it("sends one trust request for two quick clicks, then reloads the open conversation", async () => {
    let answer!: () => void;
    invoke.mockReturnValue(new Promise<void>((done) => (answer = done)));
    list.shownId = 5;
    const select = vi.spyOn(reader, "select").mockResolvedValue();
    const notice = mount(SafetyNotice, { props: { message: message(9, { safety: safety("danger", ["r"]) }) } });
    await notice.get("button").trigger("click");
    await notice.get("button").trigger("click");
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith("trust_sender", { messageId: 9 });
    answer();
    await flushPromises();
    expect(select).toHaveBeenCalledWith(5);
    expect(notice.get("button").attributes("disabled")).toBeUndefined();
  });

  it("shows a refusal as a toast and offers the button again", async () => {
    invoke.mockRejectedValue("No such message");
    const notice = mount(SafetyNotice, { props: { message: message(9, { safety: safety("caution", ["r"]) }) } });
    await notice.get("button").trigger("click");
    await flushPromises();
    expect(ui.toast?.text).toBe("No such message");
    expect(notice.get("button").attributes("disabled")).toBeUndefined();
  });
});

describe("reply box", () => {
  async function openReply(pane: ReturnType<typeof inTooltips>) {
    await pane.get("[data-reply-start]").trigger("click");
    await flushPromises();
  }

  it("keeps typed text as a draft of that conversation when another one opens", async () => {
    vi.spyOn(backend, "sendingAddresses").mockResolvedValue([]);
    vi.spyOn(backend, "listDrafts").mockResolvedValue([]);
    vi.spyOn(backend, "listScheduled").mockResolvedValue([]);
    const save = vi.spyOn(backend, "saveDraft").mockResolvedValue(4);
    showThread(1, 2);
    const pane = inTooltips(ReaderPane);
    await flushPromises();
    await openReply(pane);
    await pane.get("textarea").setValue("Half a thought");
    showThread(2, 2);
    await flushPromises();
    expect(pane.find("[data-reply-dock]").exists()).toBe(false);
    expect(save).toHaveBeenCalledTimes(1);
    const { id, subject, recipients, payload } = save.mock.calls[0][0];
    expect([id, subject, recipients]).toEqual([null, "Re: Subject 1", "P101"]);
    expect(JSON.parse(payload)).toMatchObject({ text: "Half a thought", replyTo: 1, to: [{ email: "p101@x.test" }] });
    await openReply(pane);
    expect((pane.get("textarea").element as HTMLTextAreaElement).value).toBe("");
  });

  it("closes on Escape while nothing is written, and keeps written text", async () => {
    vi.spyOn(backend, "sendingAddresses").mockResolvedValue([]);
    showThread(1, 1);
    const pane = inTooltips(ReaderPane);
    await flushPromises();
    await openReply(pane);
    await pane.get("textarea").setValue("Yes");
    await pane.get("textarea").trigger("keydown", { key: "Escape" });
    expect(pane.find("[data-reply-dock]").exists()).toBe(true);
    await pane.get("textarea").setValue("  ");
    await pane.get("textarea").trigger("keydown", { key: "Escape" });
    expect(pane.find("[data-reply-dock]").exists()).toBe(false);
  });

  it("sends the text with the quotation and closes; nothing for white space", async () => {
    vi.spyOn(backend, "sendingAddresses").mockResolvedValue([]);
    const sendMail = vi.spyOn(backend, "sendMail").mockResolvedValue(1);
    vi.spyOn(backend, "listDrafts").mockResolvedValue([]);
    vi.spyOn(backend, "listScheduled").mockResolvedValue([]);
    showThread(1, 1);
    accounts.accounts = [account(1)];
    const pane = inTooltips(ReaderPane);
    await flushPromises();
    await openReply(pane);
    await pane.get("textarea").setValue("   ");
    await pane.get("textarea").trigger("keydown", { key: "Enter", ctrlKey: true });
    expect(sendMail).not.toHaveBeenCalled();
    await pane.get("textarea").setValue("Yes");
    await pane.get("textarea").trigger("keydown", { key: "Enter", ctrlKey: true });
    await flushPromises();
    expect(sendMail).toHaveBeenCalledTimes(1);
    expect(sendMail.mock.calls[0][0].draft).toMatchObject({ subject: "Re: Subject 1", replyTo: 1, to: [{ email: "p100@x.test" }] });
    expect(sendMail.mock.calls[0][0].draft.text).toMatch(/^Yes\n\nOn .*, P100 wrote:\n> text 100$/);
    expect(pane.find("[data-reply-dock]").exists()).toBe(false);
  });
});

describe("cards", () => {
  it("drop the summary's late pieces once closed, and start empty again", async () => {
    let piece!: (p: string) => void;
    let answer!: (t: string) => void;
    vi.spyOn(backend, "aiSummarise").mockImplementation(({ onPiece }) => {
      piece = onPiece;
      return new Promise((done) => (answer = done));
    });
    const cancel = vi.spyOn(backend, "aiCancel").mockResolvedValue(null);
    const card = inTooltips(AiSummary, { conversationId: 1 });
    const summary = card.findComponent(AiSummary).vm as unknown as { summarise(): Promise<void> };
    void summary.summarise();
    await flushPromises();
    piece("First ");
    await flushPromises();
    expect(card.get("[data-ai-summary-text]").text()).toBe("First");
    await card.get('button[aria-label="Close summary"]').trigger("click");
    expect(cancel).toHaveBeenCalledTimes(1);
    piece("late");
    answer("late answer");
    await flushPromises();
    void summary.summarise();
    await flushPromises();
    expect(card.get("[data-ai-summary-text]").text()).toBe("Reading the conversation…");
  });

  it("confirm a copied code for 2 seconds, restarted by another copy", async () => {
    const write = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText: write }, configurable: true });
    vi.useFakeTimers();
    const card = mount(CodeCard, { props: { code: { shown: "123 456", copied: "123456" }, from: "Bank" } });
    await card.get("[data-copy-code]").trigger("click");
    await flushPromises();
    expect(write).toHaveBeenCalledWith("123456");
    vi.advanceTimersByTime(1500);
    await card.get("[data-copy-code]").trigger("click");
    await flushPromises();
    vi.advanceTimersByTime(1500);
    await flushPromises();
    expect(card.get("[data-copy-code]").text()).toBe("Copied");
    vi.advanceTimersByTime(500);
    await flushPromises();
    expect(card.get("[data-copy-code]").text()).toBe("Copy code");
    vi.useRealTimers();
  });
});
