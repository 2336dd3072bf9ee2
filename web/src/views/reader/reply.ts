// Who a reply goes to, what it is called, and what it quotes.
import { displayName, isNoReplyAddress, matchesSendingAddress, senderChoiceValue } from "../../app/format";
import { attribution } from "./thread";
import type { AccountSummary, MessageDetail, Person, SendingAddress } from "../../bridge/types";

export type IsOwn = (address: string) => boolean;

export function replySubject(subject: string): string {
  return /^re:/i.test(subject) ? subject : "Re: " + subject;
}

export function defaultTo(target: MessageDetail, own: IsOwn): Person[] {
  if (own(target.from.email)) return target.to.filter((p) => !own(p.email));
  if (target.replyTo.length > 0) return target.replyTo.map((email) => ({ name: null, email }));
  return [target.from];
}

export function defaultCc(target: MessageDetail, own: IsOwn, all: boolean, to: Person[]): Person[] {
  if (!all) return [];
  const taken = new Set(to.map((p) => p.email.toLowerCase()));
  const pool = own(target.from.email) ? target.cc : [...target.to, ...target.cc];
  return pool.filter((p) => !own(p.email) && !taken.has(p.email.toLowerCase()));
}

export function recipientSummary(people: Person[]): string {
  const names = people.map(displayName);
  if (names.length <= 1) return names.join("");
  if (names.length <= 3) return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
  return `${names.slice(0, 2).join(", ")} and ${names.length - 2} others`;
}

export function allNoReply(people: Person[]): boolean {
  return people.length > 0 && people.every((p) => isNoReplyAddress(p.email));
}

export function quotation(target: MessageDetail): string {
  const lines = (target.bodyText ?? target.snippet).split("\n").map((line) => "> " + line);
  return attribution(target) + "\n" + lines.join("\n");
}

/** The From key a reply suggests: the first of the message's addressees that the account sends as. */
export function suggestedFrom(
  account: AccountSummary | null,
  addresses: SendingAddress[],
  target: MessageDetail | null,
): string {
  if (!account) return "";
  const found = [...(target?.to ?? []), ...(target?.cc ?? [])].find((p) => matchesSendingAddress(addresses, p.email));
  return senderChoiceValue(account.id, found?.email ?? account.address);
}
