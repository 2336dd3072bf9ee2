// The built page's dialogs against the demo back end: adding an account and the settings.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, inject, it } from "vitest";
import { startBrowser, type TestBrowser } from "./browser";

let browser: TestBrowser;
let page: Page;

beforeAll(async () => {
  browser = await startBrowser();
  page = await browser.context.newPage();
});
afterAll(async () => {
  await browser?.close();
});
beforeEach(async () => {
  await page.goto(inject("pageUrl"));
  await page.locator("[data-conversation]").first().waitFor();
});

const dialog = () => page.getByRole("dialog");
const shot = (name: string) => page.screenshot({ path: join(inject("outputDir"), `${name}.png`) });

describe("the add-account dialog", () => {
  it("finds the servers, and shows the back end's refusal on the server form with everything kept", async () => {
    await page.getByRole("button", { name: "Add an account" }).first().click();
    await expect.poll(() => dialog().getByRole("heading").first().textContent()).toBe("Add an account");
    await dialog().getByRole("button", { name: "Other email account" }).click();
    const address = dialog().getByLabel("Email address");
    await address.waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("type"))).toBe("email");
    await address.fill("me@example.org");
    await dialog().getByLabel("Password").fill("secret");
    await shot("add-account-password");
    await dialog().getByRole("button", { name: "Continue" }).click();
    await dialog().getByText("Incoming mail (IMAP)").waitFor();
    expect(await dialog().getByRole("alert").textContent()).toContain("needs the desktop app.");
    const hosts = await dialog().locator("input").evaluateAll((inputs) => inputs.map((i) => (i as HTMLInputElement).value));
    expect(hosts.slice(0, 4)).toEqual(["imap.example.org", "993", "smtp.example.org", "587"]);
    await shot("add-account-servers");

    await dialog().getByRole("button", { name: "Back" }).click();
    await dialog().getByRole("button", { name: "Continue" }).waitFor();
    expect(await dialog().getByLabel("Email address").inputValue()).toBe("me@example.org");
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog().count()).toBe(0);
  });

  it("asks for an address with an @ before anything is sent", async () => {
    await page.getByRole("button", { name: "Add an account" }).first().click();
    await dialog().getByRole("button", { name: "Other email account" }).click();
    await dialog().getByLabel("Email address").fill("not an address");
    await dialog().getByLabel("Password").fill("secret");
    await dialog().getByRole("button", { name: "Continue" }).click();
    await expect.poll(() => dialog().getByRole("alert").textContent()).toBe("Enter your email address and password.");
  });
});

describe("the settings dialog", () => {
  it("moves between its sections and keeps a signature between openings", async () => {
    await page.locator("aside").getByRole("button", { name: "Settings", exact: true }).click();
    const settings = page.locator("[data-settings]");
    await settings.locator("[data-pane=general]").waitFor();
    await shot("settings-general");

    await settings.getByRole("button", { name: "Accounts" }).click();
    const first = settings.locator("[data-account-card]").first();
    await first.getByRole("button", { name: "Edit" }).click();
    await settings.getByLabel("Signature").fill("Best,\nMe");
    await settings.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => settings.locator("[data-edit-form]").count()).toBe(0);

    await settings.getByRole("button", { name: "Storage" }).click();
    await expect.poll(() => settings.locator("[data-storage-total]").textContent()).toContain("on this computer");
    expect(await settings.locator("[data-storage-account]").count()).toBe(2);
    await shot("settings-storage");
    await settings.getByRole("button", { name: "Keyboard shortcuts" }).click();
    expect(await settings.locator("dt").count()).toBe(13);
    await settings.getByRole("button", { name: "Updates" }).click();
    await expect.poll(() => settings.locator("[data-update-text]").textContent()).toMatch(/^Up to date\. Checked 1 hour ago\.$/);
    await settings.getByRole("button", { name: "Check now" }).click();
    await expect.poll(() => settings.locator("[data-update-text]").textContent()).toBe("Up to date. Checked just now.");

    await settings.getByRole("button", { name: "Close" }).click();
    await expect.poll(() => settings.count()).toBe(0);
    await page.locator("aside").getByRole("button", { name: "Settings", exact: true }).click();
    await settings.locator("[data-pane=general]").waitFor();
    await settings.getByRole("button", { name: "Accounts" }).click();
    await settings.locator("[data-account-card]").first().getByRole("button", { name: "Edit" }).click();
    expect(await settings.getByLabel("Signature").inputValue()).toBe("Best,\nMe");
  });
});

describe("the command palette", () => {
  it("opens on Ctrl+K, runs the picked row, and closes again on Ctrl+K from its own input", async () => {
    await page.keyboard.press("Control+k");
    const palette = page.locator("[data-palette]");
    const input = page.getByRole("combobox", { name: "Type a command" });
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("role"))).toBe("combobox");
    await input.fill("go flagged");
    await shot("palette");
    expect(await palette.getByRole("option").allTextContents()).toEqual(["FlaggedGo to", 'Search mail for "go flagged"']);
    await page.keyboard.press("Enter");
    await expect.poll(() => palette.count()).toBe(0);
    await expect.poll(() => page.locator("main h1, main h2").first().textContent()).toContain("Flagged");

    await page.keyboard.press("Control+k");
    await input.waitFor();
    await page.keyboard.press("Control+k");
    await expect.poll(() => palette.count()).toBe(0);
  });

  it("hides the scrollbars behind it while open, and keeps its own", async () => {
    const scrollbars = () =>
      page.evaluate(() => ["[data-scroller]", "#palette-results"].map((css) => {
        const region = document.querySelector(css);
        return region ? getComputedStyle(region).overflowY : null;
      }));
    expect(await scrollbars()).toEqual(["auto", null]);
    await page.keyboard.press("Control+k");
    await page.locator("[data-palette]").waitFor();
    expect(await scrollbars()).toEqual(["hidden", "auto"]);
    await page.keyboard.press("Escape");
    await expect.poll(scrollbars).toEqual(["auto", null]);
  });
});

describe("the masked-address dialog", () => {
  it("creates an address at the top of the list and copies it", async () => {
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(inject("pageUrl")).origin });
    await page.keyboard.press("Control+k");
    await page.getByRole("combobox", { name: "Type a command" }).fill("masked personal");
    await page.keyboard.press("Enter");
    await dialog().getByText("New address").waitFor();
    await dialog().getByLabel("What the new address is for").fill("Garden shop");
    await dialog().getByRole("button", { name: "Create and copy" }).click();
    await expect.poll(() => dialog().locator("[data-masked]").first().textContent()).toContain("Garden shop");
    const email = await dialog().locator("[data-masked]").first().getAttribute("data-masked");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(email);
    await shot("masked");
  });
});

describe("the reader's dialogs", () => {
  it("show a message's source", async () => {
    await page.locator("[data-conversation]").first().click();
    await page.locator("[data-thread-message][data-open]").last().getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "Show original" }).click();
    await expect.poll(() => dialog().locator("[data-source]").textContent()).toContain("Subject: Demo");
    expect(await dialog().getByText("113 B").count()).toBe(1);
    await shot("source");
    await dialog().getByRole("button", { name: "Done" }).click();
    await expect.poll(() => dialog().count()).toBe(0);
  });
});
