// The kit's class merging and select grouping, and the icon names the interface uses.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { describe, expect, it } from "vitest";
import { cn } from "./cn";
import { groupOptions } from "./types";

describe("class merging", () => {
  it.each([
    ["shadow-hairline rounded-inner", "shadow-card", "rounded-inner shadow-card"],
    ["rounded-item px-3.5", "rounded-none m-3", "px-3.5 rounded-none m-3"],
    ["rounded-card", "rounded-tile", "rounded-tile"],
    ["text-control text-ink-2", "text-meta", "text-ink-2 text-meta"],
    ["text-ink-2", "text-accent", "text-accent"],
    ["shadow-focus", "shadow-outline", "shadow-outline"],
    ["text-title", "text-ui", "text-ui"],
  ])("%s + %s", (base, extra, merged) => {
    expect(cn(base, extra)).toBe(merged);
  });
});

describe("select groups", () => {
  it("starts a new group whenever the group changes", () => {
    const groups = groupOptions([
      { value: "1", label: "one", group: "A" },
      { value: "2", label: "two", group: "A" },
      { value: "3", label: "three", group: "B" },
      { value: "4", label: "four", group: "A" },
      { value: "5", label: "five" },
    ]);
    expect(groups.map((g) => [g.name, g.options.map((o) => o.value)])).toEqual([
      ["A", ["1", "2"]],
      ["B", ["3"]],
      ["A", ["4"]],
      [undefined, ["5"]],
    ]);
  });
});

// Every icon the interface names, by where it first appears.
const ICONS = `
fluent-chevron-right-16-regular fluent-checkmark-16-regular fluent-chevron-down-16-regular
fluent-mail-20-filled fluent-compose-20-regular fluent-search-16-regular fluent-arrow-sync-16-regular
fluent-arrow-circle-up-16-regular fluent-home-16-filled fluent-briefcase-16-filled fluent-water-16-filled
fluent-vehicle-bicycle-16-filled fluent-archive-16-filled fluent-mail-inbox-20-regular fluent-flag-20-regular
fluent-drafts-20-regular fluent-send-20-regular fluent-archive-20-regular fluent-settings-20-regular
fluent-shield-person-20-regular fluent-add-16-regular fluent-warning-16-filled fluent-mail-inbox-16-regular
fluent-drafts-16-regular fluent-send-16-regular fluent-folder-16-regular fluent-folder-open-16-regular
fluent-mail-read-16-regular fluent-arrow-clockwise-16-regular fluent-settings-16-regular simple-icons-github
fluent-vehicle-subway-20-filled fluent-receipt-20-filled fluent-shield-checkmark-20-filled fluent-news-20-filled
fluent-attach-16-regular fluent-flag-16-filled fluent-send-clock-20-regular fluent-dismiss-16-regular
fluent-edit-20-regular fluent-archive-16-regular fluent-delete-16-regular fluent-folder-arrow-right-16-regular
fluent-clock-alarm-16-regular fluent-flag-16-regular fluent-mail-unread-16-regular fluent-shield-error-16-regular
fluent-sparkle-16-regular fluent-copy-16-regular fluent-dismiss-12-regular fluent-more-horizontal-16-regular
fluent-open-16-regular fluent-link-16-regular fluent-image-16-regular fluent-info-16-regular
fluent-shield-error-20-filled fluent-arrow-reply-16-regular fluent-arrow-reply-all-16-regular
fluent-arrow-forward-16-regular fluent-code-16-regular fluent-arrow-download-16-regular fluent-attach-20-regular
fluent-document-pdf-20-regular fluent-image-20-regular fluent-document-table-20-regular fluent-delete-20-regular
fluent-folder-arrow-right-20-regular fluent-flag-20-filled fluent-mail-unread-20-regular
fluent-more-horizontal-20-regular fluent-chevron-left-20-regular fluent-chevron-right-20-regular
fluent-arrow-reply-all-20-regular fluent-dismiss-20-regular fluent-arrow-forward-20-regular
fluent-arrow-maximize-16-regular fluent-clock-alarm-20-regular fluent-text-bullet-list-square-sparkle-20-regular
fluent-pen-sparkle-20-regular fluent-mail-add-20-regular fluent-folder-20-regular fluent-arrow-reply-20-regular
fluent-search-20-regular fluent-text-bold-20-regular fluent-text-bullet-list-ltr-20-regular
fluent-text-italic-20-regular fluent-link-20-regular fluent-text-number-list-ltr-20-regular
fluent-text-quote-20-regular fluent-text-underline-20-regular fluent-document-20-regular
fluent-person-accounts-20-regular fluent-alert-20-regular fluent-keyboard-20-regular
fluent-shield-lock-20-regular fluent-sparkle-20-regular fluent-storage-20-regular
fluent-arrow-sync-circle-20-regular
`.trim().split(/\s+/);

describe("icons", () => {
  const require = createRequire(import.meta.url);
  const sets = Object.fromEntries(
    ["fluent", "simple-icons"].map((set) => {
      const data = JSON.parse(readFileSync(require.resolve(`@iconify-json/${set}/icons.json`), "utf8"));
      return [set, new Set([...Object.keys(data.icons), ...Object.keys(data.aliases ?? {})])];
    }),
  );

  it("resolves every icon the interface names", () => {
    const missing = ICONS.filter((name) => {
      const set = name.startsWith("simple-icons-") ? "simple-icons" : "fluent";
      return !sets[set].has(name.slice(set.length + 1));
    });
    expect(missing).toEqual([]);
  });
});
