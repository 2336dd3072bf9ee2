// The root: what the main card holds before and after the start, with no accounts, and after a failed start; when
// the back end's first screen goes.
import { flushPromises, mount } from "@vue/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import App from "./App.vue";
import { account, freshStores, row } from "./app/stores/fixtures";
import { backend } from "./bridge";
import type { UiStore } from "./app/stores/ui";

let ui: UiStore;

let changed: () => void;

beforeEach(() => {
  ({ ui } = freshStores());
  vi.spyOn(backend, "listConversations").mockResolvedValue([row(1), row(2)]);
  vi.spyOn(backend, "onChange").mockImplementation(async (handler) => {
    changed = handler as () => void;
    return () => {};
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("main card", () => {
  it("asks for a first account when there is none, and its button opens the dialog", async () => {
    vi.spyOn(backend, "listAccounts").mockResolvedValue([]);
    const app = mount(App, { attachTo: document.body });
    await flushPromises();
    const prompt = app.get("[data-first-account]");
    expect(prompt.get("h1").text()).toBe("Add your first account");
    await prompt.get("button").trigger("click");
    expect(ui.addingAccount).toBe(true);
    expect(app.find('section[aria-label="Messages"]').exists()).toBe(false);
    app.unmount();
  });

  it("shows why the start failed, then the list once the next event's reload works", async () => {
    vi.useFakeTimers();
    vi.spyOn(backend, "listAccounts")
      .mockRejectedValueOnce("Couldn't read your mail. Try restarting Envelark.")
      .mockResolvedValue([account(1)]);
    const app = mount(App, { attachTo: document.body });
    await vi.advanceTimersByTimeAsync(0);
    expect(app.get("[data-start-failure]").text()).toBe("Couldn't read your mail. Try restarting Envelark.");
    changed();
    await vi.advanceTimersByTimeAsync(250);
    expect(app.find("[data-start-failure]").exists()).toBe(false);
    expect(app.find('section[aria-label="Messages"]').exists()).toBe(true);
    app.unmount();
  });

  it("draws the title bar with the start's answers, and by a time limit when they don't come", async () => {
    vi.useFakeTimers();
    vi.spyOn(backend, "listAccounts").mockReturnValueOnce(new Promise(() => {}));
    const app = mount(App, { attachTo: document.body });
    await vi.advanceTimersByTimeAsync(1000);
    expect(app.findComponent({ name: "TitleBar" }).exists()).toBe(false);
    await vi.advanceTimersByTimeAsync(500);
    expect(app.findComponent({ name: "TitleBar" }).exists()).toBe(true);
    app.unmount();
  });
});

describe("the back end's first screen", () => {
  const cases: { name: string; accounts: () => Promise<ReturnType<typeof account>[]>; keptFor: number; shows: string }[] = [
    { name: "the start answers", accounts: async () => [account(1)], keptFor: 0, shows: "[data-conversation]" },
    { name: "the start fails", accounts: () => Promise.reject("No store."), keptFor: 0, shows: "[data-start-failure]" },
    { name: "the start never answers", accounts: () => new Promise(() => {}), keptFor: 1499, shows: "header" },
  ];
  it.each(cases)("stays until the interface shows its place, then goes in that update: $name", async (c) => {
    vi.useFakeTimers();
    const screen = document.createElement("div");
    screen.id = "first-screen";
    document.body.append(screen);
    vi.spyOn(backend, "listAccounts").mockImplementation(c.accounts);
    const app = mount(App, { attachTo: document.body });
    if (c.keptFor > 0) {
      await vi.advanceTimersByTimeAsync(c.keptFor);
      expect(screen.isConnected).toBe(true);
      await vi.advanceTimersByTimeAsync(1);
    } else {
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(screen.isConnected).toBe(false);
    expect(app.find(c.shows).exists()).toBe(true);
    app.unmount();
  });
});
