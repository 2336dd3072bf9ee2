// The settings dialog's tables and the rules of its storage, local-AI and update sections.
import type { Component } from "vue";
import Alert from "~icons/fluent/alert-20-regular";
import ArrowSyncCircle from "~icons/fluent/arrow-sync-circle-20-regular";
import Keyboard from "~icons/fluent/keyboard-20-regular";
import PersonAccounts from "~icons/fluent/person-accounts-20-regular";
import SettingsIcon from "~icons/fluent/settings-20-regular";
import ShieldLock from "~icons/fluent/shield-lock-20-regular";
import Sparkle from "~icons/fluent/sparkle-20-regular";
import StorageIcon from "~icons/fluent/storage-20-regular";
import { modKeyLabel } from "../../app/format";
import type { AccountSummary, AiFeature, AiFeatureStatus, AiStatus, StorageKind, StorageUse, UpdateState } from "../../bridge/types";

export type SectionId = "general" | "accounts" | "notifications" | "privacy" | "storage" | "ai" | "updates" | "shortcuts";

export const SECTIONS: { id: SectionId; label: string; icon: Component }[] = [
  { id: "general", label: "General", icon: SettingsIcon },
  { id: "accounts", label: "Accounts", icon: PersonAccounts },
  { id: "notifications", label: "Notifications", icon: Alert },
  { id: "privacy", label: "Privacy", icon: ShieldLock },
  { id: "storage", label: "Storage", icon: StorageIcon },
  { id: "ai", label: "Local AI", icon: Sparkle },
  { id: "updates", label: "Updates", icon: ArrowSyncCircle },
  { id: "shortcuts", label: "Keyboard shortcuts", icon: Keyboard },
];

export function shortcutList(mod: string = modKeyLabel): { label: string; keys: string }[] {
  return [
    { label: "Commands", keys: `${mod} K` },
    { label: "Check for new mail", keys: `F5 or ${mod} R` },
    { label: "New message", keys: "C" },
    { label: "Search", keys: "/" },
    { label: "Next email", keys: "J" },
    { label: "Previous email", keys: "K" },
    { label: "Reply", keys: "R" },
    { label: "Archive", keys: "E" },
    { label: "Delete", keys: "Del" },
    { label: "Flag", keys: "S" },
    { label: "Mark as unread", keys: "U" },
    { label: "Back and forward", keys: "Alt ← →" },
    { label: "Send, while writing", keys: `${mod} Enter` },
  ];
}

// ---- Storage ----

export interface StorageItem {
  key: "mail" | "search" | "ai" | "pictures" | "senders";
  label: string;
  colour: string;
  clear?: StorageKind;
  bytes: number;
}

const STORAGE_ITEMS: Omit<StorageItem, "bytes">[] = [
  { key: "mail", label: "Mail", colour: "var(--series-1)" },
  { key: "search", label: "Search index", colour: "var(--series-2)" },
  { key: "ai", label: "AI models", colour: "var(--series-3)" },
  { key: "pictures", label: "Previewed attachments", colour: "var(--series-4)", clear: "pictures" },
  { key: "senders", label: "Sender photos and logos", colour: "var(--series-5)", clear: "senders" },
];

/** The items with any bytes, in the table's order. */
export function storageItems(use: StorageUse): StorageItem[] {
  return STORAGE_ITEMS.map((item) => ({ ...item, bytes: use[item.key] })).filter((item) => item.bytes > 0);
}

export const storageTotal = (items: StorageItem[]) => items.reduce((sum, item) => sum + item.bytes, 0);

/** Whole per cent of the total, halves up; 0 of nothing. */
export const share = (bytes: number, total: number) => (total === 0 ? 0 : Math.round((bytes / total) * 100));

export function accountBreakdown(use: StorageUse, accounts: AccountSummary[]) {
  return use.accounts
    .flatMap((entry) => {
      const account = accounts.find((a) => a.id === entry.id);
      return account ? [{ ...entry, label: account.label }] : [];
    })
    .sort((a, b) => b.bytes - a.bytes);
}

export const groupDigits = (n: number) => n.toLocaleString("en-GB");

// ---- Local AI ----

export const AI_FEATURES: { id: AiFeature; label: string; detail: string; note: string }[] = [
  { id: "search", label: "Search by meaning", detail: "Find emails by what they're about.", note: "330 MB" },
  { id: "writing", label: "Summaries and reply drafts", detail: "Summarise long threads and draft replies.", note: "1.1 GB" },
];

export function progressText(id: AiFeature, feature: AiFeatureStatus, status: AiStatus): string {
  if (!feature.on || feature.error) return "";
  if (!feature.ready) {
    const percent = feature.total === 0 ? 0 : Math.floor((feature.downloaded / feature.total) * 100);
    return feature.downloading ? `Downloading, ${percent}%` : "Waiting to download";
  }
  if (id === "search" && status.indexed < status.messages)
    return `Preparing search, ${groupDigits(status.indexed)} of ${groupDigits(status.messages)}`;
  return "";
}

/** The bar's fraction, or null for no bar. */
export function progressFraction(id: AiFeature, feature: AiFeatureStatus, status: AiStatus): number | null {
  if (!feature.on || feature.error) return null;
  if (feature.ready)
    return id === "search" && status.indexed < status.messages ? status.indexed / Math.max(1, status.messages) : null;
  return feature.total === 0 ? 0 : feature.downloaded / feature.total;
}

export const barWidth = (fraction: number) => `${Math.max(2, fraction * 100)}%`;

export function gpuDetail(status: AiStatus | null): string {
  if (status?.gpu && status.gpuFound) return `Using ${status.gpuFound}.`;
  if (status?.gpu && status.gpuFound === null) return "No compatible graphics card, so AI uses your processor.";
  return "Makes AI replies and summaries faster.";
}

export function offersFreeUp(status: AiStatus | null): boolean {
  if (!status) return false;
  return (!status.search.on && status.search.downloaded > 0) || (!status.writing.on && status.writing.downloaded > 0);
}

export const memoryWarning = (status: AiStatus | null) =>
  status && status.memoryGb > 0 && status.memoryGb < 8
    ? `Only ${status.memoryGb.toFixed(1)} GB of memory. AI may slow other apps down.`
    : "";

// ---- Updates ----

const dayMonth = new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short" });

export function whenText(at: number, now: number = Date.now() / 1000): string {
  const minutes = Math.round((now - at) / 60);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes} minute${minutes === 1 ? "" : "s"} ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours} hour${hours === 1 ? "" : "s"} ago`;
  return dayMonth.format(new Date(at * 1000));
}

export function updateText(state: UpdateState, now?: number): string {
  switch (state.state) {
    case "off":
      return "Updates are off in development builds.";
    case "checking":
      return "Checking for updates…";
    case "ready":
      return `Envelark ${state.version} is ready. Restart to start using it.`;
    case "upToDate":
      return `Up to date. Checked ${whenText(state.checkedAt, now)}.`;
    case "failed":
      return state.reason;
    default:
      return "Envelark checks for updates by itself and installs them when you restart.";
  }
}
