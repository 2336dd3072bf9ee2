// Which messages the reader draws, when it offers a summary, and what it forwards.
import { describe, expect, it } from "vitest";
import type { MessageDetail, Person } from "../../bridge/types";
import { forwardRequest, listedAttachments, recipientsLine, summaryOffered, textParts, threadItems } from "./thread";

const person = (n: number): Person => ({ name: `P${n}`, email: `p${n}@x.test` });
function message(id: number, extra: Partial<MessageDetail> = {}): MessageDetail {
  return {
    id, from: person(id % 3), to: [], cc: [], subject: "S", snippet: "snip", sentAt: 1_700_000_000 + id, unread: false,
    flagged: false, hasAttachments: false, bodyText: "body", bodyHtml: null, attachments: [], maskedFor: null, safety: null,
    replyTo: [], unsubscribe: null, ...extra,
  };
}
const thread = (n: number, extra: (i: number) => Partial<MessageDetail> = () => ({})) =>
  Array.from({ length: n }, (_, i) => message(i + 1, extra(i + 1)));
const none = { opened: new Set<number>(), closed: new Set<number>() };
const keys = (messages: MessageDetail[], state = none, whole = false) => threadItems(messages, state, whole).map((i) => i.key);

describe("thread items", () => {
  it("keep five read messages whole and fold the middle of six", () => {
    expect(keys(thread(5))).toEqual(["m1", "m2", "m3", "m4", "newest"]);
    const six = threadItems(thread(6), none, false);
    expect(six.map((i) => i.key)).toEqual(["m1", "more2", "m4", "m5", "newest"]);
    expect(six[1]).toMatchObject({ kind: "more", count: 2, senders: [person(2), person(0)] });
  });

  it("draw runs of one around an unread message as collapsed messages", () => {
    const items = threadItems(thread(7, (i) => ({ unread: i === 3 })), none, false);
    expect(items.map((i) => i.key)).toEqual(["m1", "m2", "m3", "m4", "m5", "m6", "newest"]);
    expect(items.map((i) => i.kind === "message" && i.open)).toEqual([false, false, true, false, false, false, true]);
  });

  it("show every message once the whole thread is asked for", () => {
    expect(keys(thread(9), none, true)).toHaveLength(9);
  });

  it("keep the newest open and a collapsed unread message collapsed", () => {
    const state = { opened: new Set<number>(), closed: new Set([2, 3]) };
    const items = threadItems(thread(3, (i) => ({ unread: i === 2 })), state, false);
    expect(items.map((i) => i.kind === "message" && i.open)).toEqual([false, false, true]);
  });
});

describe("summary offer", () => {
  it.each([
    [[1501, 0], true],
    [[1500, 0], false],
    [[1, 1, 1], true],
  ])("messages of %j characters offer it: %s", (lengths, offered) => {
    const messages = lengths.map((n, i) => message(i, { bodyText: "x".repeat(n) }));
    expect(summaryOffered(messages, true)).toBe(offered);
    expect(summaryOffered(messages, false)).toBe(false);
  });

  it("counts the snippet of a message without text", () => {
    expect(summaryOffered([message(1, { bodyText: null, snippet: "x".repeat(1501) })], true)).toBe(true);
  });
});

describe("one message", () => {
  it("forwards with a second Fwd: and the quoted text", () => {
    const request = forwardRequest(4, { subject: "Fwd: Plans" }, message(1, { bodyText: "a < b" }));
    expect(request.subject).toBe("Fwd: Fwd: Plans");
    expect(request.html).toContain("a &lt; b</p></blockquote>");
    expect(forwardRequest(4, { subject: "x" }, null).html).toBe("");
  });

  it("names two recipients and counts the rest", () => {
    expect(recipientsLine({ to: [1, 2, 3].map(person), cc: [4, 5].map(person) })).toBe("P1, P2 and 3 more");
    expect(recipientsLine({ to: [person(1)], cc: [person(2)] })).toBe("P1 and P2");
  });

  it("keeps quoted plain text apart from the fresh text", () => {
    const parts = textParts({ bodyText: "Sure.\n\nOn Mon, Ann wrote:\n> hi\n> there", snippet: "" });
    expect(parts.main).toBe("Sure.");
    expect(parts.quoted).toBe("On Mon, Ann wrote:\n> hi\n> there");
  });

  it("leaves embedded images out and lists large or dangerous images as files", () => {
    const png = (id: number, size = 10, contentId: string | null = null) => ({ id, name: `${id}.png`, mimeType: "image/png", size, contentId });
    const attachments = [png(1, 10, "a@x"), png(2), png(3, 16 * 1_048_576)];
    const listed = listedAttachments({ attachments, bodyHtml: '<img src="cid:a@x">', safety: null });
    expect([listed.tiles.map((a) => a.id), listed.files.map((a) => a.id)]).toEqual([[2], [3]]);
    const danger = listedAttachments({ attachments, bodyHtml: null, safety: { tier: "danger", score: 1, reasons: [], linkChecks: [] } });
    expect(danger.tiles).toEqual([]);
  });
});
