// The composer: when it saves, what it sends, that it loses no text, and its recipient and sender pieces.
import { flushPromises, mount, type VueWrapper } from "@vue/test-utils";
import { TooltipProvider } from "reka-ui";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defineComponent, h, nextTick } from "vue";
import type { SenderChoice } from "../../app/stores/accounts";
import { account, freshStores } from "../../app/stores/fixtures";
import { backend } from "../../bridge";
import { NO_ACCOUNT_TO_WRITE } from "../../app/stores/compose";
import { NO_ACCOUNT_FOR_DRAFT, NO_ACCOUNT_TO_SEND, addPeople, pastedPeople, sendLaterPresets, senderRows, snapshot, type Message } from "./compose";
import ComposeWindow from "./ComposeWindow.vue";
import MailEditor from "./MailEditor.vue";
import { linkAddress, allowedLink } from "./plain";
import RecipientField from "./RecipientField.vue";
import type { AccountsStore } from "../../app/stores/accounts";
import type { ComposeStore } from "../../app/stores/compose";
import type { UiStore } from "../../app/stores/ui";

let accounts: AccountsStore;
let compose: ComposeStore;
let ui: UiStore;

const ann = { name: "Ann", email: "ann@x.test" };

describe("send later", () => {
  const at = (t: number) => new Date(t * 1000).toString().slice(0, 21);
  it.each([
    ["Sunday", new Date(2025, 2, 16, 20), ["Mon Mar 17 2025 08:00", "Mon Mar 17 2025 13:00", "Mon Mar 17 2025 08:00"]],
    ["Monday", new Date(2025, 2, 17, 9), ["Tue Mar 18 2025 08:00", "Tue Mar 18 2025 13:00", "Mon Mar 24 2025 08:00"]],
    ["Thursday", new Date(2025, 2, 20, 9), ["Fri Mar 21 2025 08:00", "Fri Mar 21 2025 13:00", "Mon Mar 24 2025 08:00"]],
  ])("from a %s", (_, now, times) => {
    expect(sendLaterPresets(now).map((p) => at(p.at))).toEqual(times);
  });
});

describe("recipients", () => {
  it("are added once whatever their capitals, in the batch or already there", () => {
    const list = addPeople([ann], [{ name: null, email: "ANN@x.test" }, { name: null, email: "b@x.test" }, { name: null, email: "B@X.test" }]);
    expect(list.map((p) => p.email)).toEqual(["ann@x.test", "b@x.test"]);
  });

  it.each([
    ["a@x.test\nb@x.test\nc@x.test", 3],
    ["a@x.test\nnot an address", null],
    ["a@x.test", null],
  ])("pasted %j take in %s people at once", (text, count) => {
    expect(pastedPeople(text)?.length ?? null).toBe(count);
  });
});

describe("recipient field", () => {
  beforeEach(() => {
    ({ accounts, compose, ui } = freshStores());
  });
  afterEach(() => vi.restoreAllMocks());

  function field(): VueWrapper {
    return mount(RecipientField, { props: { label: "To", modelValue: [] }, attachTo: document.body });
  }
  const chips = (w: VueWrapper) => (w.emitted("update:modelValue")?.at(-1)?.[0] as { email: string }[] | undefined)?.map((p) => p.email);

  it("makes a chip of an address ended by a comma without asking for suggestions", async () => {
    const suggest = vi.spyOn(backend, "suggestPeople").mockResolvedValue([]);
    const w = field();
    await w.get("input").setValue("bob@x.test,");
    expect(chips(w)).toEqual(["bob@x.test"]);
    expect(suggest).not.toHaveBeenCalled();
  });

  it("offers suggestions, moves round them with the arrows and takes one with Enter", async () => {
    vi.spyOn(backend, "suggestPeople").mockResolvedValue([ann, { name: "Bo", email: "bo@x.test" }]);
    const w = field();
    await w.get("input").setValue("a");
    await flushPromises();
    expect(w.findAll("[role=option]")).toHaveLength(2);
    await w.get("input").trigger("keydown", { key: "ArrowUp" });
    expect(w.get("[aria-selected=true]").text()).toContain("Bo");
    await w.get("input").trigger("keydown", { key: "Enter" });
    expect(chips(w)).toEqual(["bo@x.test"]);
    expect(w.findAll("[role=option]")).toHaveLength(0);
  });

  it("drops an answer to older text", async () => {
    let first!: (people: typeof ann[]) => void;
    vi.spyOn(backend, "suggestPeople")
      .mockReturnValueOnce(new Promise((done) => (first = done)))
      .mockResolvedValueOnce([]);
    const w = field();
    await w.get("input").setValue("a");
    await w.get("input").setValue("ab");
    first([ann]);
    await flushPromises();
    expect(w.findAll("[role=option]")).toHaveLength(0);
  });

  it("answers the bad piece on commit and keeps it typed", async () => {
    vi.spyOn(backend, "suggestPeople").mockResolvedValue([]);
    const w = field();
    await w.get("input").setValue("bob");
    expect((w.vm as unknown as { commit(): string | null }).commit()).toBe("bob");
    expect((w.get("input").element as HTMLInputElement).value).toBe("bob");
  });
});

