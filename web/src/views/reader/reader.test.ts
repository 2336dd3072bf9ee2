// The reader pane's thread and reset, and the safety notice's tiers and trust request.
import { flushPromises, mount } from "@vue/test-utils";
import { createPinia, setActivePinia } from "pinia";
import { TooltipProvider } from "reka-ui";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defineComponent, h, type Component } from "vue";
import { row } from "../../app/stores/fixtures";
import { useMailStore } from "../../app/stores/mail";
import { backend } from "../../bridge";
import type { MessageDetail, Safety } from "../../bridge/types";
import ReaderPane from "./ReaderPane.vue";
import SafetyNotice from "./SafetyNotice.vue";

const invoke = vi.fn();
vi.mock("../../bridge", async (original) => ({
  ...(await original<typeof import("../../bridge")>()),
  native: { invoke: (...args: unknown[]) => invoke(...args) },
}));

beforeEach(() => {
  setActivePinia(createPinia());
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
  const mail = useMailStore();
  mail.conversations = [row(1), row(2)];
  mail.selectedId = id;
  mail.shownId = id;
  mail.messages = Array.from({ length: count }, (_, i) => message(id * 100 + i));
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
    useMailStore().messages[0].unread = true;
    const pane = inTooltips(ReaderPane);
    await flushPromises();
    expect(pane.findAll("[data-open]")).toHaveLength(2);
    const headers = pane.findAll("[data-message-header]");
    expect(headers[1].attributes("role")).toBeUndefined();
    await headers[1].trigger("click");
    await headers[0].trigger("click");
    expect(pane.findAll("[data-open]")).toHaveLength(1);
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
    const mail = useMailStore();
    mail.shownId = 5;
    const select = vi.spyOn(mail, "select").mockResolvedValue();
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
    const mail = useMailStore();
    const notice = mount(SafetyNotice, { props: { message: message(9, { safety: safety("caution", ["r"]) }) } });
    await notice.get("button").trigger("click");
    await flushPromises();
    expect(mail.toast?.text).toBe("No such message");
    expect(notice.get("button").attributes("disabled")).toBeUndefined();
  });
});
