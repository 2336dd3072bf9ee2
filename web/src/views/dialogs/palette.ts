// The command palette's list: what can be done or gone to, and how typed words pick from it.
import type { Component } from "vue";
import ArchiveIcon from "~icons/fluent/archive-20-regular";
import Reply from "~icons/fluent/arrow-reply-20-regular";
import Delete from "~icons/fluent/delete-20-regular";
import Edit from "~icons/fluent/edit-20-regular";
import Flag from "~icons/fluent/flag-20-regular";
import Folder from "~icons/fluent/folder-20-regular";
import MailAdd from "~icons/fluent/mail-add-20-regular";
import MailUnread from "~icons/fluent/mail-unread-20-regular";
import Search from "~icons/fluent/search-20-regular";
import SettingsIcon from "~icons/fluent/settings-20-regular";
import ShieldPerson from "~icons/fluent/shield-person-20-regular";
import type { AccountSummary, ConversationRow, FolderRow, Id, View } from "../../bridge/types";

export interface PaletteEntry {
  id: string;
  label: string;
  detail?: string;
  icon: Component;
  shortcut?: string;
  run: () => unknown;
}

/** What the entries act on. */
export interface PaletteTargets {
  startCompose(): unknown;
  reply(): unknown;
  archive(): unknown;
  trash(): unknown;
  toggleFlag(): unknown;
  markUnread(): unknown;
  open(view: View, label: string): unknown;
  showMasked(account: AccountSummary): unknown;
  addAccount(): unknown;
  openSettings(): unknown;
  search(query: string): unknown;
}

export const MAX_MATCHES = 8;

// Views kind first, as the store compares them by their JSON text.
const GO_TO: { id: string; label: string; icon: Component; view: View }[] = [
  { id: "all", label: "All inboxes", icon: Folder, view: { kind: "role", role: "inbox" } },
  { id: "flagged", label: "Flagged", icon: Flag, view: { kind: "flagged" } },
  { id: "drafts", label: "Drafts", icon: Folder, view: { kind: "role", role: "drafts" } },
  { id: "sent", label: "Sent", icon: Folder, view: { kind: "role", role: "sent" } },
  { id: "archived", label: "Archive", icon: Folder, view: { kind: "role", role: "archive" } },
];

export function paletteEntries(
  shown: ConversationRow | null,
  accounts: AccountSummary[],
  folders: Record<Id, FolderRow[]>,
  act: PaletteTargets,
): PaletteEntry[] {
  const entries: PaletteEntry[] = [
    { id: "compose", label: "New message", icon: Edit, shortcut: "C", run: () => act.startCompose() },
  ];
  if (shown) {
    const detail = shown.subject;
    entries.push(
      { id: "reply", label: "Reply", detail, icon: Reply, shortcut: "R", run: () => act.reply() },
      { id: "archive", label: "Archive", detail, icon: ArchiveIcon, shortcut: "E", run: () => act.archive() },
      { id: "delete", label: "Delete", detail, icon: Delete, shortcut: "Del", run: () => act.trash() },
      {
        id: "flag",
        label: shown.flagged ? "Remove flag" : "Flag",
        detail,
        icon: Flag,
        shortcut: "S",
        run: () => act.toggleFlag(),
      },
      { id: "unread", label: "Mark as unread", detail, icon: MailUnread, shortcut: "U", run: () => act.markUnread() },
    );
  }
  for (const go of GO_TO)
    entries.push({ id: go.id, label: go.label, detail: "Go to", icon: go.icon, run: () => act.open(go.view, go.label) });
  for (const account of accounts) {
    for (const folder of folders[account.id] ?? [])
      entries.push({
        id: `folder-${folder.id}`,
        label: folder.name,
        detail: account.label,
        icon: Folder,
        run: () => act.open({ kind: "folder", id: folder.id }, folder.name),
      });
    if (account.service === "fastmail")
      entries.push({
        id: `masked-${account.id}`,
        label: "Masked email",
        detail: account.label,
        icon: ShieldPerson,
        run: () => act.showMasked(account),
      });
  }
  entries.push(
    { id: "add", label: "Add an account", icon: MailAdd, run: () => act.addAccount() },
    { id: "settings", label: "Settings", icon: SettingsIcon, run: () => act.openSettings() },
  );
  return entries;
}

/** The first matches in list order, then the search row when something is typed. */
export function paletteResults(entries: PaletteEntry[], query: string, act: Pick<PaletteTargets, "search">): PaletteEntry[] {
  const trimmed = query.trim();
  const words = trimmed.toLowerCase().split(/\s+/).filter(Boolean);
  const matches = entries
    .filter((e) => {
      const text = `${e.label} ${e.detail ?? ""}`.toLowerCase();
      return words.every((w) => text.includes(w));
    })
    .slice(0, MAX_MATCHES);
  if (trimmed === "") return matches;
  return [...matches, { id: "search", label: `Search mail for "${trimmed}"`, icon: Search, run: () => act.search(trimmed) }];
}

/** The highlighted row after an arrow key, wrapping at both ends. */
export const stepHighlight = (at: number, step: 1 | -1, rows: number) => (rows > 0 ? (at + step + rows) % rows : 0);