describe("sender rows", () => {
  const choice = (value: string, extra: Partial<SenderChoice> = {}): SenderChoice => ({
    value, email: value.split("|")[1], name: null, maskedFor: null, group: "Home", ...extra,
  });
  const own = choice("1|me@x.test");
  const alias = choice("1|alias@x.test");
  const masked = [choice("1|m1@x.test", { maskedFor: "Shop" }), choice("1|m2@x.test", { maskedFor: "" })];

  it("puts the chosen alias first and keeps masked addresses back until asked", () => {
    const closed = senderRows([own, alias, ...masked], "", alias.value, alias.value, false);
    expect(closed.rows.map((r) => r.choice.email)).toEqual(["alias@x.test", "me@x.test"]);
    expect(closed.offerMasked).toBe(true);
    const all = senderRows([own, alias, ...masked], "", alias.value, undefined, true);
    expect(all.rows.map((r) => [r.choice.email, r.header])).toEqual([
      ["alias@x.test", null], ["me@x.test", null], ["m1@x.test", "Masked addresses"], ["m2@x.test", null],
    ]);
  });

  it("names each account once with several, keeps their order, and caps the rows", () => {
    const work = choice("2|w@y.test", { group: "Work" });
    const rows = senderRows([own, work, alias], "", alias.value, undefined, false).rows;
    expect(rows.map((r) => r.header)).toEqual(["Home", "Work", "Home"]);
    const many = Array.from({ length: 80 }, (_, i) => choice(`1|a${i}@x.test`));
    expect(senderRows(many, "a", "", undefined, false).rows).toHaveLength(60);
  });
});

describe("links", () => {
  it.each([
    ["example.com/path", "https://example.com/path"],
    ["mailto:a@x.test", "mailto:a@x.test"],
  ])("%s links as %s", (typed, href) => expect(linkAddress(typed)).toBe(href));
  it("refuses schemes outside the list", () => {
    expect(allowedLink("javascript:alert(1)")).toBe(false);
    expect(allowedLink("tel:123")).toBe(true);
  });
});

