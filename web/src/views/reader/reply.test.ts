// Who a reply goes to, its subject and summary line, and how a sign-in code is grouped.
import { describe, expect, it } from "vitest";
import type { MessageDetail, Person } from "../../bridge/types";
import { codeGroups } from "./cards";
import { allNoReply, defaultCc, defaultTo, recipientSummary, replySubject, suggestedFrom } from "./reply";

const p = (email: string, name: string | null = null): Person => ({ name, email });
const me = (address: string) => address.toLowerCase() === "me@x.test";
function message(extra: Partial<MessageDetail>): MessageDetail {
  return {
    id: 1, from: p("ann@x.test", "Ann"), to: [p("me@x.test")], cc: [], subject: "S", snippet: "", sentAt: 0, unread: false,
    flagged: false, hasAttachments: false, bodyText: null, bodyHtml: null, attachments: [], maskedFor: null, safety: null,
    replyTo: [], unsubscribe: null, ...extra,
  };
}

describe("reply", () => {
  it.each([
    ["RE: plans", "RE: plans"],
    ["Fwd: plans", "Re: Fwd: plans"],
    ["", "Re: "],
  ])("to %j is called %j", (subject, reply) => expect(replySubject(subject)).toBe(reply));

  it("to one's own message goes to its To without oneself, and reply all adds its Cc", () => {
    const sent = message({ from: p("me@x.test"), to: [p("bo@x.test"), p("ME@x.test")], cc: [p("cy@x.test")] });
    const to = defaultTo(sent, me);
    expect(to.map((x) => x.email)).toEqual(["bo@x.test"]);
    expect(defaultCc(sent, me, true, to).map((x) => x.email)).toEqual(["cy@x.test"]);
  });

  it("goes to the Reply-To address, and reply all leaves out oneself and the To", () => {
    const m = message({ replyTo: ["list@x.test"], to: [p("me@x.test"), p("list@x.test"), p("dee@x.test")] });
    const to = defaultTo(m, me);
    expect(to).toEqual([p("list@x.test")]);
    expect(defaultCc(m, me, true, to).map((x) => x.email)).toEqual(["dee@x.test"]);
    expect(defaultCc(m, me, false, to)).toEqual([]);
  });

  it.each([
    [["A"], "A"],
    [["A", "B", "C"], "A, B and C"],
    [["A", "B", "C", "D"], "A, B and 2 others"],
  ])("summary of %j", (names, text) => {
    expect(recipientSummary(names.map((n) => p(`${n}@x.test`, n)))).toBe(text);
  });

  it("marks a list of only no-reply addresses", () => {
    expect(allNoReply([p("noreply@shop.test")])).toBe(true);
    expect(allNoReply([p("noreply@shop.test"), p("ann@x.test")])).toBe(false);
    expect(allNoReply([])).toBe(false);
  });

  it("comes from the address a catch-all covers", () => {
    const account = { id: 3, address: "me@x.test" } as Parameters<typeof suggestedFrom>[0];
    const m = message({ to: [p("shop@mine.test")] });
    expect(suggestedFrom(account, [{ email: "*@mine.test", name: null }], m)).toBe("3|shop@mine.test");
    expect(suggestedFrom(account, [], m)).toBe("3|me@x.test");
  });
});

describe("sign-in code", () => {
  it.each([
    ["123 456", ["123", "456"]],
    ["AB-CD-EF", ["AB", "CD", "EF"]],
    ["12345678", ["1234", "5678"]],
    ["12345", ["12345"]],
  ])("%j reads as %j", (shown, groups) => expect(codeGroups(shown)).toEqual(groups));
});
