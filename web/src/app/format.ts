// Small pure helpers the whole page shares: platform, scheme addresses, times, people, text and sizes.
import type { Person, SendingAddress } from "../bridge/types";

// ---- Platform and keys ----

export interface Platform {
  isMac: boolean;
  isLinux: boolean;
  /** The schemes are reached as plain-HTTP hosts under ".localhost" (the Windows web view's form). */
  hostSchemes: boolean;
}

export function platformOf(agent: string): Platform {
  const isMac = agent.includes("Mac");
  const linuxLike = agent.includes("Linux") || agent.includes("X11");
  const isLinux = !isMac && linuxLike;
  return { isMac, isLinux, hostSchemes: agent.includes("Windows") || (!isMac && !linuxLike) };
}

const platform = platformOf(typeof navigator === "undefined" ? "" : navigator.userAgent);

export const isMac = platform.isMac;
export const isLinux = platform.isLinux;
export const modKeyLabel = isMac ? "⌘" : "Ctrl";
export const canPreviewPdf = !isLinux;

export function hasModKey(event: Pick<KeyboardEvent, "metaKey" | "ctrlKey">): boolean {
  return isMac ? event.metaKey : event.ctrlKey;
}

// ---- Scheme addresses ----

export function schemeBaseFor(p: Platform, scheme: string): string {
  return p.hostSchemes ? `http://${scheme}.localhost` : `${scheme}://localhost`;
}

export function schemeBase(scheme: string): string {
  return schemeBaseFor(platform, scheme);
}