describe("compose window", () => {
  beforeEach(() => {
    ({ accounts, compose, ui } = freshStores());
    accounts.accounts = [account(1)];
    vi.spyOn(backend, "sendingAddresses").mockResolvedValue([]);
    vi.spyOn(backend, "getSetting").mockResolvedValue(null);
    vi.spyOn(backend, "listDrafts").mockResolvedValue([]);
    vi.spyOn(backend, "listScheduled").mockResolvedValue([]);
    vi.spyOn(backend, "suggestPeople").mockResolvedValue([]);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    document.body.innerHTML = "";
  });

  async function openWith(request: Parameters<ComposeStore["startCompose"]>[0]) {
    const w = mount(defineComponent({ render: () => h(TooltipProvider, null, () => h(ComposeWindow)) }), { attachTo: document.body });
    compose.startCompose(request);
    await flushPromises();
    await nextTick();
    return w;
  }
  const subject = () => document.querySelector<HTMLInputElement>('input[aria-label="Subject"]')!;
  async function type(value: string) {
    subject().value = value;
    subject().dispatchEvent(new Event("input"));
    await nextTick();
  }

  it("saves a change after 800 ms of quiet, once", async () => {
    const save = vi.spyOn(backend, "saveDraft").mockResolvedValue(9);
    await openWith({ to: [ann], subject: "Hi", html: "<p>Body</p>" });
    vi.useFakeTimers();
    await type("Hi there");
    vi.advanceTimersByTime(799);
    expect(save).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    await flushPromises();
    expect(save).toHaveBeenCalledTimes(1);
    expect(save.mock.calls[0][0]).toEqual({ id: null, accountId: 1, subject: "Hi there", recipients: "Ann", payload: expect.any(String) });
    vi.advanceTimersByTime(2000);
    expect(save).toHaveBeenCalledTimes(1);
  });

  const button = (selector: string) => document.querySelector<HTMLButtonElement>(selector);

  it("stays open with the reason when the draft cannot be saved on closing, and offers to discard it", async () => {
    const save = vi.spyOn(backend, "saveDraft").mockRejectedValue("The disk is full.");
    await openWith({ to: [ann], subject: "Hi", html: "<p>Body</p>" });
    await type("Changed");
    button('button[aria-label="Close"]')!.click();
    await flushPromises();
    expect(compose.composing).not.toBeNull();
    expect(document.querySelector("[role=alert]")!.textContent).toContain("The disk is full.");
    button("[data-compose-discard]")!.click();
    await flushPromises();
    expect(compose.composing).toBeNull();
    expect(save).toHaveBeenCalledTimes(1);
  });

  it("with no account says so on closing and sending, and still closes by discarding", async () => {
    accounts.accounts = [];
    const save = vi.spyOn(backend, "saveDraft").mockRejectedValue("Something went wrong. Try again.");
    const sendMail = vi.spyOn(backend, "sendMail").mockResolvedValue(3);
    await openWith({ to: [ann], subject: "Hi", html: "<p>Body</p>" });
    await type("Changed");
    button("[data-compose-send]")!.click();
    await flushPromises();
    expect(document.querySelector("[role=alert]")!.textContent).toBe(NO_ACCOUNT_TO_SEND);
    document.querySelector("[data-compose]")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await flushPromises();
    expect(document.querySelector("[role=alert]")!.textContent).toBe(NO_ACCOUNT_FOR_DRAFT);
    button("[data-compose-discard]")!.click();
    await flushPromises();
    expect(compose.composing).toBeNull();
    expect([save, sendMail].map((f) => f.mock.calls.length)).toEqual([0, 0]);
  });

  it("New message with no account asks for one instead of opening", () => {
    accounts.accounts = [];
    compose.startNewMessage();
    expect(compose.composing).toBeNull();
    expect(ui.toast?.text).toBe(NO_ACCOUNT_TO_WRITE);
    accounts.accounts = [account(1)];
    compose.startNewMessage();
    expect(compose.composing).toEqual({});
  });

  it("opens a request that came while the message couldn't be saved once that one is sent, never sending it twice", async () => {
    vi.spyOn(backend, "saveDraft").mockRejectedValue("The disk is full.");
    const sendMail = vi.spyOn(backend, "sendMail").mockResolvedValue(3);
    await openWith({ to: [ann], subject: "First", html: "<p>Body</p>" });
    await type("First, changed");
    compose.startCompose({ subject: "Second" });
    await flushPromises();
    expect(subject().value).toBe("First, changed");
    button("[data-compose-send]")!.click();
    await flushPromises();
    await nextTick();
    await flushPromises();
    expect(sendMail).toHaveBeenCalledTimes(1);
    expect(sendMail.mock.calls[0][0].draft.subject).toBe("First, changed");
    expect(subject().value).toBe("Second");
    button("[data-compose-send]")!.click();
    await flushPromises();
    expect(sendMail).toHaveBeenCalledTimes(1);
  });

  it("deletes a sent draft before the drafts are read again", async () => {
    vi.spyOn(backend, "sendMail").mockResolvedValue(3);
    const order: string[] = [];
    vi.spyOn(backend, "deleteDraft").mockImplementation(async () => (order.push("delete"), null));
    vi.spyOn(backend, "listDrafts").mockImplementation(async () => (order.push("list"), []));
    await openWith({ to: [ann], subject: "Hi", html: "<p>Body</p>", draftId: 5, resumed: true });
    order.length = 0;
    button("[data-compose-send]")!.click();
    await flushPromises();
    expect(compose.composing).toBeNull();
    expect(order.slice(order.indexOf("delete"))).toEqual(["delete", "list"]);
  });

  it("closes as sent when the old draft cannot be deleted, and sends only once", async () => {
    const sendMail = vi.spyOn(backend, "sendMail").mockResolvedValue(3);
    vi.spyOn(backend, "deleteDraft").mockRejectedValue("Locked.");
    await openWith({ to: [ann], subject: "Hi", html: "<p>Body</p>", draftId: 5, resumed: true });
    const sendButton = () => document.querySelector<HTMLButtonElement>("[data-compose-send]");
    sendButton()!.click();
    await flushPromises();
    expect(compose.composing).toBeNull();
    expect(sendMail).toHaveBeenCalledTimes(1);
    expect(ui.toast?.text).toContain("Locked.");
  });

  it("keeps what is on screen as a draft before another request refills the window", async () => {
    const save = vi.spyOn(backend, "saveDraft").mockResolvedValue(9);
    await openWith({ to: [ann], subject: "First", html: "<p>Body</p>" });
    await type("First, changed");
    compose.startCompose({ subject: "Second" });
    await flushPromises();
    expect(save).toHaveBeenCalledTimes(1);
    expect(save.mock.calls[0][0].subject).toBe("First, changed");
    expect(subject().value).toBe("Second");
  });

  it("refuses to send to a word that is not an address", async () => {
    const sendMail = vi.spyOn(backend, "sendMail").mockResolvedValue(3);
    await openWith({ subject: "Hi" });
    const to = document.querySelector<HTMLInputElement>('input[aria-label="To"]')!;
    to.value = "bob";
    to.dispatchEvent(new Event("input"));
    await flushPromises();
    document.querySelector<HTMLButtonElement>("[data-compose-send]")!.click();
    await flushPromises();
    expect(document.querySelector("[role=alert]")!.textContent).toBe('"bob" doesn\'t look like an email address.');
    expect(sendMail).not.toHaveBeenCalled();
  });
});

