// What the composer saves and sends, how it tells a change, and its send-later times.
import { displayName, parseAddressList, parseSenderChoice } from "../../app/format";
import type { SenderChoice } from "../../app/stores/accounts";
import type { Draft, Person, StagedFile } from "../../bridge/types";

export const AUTOSAVE_MS = 800;

export interface Message {
  fromKey: string;
  to: Person[];
  cc: Person[];
  bcc: Person[];
  subject: string;
  html: string;
  text: string;
  attachments: StagedFile[];
  replyTo: number | null;
}

/** What counts as a change: formatting alone leaves the plain text, and so the snapshot, as it was. */
export function snapshot(m: Message): string {
  return JSON.stringify([m.fromKey, m.to, m.cc, m.bcc, m.subject, m.text, m.attachments]);
}

/** What the composer says when there is no account to keep or send its message under. */
export const NO_ACCOUNT_FOR_DRAFT = "There's no account to keep this message under as a draft. Add an account, or discard it.";
export const NO_ACCOUNT_TO_SEND = "Add an account to send this message.";

export function draftOf(m: Message, sendAt: number | null): Draft {
  const { accountId, email } = parseSenderChoice(m.fromKey);
  return {
    accountId,
    from: email || null,
    to: m.to,
    cc: m.cc,
    bcc: m.bcc,
    subject: m.subject,
    text: m.text,
    html: m.html,
    attachments: m.attachments,
    replyTo: m.replyTo,
    sendAt,
  };
}

export function payloadOf(m: Message): string {
  const { sendAt: _, ...saved } = draftOf(m, null);
  return JSON.stringify(saved);
}

export function recipientsText(m: Pick<Message, "to" | "cc" | "bcc">): string {
  return [...m.to, ...m.cc, ...m.bcc].map((p) => p.name ?? p.email).join(", ");
}

export function notAnAddress(piece: string): string {
  return `"${piece}" doesn't look like an email address.`;
}

export interface SendLater {
  label: string;
  at: number;
}

export function sendLaterPresets(now: Date = new Date()): SendLater[] {
  const at = (days: number, hour: number) =>
    Math.floor(new Date(now.getFullYear(), now.getMonth(), now.getDate() + days, hour).getTime() / 1000);
  const day = now.getDay();
  const toMonday = day === 0 ? 1 : day === 1 ? 7 : 8 - day;
  return [
    { label: "Tomorrow morning", at: at(1, 8) },
    { label: "Tomorrow afternoon", at: at(1, 13) },
    { label: "Monday morning", at: at(toMonday, 8) },
  ];
}

// ---- Recipients ----

/** `people` appended to `list`, leaving out any address already there or earlier in the batch. */
export function addPeople(list: Person[], people: Person[]): Person[] {
  const seen = new Set(list.map((p) => p.email.toLowerCase()));
  const out = [...list];
  for (const person of people) {
    const key = person.email.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(person);
  }
  return out;
}

/** The people of a pasted text, or null when it is not a list of addresses to take in at once. */
export function pastedPeople(text: string): Person[] | null {
  if (!/[,;\n]/.test(text)) return null;
  const parsed = parseAddressList(text.replace(/\r?\n/g, ", "));
  return parsed.ok ? parsed.people : null;
}

export { displayName };

// ---- Sender choices ----

export const MAX_SENDER_ROWS = 60;

export function choiceTitle(c: SenderChoice): string {
  return c.maskedFor === null ? c.email : c.maskedFor || "Masked address";
}
export function choiceDetail(c: SenderChoice): string {
  return c.maskedFor === null ? c.name || c.group : c.email;
}

export interface SenderRow {
  choice: SenderChoice;
  header: string | null;
}

export function senderRows(
  choices: SenderChoice[],
  query: string,
  chosen: string,
  suggested: string | undefined,
  allMasked: boolean,
): { rows: SenderRow[]; offerMasked: boolean } {
  const q = query.trim().toLowerCase();
  const kept = (c: SenderChoice) => c.value === chosen || c.value === suggested;
  const masked = (c: SenderChoice) => c.maskedFor !== null;
  const matches = (c: SenderChoice) =>
    [c.email, c.name, c.maskedFor, c.group].some((field) => (field ?? "").toLowerCase().includes(q));
  const shown = q ? choices.filter(matches) : choices.filter((c) => !masked(c) || kept(c) || allMasked);
  const several = new Set(choices.map((c) => c.group)).size > 1;
  const rank = (c: SenderChoice) => (masked(c) ? 2 : kept(c) && !several ? 0 : 1);
  const sorted = shown
    .map((c, i) => ({ c, i }))
    .sort((a, b) => rank(a.c) - rank(b.c) || a.i - b.i)
    .map(({ c }) => c)
    .slice(0, MAX_SENDER_ROWS);
  const rows = sorted.map((choice, i) => {
    const before = sorted[i - 1];
    let header: string | null = null;
    if (masked(choice)) header = !before || !masked(before) ? "Masked addresses" : null;
    else if (several && (!before || before.group !== choice.group)) header = choice.group;
    return { choice, header };
  });
  const offerMasked = !q && !allMasked && choices.some((c) => masked(c) && !kept(c));
  return { rows, offerMasked };
}
