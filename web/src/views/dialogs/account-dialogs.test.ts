// The add-account and settings dialogs: their rules, the paths through the add-account steps, and the settings' edits.
import { flushPromises, mount } from "@vue/test-utils";
import { TooltipProvider } from "reka-ui";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defineComponent, h, nextTick, type Component } from "vue";
import { account, freshStores } from "../../app/stores/fixtures";
import { backend } from "../../bridge";
import type { DiscoveryAnswer } from "../../bridge/types";
import {
  defaultColour,
  dialogTitle,
  formFromServers,
  guessedForm,
  parseServerUrl,
  serversFromForm,
} from "./add-account";
import AddAccountDialog from "./AddAccountDialog.vue";
import SettingsDialog from "./SettingsDialog.vue";
import type { AccountsStore } from "../../app/stores/accounts";
import type { UiStore } from "../../app/stores/ui";

let accounts: AccountsStore;
let ui: UiStore;

describe("add-account rules", () => {
  it.each([
    [[], "blue"],
    [[245, 165], "lilac"],
    [[245, 165, 305, 40, 95], "blue"],
    [[245, 165, 305, 40, 95, 1, 2], "lilac"],
  ])("with account hues %j the first colour offered is %s", (hues, colour) => {
    expect(defaultColour(hues.map((hue) => ({ hue }))).value).toBe(colour);
  });

  it.each([
    ["imaps://mail.x.test:993", { scheme: "imaps", host: "mail.x.test", port: "993" }],
    ["smtps://mail.x.test", { scheme: "smtps", host: "mail.x.test", port: "" }],
  ])("reads %s", (url, parts) => expect(parseServerUrl(url)).toEqual(parts));

  it("fills the form from found servers, a missing outgoing port by the scheme", () => {
    expect(formFromServers({ imap: "imaps://i.x.test", smtp: "smtps://o.x.test", username: "me" })).toEqual({
      incomingHost: "i.x.test",
      incomingPort: "993",
      outgoingHost: "o.x.test",
      outgoingPort: "465",
      encryption: "tls",
      username: "me",
    });
    expect(formFromServers({ imap: "imaps://i:1", smtp: "smtp+starttls://o", username: "" }).outgoingPort).toBe("587");
  });

  it("builds servers with default ports and the address as the user name", () => {
    const form = { ...guessedForm(" me@x.test "), incomingPort: " ", outgoingPort: "", username: "" };
    expect(serversFromForm(form, " me@x.test ")).toEqual({
      imap: "imaps://imap.x.test:993",
      smtp: "smtp+starttls://smtp.x.test:587",
      username: "me@x.test",
    });
    expect(serversFromForm({ ...form, encryption: "tls" }, "me@x.test").smtp).toBe("smtps://smtp.x.test:465");
  });

  it("titles a reconnect by the account before any step", () => {
    const base = { service: "google" as const, domain: "" };
    expect(dialogTitle({ ...base, step: "name", reconnecting: account(1) })).toBe("Sign in to Account 1 again");
    expect(dialogTitle({ ...base, step: "waiting", reconnecting: null })).toBe("Sign in to Google");
  });
});

const text = () => document.body.textContent ?? "";
const alertText = () => document.querySelector("[role=alert]")?.textContent?.trim() ?? null;
function button(label: string): HTMLButtonElement {
  const found = [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === label);
  if (!found) throw new Error(`no button ${label}`);
  return found;
}
async function fill(selector: string, value: string) {
  const input = document.querySelector<HTMLInputElement>(selector)!;
  input.value = value;
  input.dispatchEvent(new Event("input"));
  await nextTick();
}
async function settle() {
  await flushPromises();
  await nextTick();
  await flushPromises();
}
function show(component: Component) {
  return mount(defineComponent({ render: () => h(TooltipProvider, null, () => h(component)) }), { attachTo: document.body });
}