describe("the editor's output", () => {
  beforeEach(() => {
    const tools = document.createElement("div");
    tools.id = "compose-tools";
    document.body.append(tools);
  });
  afterEach(() => (document.body.innerHTML = ""));
  async function ready(start: string): Promise<[string, string]> {
    const seen: [string, string][] = [];
    const w = mount(
      defineComponent({
        render: () => h(TooltipProvider, null, () => h(MailEditor, { start, onReady: (html: string, text: string) => seen.push([html, text]) })),
      }),
      { attachTo: document.body },
    );
    await flushPromises();
    w.unmount();
    return seen[0];
  }

  it.each([
    ["<p></p><p>word</p>", "\n\nword"],
    ["<p>first</p><ul><li><p>item</p></li></ul><p>last</p>", "first\n\n\n\n\n\nitem\n\nlast"],
    ["<p>a<br>b</p>", "a\nb"],
  ])("%s reads as %j", async (start, text) => {
    expect((await ready(start))[1]).toBe(text);
  });

  it("counts formatting alone as no change", async () => {
    const [html, text] = await ready("<p>x</p><blockquote><p>q</p></blockquote>");
    const base: Message = { fromKey: "1|a@x.test", to: [], cc: [], bcc: [], subject: "", html, text, attachments: [], replyTo: null };
    expect(snapshot({ ...base, html: html.replace("x", "<strong>x</strong>") })).toBe(snapshot(base));
    expect(snapshot({ ...base, text: text + "!" })).not.toBe(snapshot(base));
  });
});