export function base64Url(text: string): string {
  let binary = "";
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function senderPhotoUrl(email: string): string {
  return `${schemeBase("senderphoto")}/${base64Url(email)}`;
}

export function mailPartUrl(id: number): string {
  return `${schemeBase("mailpart")}/${id}`;
}

export function senderLogoUrl(domain: string): string {
  return `${schemeBase("senderlogo")}/${encodeURIComponent(domain)}`;
}

// ---- Times (Unix seconds, local zone) ----

const timeFormat = new Intl.DateTimeFormat("en-GB", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
const weekdayFormat = new Intl.DateTimeFormat("en-GB", { weekday: "short" });
const dayMonthFormat = new Intl.DateTimeFormat("en-GB", { day: "numeric", month: "short" });
const dayMonthYearFormat = new Intl.DateTimeFormat("en-GB", { day: "numeric", month: "short", year: "numeric" });
const longDateFormat = new Intl.DateTimeFormat("en-GB", {
  weekday: "long",
  day: "numeric",
  month: "long",
  year: "numeric",
});
const shortDateTimeFormat = new Intl.DateTimeFormat("en-GB", {
  weekday: "short",
  day: "numeric",
  month: "short",
  hour: "2-digit",
  minute: "2-digit",
  hourCycle: "h23",
});

const dateOf = (t: number) => new Date(t * 1000);

function startOfDay(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** Whole local calendar days from the day of `t` to today; rounding absorbs 23- and 25-hour days. */
export function daysAgo(t: number, now: Date = new Date()): number {
  return Math.round((startOfDay(now) - startOfDay(dateOf(t))) / 86_400_000);
}

const sameYear = (t: number, now: Date) => dateOf(t).getFullYear() === now.getFullYear();

export function listTime(t: number, now: Date = new Date()): string {
  const days = daysAgo(t, now);
  const d = dateOf(t);
  if (days <= 0) return timeFormat.format(d);
  if (days === 1) return "Yesterday";
  if (days <= 6) return weekdayFormat.format(d);
  return (sameYear(t, now) ? dayMonthFormat : dayMonthYearFormat).format(d);
}

export function messageTime(t: number, now: Date = new Date()): string {
  const d = dateOf(t);
  const date = (sameYear(t, now) ? dayMonthFormat : dayMonthYearFormat).format(d);
  return `${weekdayFormat.format(d)} ${date}, ${timeFormat.format(d)}`;
}

export function fullTime(t: number): string {
  const d = dateOf(t);
  return `${longDateFormat.format(d)}, ${timeFormat.format(d)}`;
}

export function shortDateTime(t: number): string {
  return shortDateTimeFormat.format(dateOf(t));
}

export type DayGroup = "Today" | "Yesterday" | "This week" | "This month" | "Earlier";

export function dayGroup(t: number, now: Date = new Date()): DayGroup {
  const days = daysAgo(t, now);
  if (days <= 0) return "Today";
  if (days === 1) return "Yesterday";
  if (days <= 6) return "This week";
  if (days <= 30) return "This month";
  return "Earlier";
}

// ---- People and addresses ----

export function displayName(person: Person): string {
  return person.name?.trim() || person.email;
}

export function formatAddress(person: Person): string {
  const name = person.name?.trim();
  return name ? `${name} <${person.email}>` : person.email;
}

export function initials(person: Person): string {
  return displayName(person)
    .split(/[\s@.]+/)
    .filter((piece) => piece !== "")
    .slice(0, 2)
    .map((piece) => [...piece][0].toUpperCase())
    .join("");
}

export type AddressParse = { ok: true; people: Person[] } | { ok: false; piece: string };

const ADDRESS_PIECE = /^(?:"?([^"<]*?)"?\s*<)?([^\s<>@]+@[^\s<>@]+\.[^\s<>@]+)>?$/;

export function parseAddressList(text: string): AddressParse {
  const people: Person[] = [];
  for (const raw of text.split(/[,;]/)) {
    const piece = raw.trim();
    if (!piece) continue;
    const match = ADDRESS_PIECE.exec(piece);
    if (!match) return { ok: false, piece };
    people.push({ name: match[1]?.trim() || null, email: match[2] });
  }
  return { ok: true, people };
}

const NO_REPLY = /^(?:no[-_.]?reply|do[-_.]?not[-_.]?reply|mailer-daemon)[-_.+@]/i;

export function isNoReplyAddress(address: string): boolean {
  return NO_REPLY.test(address.trim());
}

export function matchesSendingAddress(addresses: Pick<SendingAddress, "email">[], address: string): boolean {
  const wanted = address.trim().toLowerCase();
  const catchAll = "*@" + wanted.slice(wanted.lastIndexOf("@") + 1);
  return addresses.some((a) => {
    const email = a.email.trim().toLowerCase();
    return email === wanted || email === catchAll;
  });
}

export function senderChoiceValue(accountId: number, email: string): string {
  return `${accountId}|${email}`;
}

export function parseSenderChoice(value: string): { accountId: number; email: string } {
  const bar = value.indexOf("|");
  return { accountId: Number(value.slice(0, bar)), email: value.slice(bar + 1) };
}

// ---- Text and HTML ----

export function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

export function textToHtml(text: string): string {
  if (text === "") return "";
  return text
    .split(/\n{2,}/)
    .map((piece) => `<p>${escapeHtml(piece).replace(/\n/g, "<br>")}</p>`)
    .join("");
}

export function replyHtml(heading: string, quoted: string): string {
  return `<p></p><p>${escapeHtml(heading)}</p><blockquote>${textToHtml(quoted)}</blockquote>`;
}

// ---- Attachments and sizes ----

export type AttachmentKind = "image" | "audio" | "video" | "pdf" | "text";

interface NamedPart {
  name: string;
  mimeType: string;
}

export function attachmentKindFor(part: NamedPart, pdfPreview: boolean): AttachmentKind | null {
  const type = part.mimeType.toLowerCase().split(";")[0].trim();
  const name = part.name.toLowerCase();
  const extension = name.slice(name.lastIndexOf(".") + 1);
  if (type.includes("svg") || extension === "svg") return null;
  if (type.startsWith("image/")) return "image";
  if (type.startsWith("audio/")) return "audio";
  if (type.startsWith("video/")) return "video";
  if (type === "application/pdf" || extension === "pdf") return pdfPreview ? "pdf" : null;
  if (["text/plain", "text/csv", "text/tab-separated-values"].includes(type)) return "text";
  if (["txt", "csv", "tsv", "log", "md"].includes(extension)) return "text";
  return null;
}

export function attachmentKind(part: NamedPart): AttachmentKind | null {
  return attachmentKindFor(part, canPreviewPdf);
}

export function isImageAttachment(part: NamedPart): boolean {
  return attachmentKind(part) === "image";
}

export function findInlinePart<A extends { contentId?: string | null }>(reference: string, parts: A[]): A | undefined {
  let id = reference.replace(/^cid:/i, "");
  try {
    id = decodeURIComponent(id);
  } catch {
    // A reference with broken escapes is compared as written.
  }
  id = id.trim().replace(/^</, "").replace(/>$/, "").toLowerCase();
  return parts.find((part) => part.contentId != null && part.contentId.toLowerCase() === id);
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${Math.round(bytes / 1024)} KB`;
  if (bytes < 1_073_741_824) return `${(bytes / 1_048_576).toFixed(1)} MB`;
  return `${(bytes / 1_073_741_824).toFixed(1)} GB`;
}

// ---- Snooze ----

export interface SnoozePreset {
  label: string;
  at: number;
}

export function snoozePresets(now: Date = new Date()): SnoozePreset[] {
  const ahead = (days: number, hour: number) =>
    Math.floor(new Date(now.getFullYear(), now.getMonth(), now.getDate() + days, hour).getTime() / 1000);
  const weekday = now.getDay();
  const toSaturday = (6 - weekday + 7) % 7 || 7;
  const toMonday = (8 - weekday) % 7 || 7;
  const presets: SnoozePreset[] = [
    { label: "Tomorrow morning", at: ahead(1, 8) },
    { label: "This weekend", at: ahead(toSaturday, 9) },
    { label: "Next week", at: ahead(toMonday, 8) },
  ];
  const later = Math.floor(now.getTime() / 1000) + 10_800;
  if (dateOf(later).getDate() === now.getDate()) presets.unshift({ label: "Later today", at: later });
  return presets;
}