beforeEach(() => {
  ({ accounts, ui } = freshStores());
  vi.spyOn(backend, "listAccounts").mockResolvedValue([account(1)]);
  vi.spyOn(backend, "listConversations").mockResolvedValue([]);
  vi.spyOn(backend, "sendingAddresses").mockResolvedValue([]);
  vi.spyOn(backend, "aiStatus").mockRejectedValue("off");
  vi.spyOn(backend, "onAiChange").mockResolvedValue(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

describe("adding a password account", () => {
  const servers = { imap: "imaps://mail.host.test:993", smtp: "smtps://mail.host.test:465", username: "me" };
  const found = (outsideDomain: boolean): DiscoveryAnswer => ({ kind: "servers", servers, outsideDomain });

  async function typed(address: string, password = "pw") {
    show(AddAccountDialog);
    ui.addingAccount = true;
    await settle();
    button("Other email account").click();
    await settle();
    await fill('input[type="email"]', address);
    await fill('input[type="password"]', password);
  }
  async function submit() {
    button("Continue").click();
    await settle();
  }

  it("adds at once with servers in the address's own domain", async () => {
    vi.spyOn(backend, "findMailServers").mockResolvedValue(found(false));
    const add = vi.spyOn(backend, "addPasswordAccount").mockResolvedValue(1);
    await typed(" me@x.test ");
    await submit();
    expect(backend.findMailServers).toHaveBeenCalledWith({ address: "me@x.test" });
    expect(add.mock.calls[0][0]).toEqual({ details: expect.anything(), address: "me@x.test", password: "pw", servers });
    expect(document.querySelector("[data-step=name]")).not.toBeNull();
  });

  it("asks before the password goes to servers outside the address's domain", async () => {
    vi.spyOn(backend, "findMailServers").mockResolvedValue(found(true));
    const add = vi.spyOn(backend, "addPasswordAccount").mockResolvedValue(1);
    await typed("me@x.test");
    await submit();
    expect(add).not.toHaveBeenCalled();
    expect(document.querySelector("[data-step=confirm]")).not.toBeNull();
    expect([...document.querySelectorAll("[data-outside-host]")].map((e) => e.textContent)).toEqual(["mail.host.test"]);
    expect(text()).toContain("aren't part of x.test");

    button("Use these servers").click();
    await settle();
    expect(add).toHaveBeenCalledTimes(1);
    expect(document.querySelector("[data-step=name]")).not.toBeNull();
  });

  it("lets the user change servers outside the domain instead, filled from what was found", async () => {
    vi.spyOn(backend, "findMailServers").mockResolvedValue(found(true));
    const add = vi.spyOn(backend, "addPasswordAccount").mockRejectedValue("That password didn't work.");
    await typed("me@x.test");
    await submit();
    button("Change them").click();
    await settle();
    expect(add).not.toHaveBeenCalled();
    const hosts = [...document.querySelectorAll<HTMLInputElement>("[data-step=servers] input")].map((i) => i.value);
    expect(hosts.slice(0, 4)).toEqual(["mail.host.test", "993", "mail.host.test", "465"]);
  });

  it("shows a discovery that failed outright, and keeps what was typed", async () => {
    vi.spyOn(backend, "findMailServers").mockRejectedValue("Couldn't connect. Check your internet.");
    await typed("me@x.test");
    await submit();
    expect(alertText()).toBe("Couldn't connect. Check your internet.");
    expect(document.querySelector<HTMLInputElement>('input[type="email"]')!.value).toBe("me@x.test");
    expect(button("Continue").disabled).toBe(false);
  });

  it.each([
    [{ kind: "signInWith", service: "google" }, "choose", "That's a Google address. Use Continue with Google."],
    [{ kind: "needsOwnSignIn" }, "password", "This provider needs its own sign-in, which Envelark doesn't support yet."],
    [{ kind: "nothing" }, "servers", "Couldn't find the settings for x.test. Enter them below."],
  ] as [DiscoveryAnswer, string, string][])("answers %j on the step %s with its sentence", async (answer, step, sentence) => {
    vi.spyOn(backend, "findMailServers").mockResolvedValue(answer);
    await typed(" me@x.test ");
    await submit();
    expect(document.querySelector(`[data-step=${step}]`)).not.toBeNull();
    expect(alertText()).toBe(sentence);
  });

  it("asks for an address and password without calling the back end", async () => {
    const find = vi.spyOn(backend, "findMailServers");
    await typed("me.x.test");
    await submit();
    expect(alertText()).toBe("Enter your email address and password.");
    expect(find).not.toHaveBeenCalled();
  });

  it("stays on the server form with the back end's sentence when the add fails", async () => {
    vi.spyOn(backend, "findMailServers").mockResolvedValue(found(false));
    vi.spyOn(backend, "addPasswordAccount").mockRejectedValue("Couldn't reach the sending server. Check the settings and your internet.");
    await typed("me@x.test");
    await submit();
    expect(document.querySelector("[data-step=servers]")).not.toBeNull();
    expect(alertText()).toContain("Couldn't reach the sending server.");
  });
});

describe("a service sign-in", () => {
  it("is cancelled by closing while waiting, and the next opening starts over without an error", async () => {
    let fail!: (why: string) => void;
    vi.spyOn(backend, "addAccount").mockReturnValue(new Promise((_, no) => (fail = no)));
    const cancel = vi.spyOn(backend, "cancelSignIn").mockImplementation(async () => {
      fail("cancelled");
      return null;
    });
    show(AddAccountDialog);
    ui.addingAccount = true;
    await settle();
    button("Continue with Fastmail").click();
    await settle();
    expect(text()).toContain("Sign in to Fastmail");
    ui.addingAccount = false;
    await settle();
    expect(cancel).toHaveBeenCalledTimes(1);
    ui.addingAccount = true;
    await settle();
    expect(document.querySelector("[data-step=choose]")).not.toBeNull();
    expect(alertText()).toBeNull();
  });
});

describe("the settings dialog", () => {
  beforeEach(() => {
    vi.spyOn(backend, "autostartEnabled").mockResolvedValue(false);
    vi.spyOn(backend, "updateState").mockResolvedValue({ state: "idle" });
    vi.spyOn(backend, "accountNotifications").mockResolvedValue(true);
  });

  async function opened(section?: string) {
    accounts.accounts = [account(1), account(2, "sign-in-needed", { hue: 3 })];
    show(SettingsDialog);
    ui.settingsOpen = true;
    await settle();
    if (section) {
      document.querySelector<HTMLButtonElement>(`[data-section=${section}]`)!.click();
      await settle();
    }
  }
  const card = (id: number) => document.querySelector(`[data-account-card="${id}"]`)!;
  const cardButton = (id: number, label: string) =>
    [...card(id).querySelectorAll("button")].find((b) => b.textContent?.trim() === label)!;

  it("opens on General whatever was shown last", async () => {
    await opened("privacy");
    ui.settingsOpen = false;
    await settle();
    ui.settingsOpen = true;
    await settle();
    expect(document.querySelector("[data-pane=general]")).not.toBeNull();
  });

  it("keeps the edit form shut and says why when a setting can't be read", async () => {
    vi.spyOn(backend, "getSetting").mockRejectedValue("Couldn't read your settings. Try again.");
    await opened("accounts");
    cardButton(1, "Edit").click();
    await settle();
    expect(document.querySelector("[data-edit-form]")).toBeNull();
    expect(alertText()).toBe("Couldn't read your settings. Try again.");
  });

  it("saves a name as typed and removes an emptied signature and name", async () => {
    vi.spyOn(backend, "getSetting").mockImplementation(async ({ key }) => (key.startsWith("signature") ? "Old" : "Me"));
    const update = vi.spyOn(backend, "updateAccount").mockResolvedValue(null);
    const set = vi.spyOn(backend, "setSetting").mockResolvedValue(null);
    await opened("accounts");
    cardButton(2, "Edit").click();
    await settle();
    const form = document.querySelector("[data-edit-form]")!;
    expect(form.querySelector<HTMLTextAreaElement>("textarea")!.value).toBe("Old");
    // A hue outside the set opens with the first colour.
    expect(form.querySelector('[aria-label="Blue"]')!.getAttribute("aria-pressed")).toBe("true");
    await fill("[data-edit-form] input", " Work ");
    const signature = form.querySelector<HTMLTextAreaElement>("textarea")!;
    signature.value = "  ";
    signature.dispatchEvent(new Event("input"));
    await fill('[data-edit-form] input[autocomplete="name"]', "");
    button("Save").click();
    await settle();
    expect(update).toHaveBeenCalledWith({ accountId: 2, details: expect.objectContaining({ label: " Work ", hue: 245 }) });
    expect(set.mock.calls).toEqual([
      [{ key: "signature:2", value: null }],
      [{ key: "your-name:2", value: null }],
    ]);
    expect(document.querySelector("[data-edit-form]")).toBeNull();
  });

  it("refuses a name of spaces without calling the back end", async () => {
    vi.spyOn(backend, "getSetting").mockResolvedValue(null);
    const update = vi.spyOn(backend, "updateAccount");
    await opened("accounts");
    cardButton(1, "Edit").click();
    await settle();
    await fill("[data-edit-form] input", "   ");
    button("Save").click();
    await settle();
    expect(update).not.toHaveBeenCalled();
    expect(alertText()).toBe("An account needs a name.");
  });

  it("offers Sign in again only where sign-in is needed, and it opens the reconnect form", async () => {
    await opened("accounts");
    expect(cardButton(1, "Sign in again")).toBeUndefined();
    cardButton(2, "Sign in again").click();
    await settle();
    expect(ui.settingsOpen).toBe(false);
    expect(ui.reconnecting?.id).toBe(2);
    expect(ui.addingAccount).toBe(true);
  });

  it("keeps a notification switch as it was when the change fails", async () => {
    vi.spyOn(backend, "setAccountNotifications").mockRejectedValue("That account has been removed.");
    await opened("notifications");
    const first = document.querySelector<HTMLButtonElement>('[data-pane=notifications] button[role="switch"]')!;
    first.click();
    await settle();
    expect(first.getAttribute("aria-checked")).toBe("true");
    expect(alertText()).toBe("That account has been removed.");
  });
});
