// The title bar inside the shell: the update button, its one restart, and the window buttons' states.
import { flushPromises, mount } from "@vue/test-utils";
import { TooltipProvider } from "reka-ui";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { defineComponent, h } from "vue";
import { freshStores } from "../app/stores/fixtures";

const shell = vi.hoisted(() => {
  const handlers = new Map<string, (event: { payload: unknown }) => void>();
  return {
    handlers,
    maximised: false,
    invoke: vi.fn(async (command: string): Promise<unknown> => (command === "update_ready" ? { version: "2.1.0" } : null)),
  };
});

vi.mock("../bridge", async (original) => {
  const real = await original<typeof import("../bridge")>();
  const native = {
    invoke: shell.invoke,
    listen: async (event: string, handler: (event: { payload: unknown }) => void) => {
      shell.handlers.set(event, handler);
      return 1;
    },
    window: {
      isMaximized: async () => shell.maximised,
      minimize: vi.fn(),
      toggleMaximize: vi.fn(),
      close: vi.fn(),
      startDragging: vi.fn(),
    },
  };
  return { ...real, native, insideShell: true };
});

const { default: TitleBar } = await import("./TitleBar.vue");
const { useAccountsStore } = await import("../app/stores/accounts");
const { useUiStore } = await import("../app/stores/ui");

let accounts: ReturnType<typeof useAccountsStore>;
let ui: ReturnType<typeof useUiStore>;
const { account } = await import("../app/stores/fixtures");

function mountBar() {
  return mount(defineComponent({ render: () => h(TooltipProvider, null, () => h(TitleBar)) }), { attachTo: document.body });
}

beforeEach(() => {
  ({ accounts, ui } = freshStores());
  shell.handlers.clear();
  shell.maximised = false;
  shell.invoke.mockClear();
});

describe("title bar in the shell", () => {
  it("offers the waiting update and restarts once however often it is clicked", async () => {
    let finish!: () => void;
    shell.invoke.mockImplementation(async (command: string) => {
      if (command === "update_ready") return { version: "2.1.0" };
      if (command === "restart_to_update") return new Promise<null>((done) => (finish = () => done(null)));
      return null;
    });
    const bar = mountBar();
    await flushPromises();
    const button = bar.get("[data-restart-to-update]");
    await button.trigger("click");
    await button.trigger("click");
    expect(shell.invoke.mock.calls.filter((c) => c[0] === "restart_to_update")).toHaveLength(1);
    expect(button.attributes("disabled")).toBeDefined();
    finish();
    shell.handlers.get("update-ready")!({ payload: null });
    await flushPromises();
    expect(bar.find("[data-restart-to-update]").exists()).toBe(false);
    bar.unmount();
  });

  it("shows a failed restart in the toast and enables the button again", async () => {
    shell.invoke.mockImplementation(async (command: string) => {
      if (command === "update_ready") return { version: "2.1.0" };
      if (command === "restart_to_update") throw "Couldn't install the update. Try again later.";
      return null;
    });
    const bar = mountBar();
    await flushPromises();
    await bar.get("[data-restart-to-update]").trigger("click");
    await flushPromises();
    expect(ui.toast?.text).toBe("Couldn't install the update. Try again later.");
    expect(bar.get("[data-restart-to-update]").attributes("disabled")).toBeUndefined();
    bar.unmount();
  });

  it("follows the window's maximised state and the snap overlay's hover", async () => {
    const bar = mountBar();
    await flushPromises();
    expect(bar.find('[aria-label="Maximise"]').exists()).toBe(true);
    shell.maximised = true;
    shell.handlers.get("window-resized")!({ payload: null });
    await flushPromises();
    const middle = bar.get('[aria-label="Restore"]');
    expect(middle.classes()).not.toContain("bg-hover");
    shell.handlers.get("maximise-hover")!({ payload: true });
    await flushPromises();
    expect(middle.classes()).toContain("bg-hover");
    bar.unmount();
  });

  it("lets Escape leave the search field", async () => {
    shell.invoke.mockResolvedValue(null);
    const bar = mountBar();
    const search = bar.get('input[aria-label="Search all accounts"]');
    (search.element as HTMLInputElement).focus();
    expect(document.activeElement).toBe(search.element);
    await search.trigger("keydown", { key: "Escape" });
    expect(document.activeElement).not.toBe(search.element);
    bar.unmount();
  });

  it("holds only the window buttons on the right with no accounts, and the sync button with some", async () => {
    shell.invoke.mockResolvedValue(null);
    const bar = mountBar();
    await flushPromises();
    expect(bar.find("[data-refresh]").exists()).toBe(false);
    expect(bar.findAll("header > div:last-child > *").map((b) => b.attributes("data-window-controls"))).toEqual([""]);
    expect(bar.findAll("[data-window-controls] > button").map((b) => b.attributes("aria-label"))).toEqual([
      "Minimise",
      "Maximise",
      "Close",
    ]);
    accounts.accounts = [account(1, "offline", { statusDetail: "Couldn't connect. Check your internet." })];
    await flushPromises();
    const sync = bar.get("[data-refresh]");
    expect(sync.text()).toBe("Can't sync right now");
    expect(sync.attributes("title")).toBe("Couldn't connect. Check your internet.");
    bar.unmount();
  });
});
