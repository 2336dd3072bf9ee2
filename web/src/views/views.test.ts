// The list's drawn window, the sender avatar's fallbacks, the unsent list's texts, and the sidebar's
// marks and its folder rows at a thousand folders.
import { mount, flushPromises } from "@vue/test-utils";
import { TooltipProvider } from "reka-ui";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defineComponent, h, type Component } from "vue";
import { account, freshStores, NOW, row, T0 } from "../app/stores/fixtures";
import { backend } from "../bridge";
import type { FolderRow, Person } from "../bridge/types";
import { ContextMenu } from "../kit";
import AppSidebar from "./AppSidebar.vue";
import MessageList from "./MessageList.vue";
import SenderAvatar from "./SenderAvatar.vue";
import UnsentList from "./UnsentList.vue";
import { layoutOf, scrollToShow, visibleSpan } from "./virtual";
import type { AccountsStore } from "../app/stores/accounts";
import type { ComposeStore } from "../app/stores/compose";
import type { ListStore } from "../app/stores/list";
import type { SettingsStore } from "../app/stores/settings";

let accounts: AccountsStore;
let compose: ComposeStore;
let list: ListStore;
let settings: SettingsStore;

beforeEach(() => {
  ({ accounts, compose, list, settings } = freshStores());
  vi.spyOn(backend, "listDrafts").mockResolvedValue([]);
  vi.spyOn(backend, "listScheduled").mockResolvedValue([]);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const inTooltips = (component: Component, props: Record<string, unknown> = {}) =>
  mount(defineComponent({ render: () => h(TooltipProvider, null, () => h(component, props)) }), {
    attachTo: document.body,
  });

describe("drawn window", () => {
  const layout = layoutOf([{ height: 30 }, ...Array.from({ length: 1000 }, () => ({ height: 80 }))]);

  it.each([
    [0, 0, 0, [0, 0]],
    [0, 800, 0, [0, 11]],
    [8000, 800, 0, [100, 111]],
    [8000, 800, 160, [98, 113]],
    [80_030, 800, 0, [1001, 1001]],
  ])("from %s for %s with %s more each side draws items %j", (top, height, margin, [start, end]) => {
    const span = visibleSpan(layout, top, height, margin);
    expect([span.start, span.end]).toEqual([start, end]);
    expect(span.before + (layout.offsets[span.end] - layout.offsets[span.start]) + span.after).toBe(layout.total);
  });

  it("scrolls only as far as needed to show an item", () => {
    expect(scrollToShow(layout, 5, 0, 800)).toBeNull();
    expect(scrollToShow(layout, 20, 0, 800)).toBe(30 + 20 * 80 - 800);
    expect(scrollToShow(layout, 3, 1000, 800)).toBe(30 + 2 * 80);
  });

  it("puts only a screenful of 10,000 rows into the page", async () => {
    accounts.accounts = [account(1)];
    list.conversations = Array.from({ length: 10_000 }, (_, i) => row(i + 1));
    const listing = inTooltips(MessageList);
    await flushPromises();
    const drawn = listing.findAll("[data-conversation]").length;
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(40);
    const rows = listing.find("[data-rows] > div").element as HTMLElement;
    expect(parseInt(rows.style.paddingBottom)).toBeGreaterThan(700_000);
    listing.unmount();
  });

  it("draws a page let go as placeholders of its rows' height under its headings, and asks for it from its cursor", async () => {
    vi.useFakeTimers({ now: NOW, toFake: ["Date"] });
    accounts.accounts = [account(1)];
    const ask = vi.spyOn(backend, "listConversations").mockReturnValue(new Promise(() => {}));
    const second = Array.from({ length: 100 }, (_, i) => row(i + 5, T0 - 2 * 86_400 - i));
    list.pages = [
      { slot: 0, cursor: null, rows: null, days: [{ day: "Today", count: 2 }, { day: "Yesterday", count: 2 }] },
      { slot: 1, cursor: [row(4).lastAt, 4], rows: second, days: [] },
    ];
    const listing = inTooltips(MessageList);
    await flushPromises();
    const waits = listing.findAll("[data-wait]").map((wait) => (wait.element as HTMLElement).style.height);
    expect(waits).toEqual(["160px", "160px"]);
    expect(listing.findAll("[data-day]").map((day) => day.text())).toEqual(["Today", "Yesterday", "This week"]);
    expect(ask).toHaveBeenCalledWith(expect.not.objectContaining({ before: expect.anything() }));
    listing.unmount();
  });
});

describe("list texts", () => {
  const draft = { id: 4, accountId: 1, subject: "Plan", recipients: "Bo", payload: "{}", updatedAt: 0 };

  it.each([
    [[draft], true, false],
    [[], false, true],
  ])("in Drafts with drafts %j: unsent list %s, empty text %s", async (drafts, unsent, empty) => {
    vi.mocked(backend.listDrafts).mockResolvedValue(drafts);
    accounts.accounts = [account(1)];
    list.view = { kind: "role", role: "drafts" };
    const listing = inTooltips(MessageList);
    await flushPromises();
    expect(backend.listDrafts).toHaveBeenCalledTimes(1);
    expect(listing.find("[data-unsent]").exists()).toBe(unsent);
    expect(listing.find("[data-empty]").exists()).toBe(empty);
    listing.unmount();
  });

  it("marks an unread row, counts its messages above one, and words an empty subject", async () => {
    accounts.accounts = [account(1)];
    list.conversations = [row(1, undefined, { unreadCount: 1, messageCount: 2, subject: "" }), row(2)];
    const listing = inTooltips(MessageList);
    await flushPromises();
    const [first, second] = listing.findAll("[data-conversation]");
    expect(first.find('[aria-label="Unread"]').exists()).toBe(true);
    expect(first.get("[data-count]").text()).toBe("2");
    expect(first.get("[data-subject]").text()).toBe("(No subject)");
    expect(second.find('[aria-label="Unread"]').exists()).toBe(false);
    expect(second.find("[data-count]").exists()).toBe(false);
    expect(first.get("span[title]").attributes("title")).toBe("Sent to Account 1");
    listing.unmount();
  });
});

describe("sender avatar", () => {
  const ada: Person = { name: "Ada Lovelace", email: "ada@example.com" };
  const img = (wrapper: ReturnType<typeof mount>) => wrapper.find("img");

  it("falls from the brand logo to the photo to the initials as pictures fail", async () => {
    settings.senderPhotos = true;
    const avatar = mount(SenderAvatar, { props: { person: ada, brand: "example.com" } });
    expect(img(avatar).attributes("src")).toBe("senderlogo://localhost/example.com");
    expect(img(avatar).classes()).toContain("bg-white");
    await img(avatar).trigger("error");
    expect(img(avatar).attributes("src")).toMatch(/^senderphoto:\/\/localhost\//);
    await img(avatar).trigger("error");
    expect(avatar.find("img").exists()).toBe(false);
    expect(avatar.get('[role="img"]').text()).toBe("AL");
    // A new address tries its photo again.
    await avatar.setProps({ person: { name: null, email: "grace@example.org" } });
    expect(img(avatar).attributes("src")).toMatch(/^senderphoto:/);
  });

  it("asks no scheme with photos off and no brand, and sizes the initials to the avatar", () => {
    const small = mount(SenderAvatar, { props: { person: { name: " ", email: "ada@example.com" }, size: 22 } });
    expect(small.find("img").exists()).toBe(false);
    expect(small.text()).toBe("AE");
    expect((small.element as HTMLElement).style.fontSize).toBe("8px");
    const large = mount(SenderAvatar, { props: { person: ada } });
    expect((large.element as HTMLElement).style.fontSize).toBe("12px");
  });

  it("shows a sample logo as a tile, and a photo the record carries whatever the setting", () => {
    const logo = mount(SenderAvatar, { props: { person: { ...ada, logo: { glyph: "news", colour: "#d97706" } } } });
    expect(logo.attributes("aria-label")).toBe("Ada Lovelace");
    expect(logo.find("svg").exists()).toBe(true);
    const unknown = mount(SenderAvatar, { props: { person: { ...ada, logo: { glyph: "none", colour: "#000" } } } });
    expect(unknown.find("svg").exists()).toBe(false);
    const photo = mount(SenderAvatar, { props: { person: { ...ada, photo: "/assets/ada.jpg" } } });
    expect(photo.find("img").attributes("src")).toBe("/assets/ada.jpg");
  });
});

describe("unsent list", () => {
  it("words drafts and scheduled sends, with their buttons' names", async () => {
    compose.drafts = [{ id: 4, accountId: 1, subject: "", recipients: "", payload: "{}", updatedAt: 0 }];
    const at = Math.floor(new Date(2025, 2, 14, 9, 5).getTime() / 1000);
    compose.scheduled = [
      { id: 9, accountId: 1, sendAt: at, subject: "Plan", to: [{ name: null, email: "a@x.org" }, { name: "Bo", email: "b@x.org" }], failure: null },
    ];
    const listing = inTooltips(UnsentList);
    await flushPromises();
    expect(listing.get("[data-scheduled]").text()).toContain("Sends Fri 14 Mar, 09:05 to a@x.org, Bo");
    expect(listing.get("[data-draft]").text()).toContain("(No subject)");
    expect(listing.get("[data-draft]").text()).toContain("No recipients yet");
    const labels = listing.findAll("[aria-label]").map((b) => b.attributes("aria-label"));
    expect(labels).toEqual(["Don't send Plan", "Discard this draft"]);
    listing.unmount();
  });

  it("says why a send that keeps failing hasn't gone, without a way to take it back", async () => {
    const at = Math.floor(new Date(2025, 2, 14, 9, 5).getTime() / 1000);
    compose.scheduled = [
      { id: 9, accountId: 1, sendAt: at, subject: "Plan", to: [{ name: null, email: "a@x.org" }], failure: "couldn't reach smtp.x.org: timed out" },
    ];
    const listing = inTooltips(UnsentList);
    await flushPromises();
    expect(listing.get("[data-scheduled]").text()).toContain(
      "Trying again Fri 14 Mar, 09:05: couldn't reach smtp.x.org: timed out",
    );
    expect(listing.findAll("[aria-label]")).toHaveLength(0);
    listing.unmount();
  });

  it("shows nothing without drafts or sends", () => {
    const listing = inTooltips(UnsentList);
    expect(listing.find("[data-unsent]").exists()).toBe(false);
    listing.unmount();
  });
});

describe("sidebar", () => {
  it("counts only All inboxes and uncounted folder roles, and marks the shown view", async () => {
    accounts.accounts = [account(1, "sign-in-needed", { unread: 2, glyph: "nothing" }), account(2, "up-to-date", { unread: 3 })];
    vi.spyOn(backend, "listFolders").mockResolvedValue([
      { id: 10, accountId: 1, remoteId: "INBOX", role: "inbox", name: "Inbox", unread: 2 },
      { id: 11, accountId: 1, remoteId: "Sent", role: "sent", name: "Sent", unread: 4 },
    ]);
    const sidebar = inTooltips(AppSidebar);
    await flushPromises();
    const item = (label: string) => sidebar.findAll("button").find((b) => b.text().startsWith(label))!;
    expect(item("All inboxes").text()).toBe("All inboxes5");
    expect(item("All inboxes").attributes("aria-current")).toBe("page");
    expect(item("Flagged").text()).toBe("Flagged");
    expect(sidebar.find('[aria-label="Sign in again"]').exists()).toBe(true);
    await item("Account 1").trigger("click");
    await flushPromises();
    expect(backend.listFolders).toHaveBeenCalledWith({ accountId: 1 });
    const folder = (id: number) => sidebar.get(`[data-folder="${id}"]`);
    expect(folder(10).text()).toBe("Inbox2");
    expect(folder(11).text()).toBe("Sent");
    sidebar.unmount();
  });
});

describe("sidebar with a thousand folders", () => {
  const FIRST = 100;
  const LAST = FIRST + 999;
  const folderRow = (id: number, unread = id % 2): FolderRow => ({
    id, accountId: 1, remoteId: `F${id}`, role: id === FIRST ? "inbox" : "custom", name: `Folder ${id}`, unread,
  });
  const thousand = () => Array.from({ length: 1000 }, (_, i) => folderRow(FIRST + i));

  /**
   * The sidebar with account 1 expanded; `updated` collects the folder ids of rows that drew again. Its view is
   * `view` pixels tall, all thousand rows' height unless told.
   */
  async function expanded(updated: Set<number> = new Set(), view = 1000 * 32) {
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(view);
    accounts.accounts = [account(1, "sign-in-needed", { unread: 3 })];
    vi.spyOn(backend, "listFolders").mockResolvedValue(thousand());
    const sidebar = mount(defineComponent({ render: () => h(TooltipProvider, null, () => h(AppSidebar)) }), {
      attachTo: document.body,
      global: {
        mixins: [
          {
            updated(this: { $el: unknown }) {
              const id = this.$el instanceof HTMLElement ? this.$el.dataset.folder : undefined;
              if (id) updated.add(Number(id));
            },
          },
        ],
      },
    });
    await flushPromises();
    await sidebar.get('[data-account="1"] button').trigger("click");
    await flushPromises();
    return sidebar;
  }

  const menuEntry = (label: string) =>
    [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')].find((item) => item.textContent?.trim() === label);
  const shownEntries = () => [...document.querySelectorAll('[role="menuitem"]')].map((item) => item.textContent?.trim());

  async function rightClick(target: Element): Promise<void> {
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await flushPromises();
    target.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 5, clientY: 5 }));
    await flushPromises();
  }

  it("share one context menu that acts on the row it was opened for", async () => {
    const sidebar = await expanded();
    expect(sidebar.findAll("[data-folder]")).toHaveLength(1000);
    const menus = sidebar.findAllComponents(ContextMenu).filter((menu) => menu.findAll("[data-folder]").length > 0);
    expect(menus).toHaveLength(1);
    expect(menus[0]!.findAll("[data-folder]")).toHaveLength(1000);

    vi.spyOn(list, "markFolderRead").mockResolvedValue();
    vi.spyOn(list, "open").mockResolvedValue();
    const cases: { folder: number; entry: string; disabled: boolean; acted: () => void }[] = [
      { folder: LAST, entry: "Mark all as read", disabled: false, acted: () => expect(list.markFolderRead).toHaveBeenCalledWith(LAST) },
      { folder: LAST - 1, entry: "Mark all as read", disabled: true, acted: () => expect(list.markFolderRead).not.toHaveBeenCalled() },
      { folder: FIRST + 1, entry: "Open", disabled: false, acted: () => expect(list.open).toHaveBeenCalledWith({ kind: "folder", id: FIRST + 1 }, `Folder ${FIRST + 1}`) },
    ];
    for (const { folder, entry, disabled, acted } of cases) {
      vi.mocked(list.markFolderRead).mockClear();
      vi.mocked(list.open).mockClear();
      // The menu key opens it for the focused row just as a right-click does.
      const button = sidebar.get<HTMLElement>(`[data-folder="${folder}"]`).element;
      button.focus();
      await rightClick(button);
      expect(shownEntries(), `folder ${folder}`).toEqual(["Open", "Mark all as read"]);
      expect(menuEntry(entry)!.hasAttribute("data-disabled"), `folder ${folder}`).toBe(disabled);
      menuEntry(entry)!.click();
      await flushPromises();
      acted();
    }

    // The account's own menu still opens over its row, not the folders' one.
    await rightClick(sidebar.get('[data-account="1"] button').element);
    expect(shownEntries()).toEqual(["Mark inbox as read", "Sign in again", "Settings"]);
    sidebar.unmount();
  });

  it("are drawn only near the view, the others as it scrolls to them, in the room of them all", async () => {
    // The sidebar's view, 320 px tall, scrolled by `scrolled`: the folder list starts at its top.
    let scrolled = 0;
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const top = this.tagName === "NAV" ? 0 : -scrolled;
      return { top, bottom: top, left: 0, right: 0, width: 0, height: 0, x: 0, y: top, toJSON: () => ({}) };
    });
    const sidebar = await expanded(new Set(), 320);
    const list = sidebar.get("[data-folder]").element.parentElement!;
    // Rows are 32 px apart; 320 px more are drawn on each side of the view.
    const cases = [
      { scrolled: 0, first: FIRST, last: FIRST + 19 },
      { scrolled: 16_000, first: FIRST + 490, last: FIRST + 519 },
      { scrolled: 999 * 32 - 160, first: FIRST + 984, last: LAST },
    ];
    for (const c of cases) {
      scrolled = c.scrolled;
      sidebar.get("nav").element.dispatchEvent(new Event("scroll"));
      await flushPromises();
      const ids = sidebar.findAll("[data-folder]").map((row) => Number(row.attributes("data-folder")));
      expect([ids[0], ids.at(-1), ids.length], `scrolled ${c.scrolled}`).toEqual([c.first, c.last, c.last - c.first + 1]);
      const room = parseInt(list.style.paddingTop) + ids.length * 32 + parseInt(list.style.paddingBottom);
      expect([parseInt(list.style.paddingTop), room], `scrolled ${c.scrolled}`).toEqual([(c.first - FIRST) * 32, 1000 * 32]);
    }
    sidebar.unmount();
  });

  it("redraw only the row whose count changed, keeping the other rows' nodes", async () => {
    const updated = new Set<number>();
    const sidebar = await expanded(updated);
    const nodes = () => sidebar.findAll("[data-folder]").map((row) => row.element);
    const before = nodes();
    const unchanged = accounts.folders[1]!.filter((folder) => folder.id !== FIRST + 500);
    updated.clear();

    vi.mocked(backend.listFolders).mockResolvedValue(
      thousand().map((folder) => (folder.id === FIRST + 500 ? { ...folder, unread: 42 } : folder)),
    );
    accounts.reloadShownFolders();
    await flushPromises();

    expect(sidebar.get(`[data-folder="${FIRST + 500}"]`).text()).toBe(`Folder ${FIRST + 500}42`);
    expect([...updated]).toEqual([FIRST + 500]);
    const after = nodes();
    expect(after.filter((node, i) => node !== before[i]).length).toBe(0);
    expect(accounts.folders[1]!.filter((folder) => folder.id !== FIRST + 500)).toEqual(unchanged);
    accounts.folders[1]!.forEach((folder, i) => {
      if (folder.id !== FIRST + 500) expect(folder).toBe(unchanged[i < 500 ? i : i - 1]);
    });
    sidebar.unmount();
  });
});
