// Which messages of a thread are drawn, and what the reader derives from them.
import { displayName, findInlinePart, isImageAttachment, messageTime, replyHtml } from "../../app/format";
import { splitQuote, splitSignature } from "../../app/quote";
import type { ComposeRequest } from "../../app/stores/compose";
import type { Attachment, AccountSummary, ConversationRow, MessageDetail, Person } from "../../bridge/types";

export interface OpenState {
  opened: ReadonlySet<number>;
  closed: ReadonlySet<number>;
}

export function isOpen(message: MessageDetail, newest: boolean, state: OpenState): boolean {
  if (newest) return true;
  if (state.closed.has(message.id)) return false;
  return state.opened.has(message.id) || message.unread;
}

export type ThreadItem =
  | { kind: "message"; key: string; message: MessageDetail; newest: boolean; open: boolean }
  | { kind: "more"; key: string; count: number; senders: Person[] };

/** Long threads show the first message, the last three and the open ones; the rest fold into "more" runs. */
export function threadItems(messages: MessageDetail[], state: OpenState, whole: boolean): ThreadItem[] {
  const last = messages.length - 1;
  const item = (message: MessageDetail, at: number): ThreadItem => ({
    kind: "message",
    key: at === last ? "newest" : `m${message.id}`,
    message,
    newest: at === last,
    open: isOpen(message, at === last, state),
  });
  if (whole || messages.length <= 5) return messages.map(item);

  const items: ThreadItem[] = [];
  let run: MessageDetail[] = [];
  const flush = () => {
    if (run.length === 1) items.push(item(run[0], messages.indexOf(run[0])));
    else if (run.length > 1) {
      const senders: Person[] = [];
      for (const m of run)
        if (!senders.some((p) => p.email.toLowerCase() === m.from.email.toLowerCase())) senders.push(m.from);
      items.push({ kind: "more", key: `more${run[0].id}`, count: run.length, senders });
    }
    run = [];
  };
  messages.forEach((message, at) => {
    const kept = at === 0 || at >= messages.length - 3 || isOpen(message, at === last, state);
    if (!kept) return void run.push(message);
    flush();
    items.push(item(message, at));
  });
  flush();
  return items;
}

export const SUMMARY_MIN_MESSAGES = 3;
export const SUMMARY_MIN_CHARS = 1500;

export function summaryOffered(messages: MessageDetail[], writingReady: boolean): boolean {
  if (!writingReady) return false;
  if (messages.length >= SUMMARY_MIN_MESSAGES) return true;
  return messages.reduce((sum, m) => sum + (m.bodyText ?? m.snippet).length, 0) > SUMMARY_MIN_CHARS;
}

export function attribution(message: MessageDetail): string {
  return `On ${messageTime(message.sentAt)}, ${displayName(message.from)} wrote:`;
}

export function forwardRequest(
  accountId: number | undefined,
  conversation: Pick<ConversationRow, "subject"> | null,
  message: MessageDetail | null,
): ComposeRequest {
  return {
    accountId,
    subject: "Fwd: " + (conversation?.subject ?? ""),
    html: message ? replyHtml(attribution(message), message.bodyText ?? message.snippet) : "",
  };
}

// ---- One message's derived text ----

export interface TextParts {
  main: string;
  signature: string;
  quoted: string;
}

export function textParts(message: Pick<MessageDetail, "bodyText" | "snippet">): TextParts {
  const split = splitQuote(message.bodyText ?? message.snippet);
  const signed = splitSignature(split.fresh);
  return { main: signed.main, signature: signed.signature, quoted: split.quoted };
}

export function recipientsLine(message: Pick<MessageDetail, "to" | "cc">): string {
  const names = [...message.to, ...message.cc].map(displayName);
  if (names.length > 2) return `${names.slice(0, 2).join(", ")} and ${names.length - 2} more`;
  return names.join(" and ");
}

export function senderLabel(own: boolean, other: AccountSummary | undefined, from: Person): string {
  if (own) return "You";
  if (other) return `You (${other.label})`;
  return displayName(from);
}

export const TILE_MAX_BYTES = 15_728_640;

/** Attachments not drawn inside the HTML body, split into picture tiles and file rows. */
export function listedAttachments(message: Pick<MessageDetail, "attachments" | "bodyHtml" | "safety">): {
  tiles: Attachment[];
  files: Attachment[];
} {
  const inline = new Set<Attachment>();
  for (const src of (message.bodyHtml ?? "").matchAll(/src="(cid:[^"]*)"/gi)) {
    const part = findInlinePart(src[1], message.attachments);
    if (part) inline.add(part);
  }
  const listed = message.attachments.filter((a) => !inline.has(a));
  const danger = message.safety?.tier === "danger";
  const tile = (a: Attachment) => !danger && isImageAttachment(a) && a.size <= TILE_MAX_BYTES;
  return { tiles: listed.filter(tile), files: listed.filter((a) => !tile(a)) };
}
