// Display helpers, checked in the zone the test run pins (Europe/London, with summer time).
import { describe, expect, it } from "vitest";
import {
  attachmentKindFor,
  base64Url,
  dayGroup,
  daysAgo,
  displayName,
  findInlinePart,
  formatAddress,
  formatSize,
  fullTime,
  initials,
  isNoReplyAddress,
  listTime,
  matchesSendingAddress,
  messageTime,
  parseAddressList,
  parseSenderChoice,
  platformOf,
  replyHtml,
  schemeBaseFor,
  senderChoiceValue,
  shortDateTime,
  snoozePresets,
  textToHtml,
} from "./format";

const at = (y: number, m: number, d: number, h = 12, min = 0) => Math.floor(new Date(y, m - 1, d, h, min).getTime() / 1000);
// Wednesday 12 March 2025, 10:00 local.
const NOW = new Date(2025, 2, 12, 10, 0);

describe("time texts", () => {
  it.each([
    ["later today", at(2025, 3, 12, 23, 59), "23:59", "Today"],
    ["earlier today", at(2025, 3, 12, 9, 5), "09:05", "Today"],
    ["a later day", at(2025, 3, 14, 8, 0), "08:00", "Today"],
    ["yesterday", at(2025, 3, 11, 23, 0), "Yesterday", "Yesterday"],
    ["two days back", at(2025, 3, 10), "Mon", "This week"],
    ["six days back", at(2025, 3, 6), "Thu", "This week"],
    ["seven days back", at(2025, 3, 5), "5 Mar", "This month"],
    ["thirty days back", at(2025, 2, 10), "10 Feb", "This month"],
    ["thirty-one days back", at(2025, 2, 9), "9 Feb", "Earlier"],
    ["last year", at(2024, 12, 6, 17, 40), "6 Dec 2024", "Earlier"],
  ])("%s", (_, t, list, group) => {
    expect(listTime(t, NOW)).toBe(list);
    expect(dayGroup(t, NOW)).toBe(group);
  });

  it("counts calendar days across the change to summer time", () => {
    // 30 March 2025 has 23 hours in London.
    expect(new Date(2025, 2, 30, 12).getTimezoneOffset()).toBe(-60);
    const monday = new Date(2025, 2, 31, 0, 30);
    expect(daysAgo(at(2025, 3, 29, 23, 30), monday)).toBe(2);
    expect(daysAgo(at(2025, 3, 30, 0, 10), monday)).toBe(1);
  });

  it("writes message, full and short times", () => {
    expect(messageTime(at(2025, 3, 3, 9, 5), NOW)).toBe("Mon 3 Mar, 09:05");
    expect(messageTime(at(2024, 12, 6, 17, 40), NOW)).toBe("Fri 6 Dec 2024, 17:40");
    expect(fullTime(at(2025, 3, 3, 9, 5))).toBe("Monday, 3 March 2025, 09:05");
    expect(shortDateTime(at(2025, 3, 3, 0, 5))).toMatch(/^Mon,? 3 Mar,? 00:05$/);
  });

  it("shows a December time in January with its year", () => {
    const january = new Date(2026, 0, 2, 9, 0);
    expect(listTime(at(2025, 12, 20), january)).toBe("20 Dec 2025");
    expect(messageTime(at(2025, 12, 20, 8, 0), january)).toBe("Sat 20 Dec 2025, 08:00");
  });
});

describe("snooze presets", () => {
  const presets = (now: Date) => snoozePresets(now).map((p) => [p.label, new Date(p.at * 1000).toString().slice(0, 21)]);
  it.each([
    [
      "a Wednesday morning",
      new Date(2025, 2, 12, 10, 15, 30),
      [
        ["Later today", "Wed Mar 12 2025 13:15"],
        ["Tomorrow morning", "Thu Mar 13 2025 08:00"],
        ["This weekend", "Sat Mar 15 2025 09:00"],
        ["Next week", "Mon Mar 17 2025 08:00"],
      ],
    ],
    [
      "a Saturday evening",
      new Date(2025, 2, 15, 22, 0),
      [
        ["Tomorrow morning", "Sun Mar 16 2025 08:00"],
        ["This weekend", "Sat Mar 22 2025 09:00"],
        ["Next week", "Mon Mar 17 2025 08:00"],
      ],
    ],
    [
      "a Sunday",
      new Date(2025, 2, 16, 9, 0),
      [
        ["Later today", "Sun Mar 16 2025 12:00"],
        ["Tomorrow morning", "Mon Mar 17 2025 08:00"],
        ["This weekend", "Sat Mar 22 2025 09:00"],
        ["Next week", "Mon Mar 17 2025 08:00"],
      ],
    ],
    [
      "a Monday",
      new Date(2025, 2, 17, 9, 0),
      [
        ["Later today", "Mon Mar 17 2025 12:00"],
        ["Tomorrow morning", "Tue Mar 18 2025 08:00"],
        ["This weekend", "Sat Mar 22 2025 09:00"],
        ["Next week", "Mon Mar 24 2025 08:00"],
      ],
    ],
  ])("on %s", (_, now, expected) => {
    expect(presets(now)).toEqual(expected);
  });

  it("keeps later today three hours on, not rounded", () => {
    const now = new Date(2025, 2, 12, 10, 15, 30, 700);
    expect(snoozePresets(now)[0].at).toBe(Math.floor(now.getTime() / 1000) + 10_800);
  });
});

describe("people and addresses", () => {
  it.each([
    [{ name: "  Ada Lovelace ", email: "ada@example.org" }, "Ada Lovelace", "Ada Lovelace <ada@example.org>", "AL"],
    [{ name: "   ", email: "ada.lovelace@example.org" }, "ada.lovelace@example.org", "ada.lovelace@example.org", "AL"],
    [{ name: null, email: "ada@example.org" }, "ada@example.org", "ada@example.org", "AE"],
    [{ name: "prince", email: "p@example.org" }, "prince", "prince <p@example.org>", "P"],
    [{ name: "émile zola", email: "e@example.org" }, "émile zola", "émile zola <e@example.org>", "ÉZ"],
  ])("%j", (person, name, address, letters) => {
    expect(displayName(person)).toBe(name);
    expect(formatAddress(person)).toBe(address);
    expect(initials(person)).toBe(letters);
  });

  it("parses typed recipients", () => {
    expect(parseAddressList('"Ada Lovelace" <ada@example.org>; bob@example.com')).toEqual({
      ok: true,
      people: [
        { name: "Ada Lovelace", email: "ada@example.org" },
        { name: null, email: "bob@example.com" },
      ],
    });
    expect(parseAddressList("Ada <ada@example.org>, <c@d.e>")).toEqual({
      ok: true,
      people: [
        { name: "Ada", email: "ada@example.org" },
        { name: null, email: "c@d.e" },
      ],
    });
    expect(parseAddressList(" ,; ,  ")).toEqual({ ok: true, people: [] });
    expect(parseAddressList("ok@example.org, Bob <bob@localhost>, x@y.z")).toEqual({ ok: false, piece: "Bob <bob@localhost>" });
    expect(parseAddressList("two words@example.org")).toEqual({ ok: false, piece: "two words@example.org" });
  });

  it.each([
    ["noreply@example.org", true],
    ["No-Reply@example.org", true],
    ["no_reply+x@example.org", true],
    ["do.not.reply@example.org", true],
    ["donot-reply.news@example.org", true],
    [" MAILER-DAEMON@example.org ", true],
    ["noreplyz@example.org", false],
    ["no--reply@example.org", false],
    ["reply@example.org", false],
    ["info@noreply.example.org", false],
  ])("no-reply test of %s", (address, expected) => {
    expect(isNoReplyAddress(address)).toBe(expected);
  });

  it("matches sending addresses, catch-alls included", () => {
    const mine = [{ email: "Sam@Example.org " }, { email: "*@shop.example" }];
    expect(matchesSendingAddress(mine, " sam@example.ORG")).toBe(true);
    expect(matchesSendingAddress(mine, "anything@Shop.Example")).toBe(true);
    expect(matchesSendingAddress(mine, "x@mail.shop.example")).toBe(false);
    expect(matchesSendingAddress(mine, "other@example.org")).toBe(false);
  });

  it("round-trips a sender choice", () => {
    const value = senderChoiceValue(12, "a|b@example.org");
    expect(value).toBe("12|a|b@example.org");
    expect(parseSenderChoice(value)).toEqual({ accountId: 12, email: "a|b@example.org" });
  });
});

describe("scheme addresses", () => {
  const windows = platformOf("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120");
  const linux = platformOf("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15");
  const mac = platformOf("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15");
  const other = platformOf("SomeAgent/1.0");

  it.each([
    [windows, "http://mailpart.localhost", false, false],
    [linux, "mailpart://localhost", false, true],
    [mac, "mailpart://localhost", true, false],
    [other, "http://mailpart.localhost", false, false],
  ])("base of %j", (p, base, isMac, isLinux) => {
    expect(schemeBaseFor(p, "mailpart")).toBe(base);
    expect(p.isMac).toBe(isMac);
    expect(p.isLinux).toBe(isLinux);
  });

  it("writes addresses in base64url of their UTF-8 bytes, case kept", () => {
    expect(base64Url("a?b>")).toBe("YT9iPg");
    expect(base64Url("zoë@exämple.org")).toBe("em_Dq0BleMOkbXBsZS5vcmc");
    expect(base64Url("Ada@example.org")).not.toBe(base64Url("ada@example.org"));
  });
});

describe("text to HTML", () => {
  it.each([
    ["", ""],
    ["one", "<p>one</p>"],
    ["a & <b>\nnext", "<p>a &amp; &lt;b&gt;<br>next</p>"],
    ['"quoted"\n\n\n\nsecond', '<p>"quoted"</p><p>second</p>'],
  ])("%j", (text, html) => {
    expect(textToHtml(text)).toBe(html);
  });

  it("builds a reply body", () => {
    expect(replyHtml("On Mon, <Ada> wrote:", "hi\n\nthere")).toBe(
      "<p></p><p>On Mon, &lt;Ada&gt; wrote:</p><blockquote><p>hi</p><p>there</p></blockquote>",
    );
  });
});

describe("attachments and sizes", () => {
  it.each([
    ["logo.svg", "image/svg+xml", true, null],
    ["logo.SVG", "application/octet-stream", true, null],
    ["photo.jpg", "IMAGE/JPEG; name=photo.jpg", true, "image"],
    ["song.mp3", "audio/mpeg", true, "audio"],
    ["clip.mp4", "video/mp4", true, "video"],
    ["REPORT.PDF", "application/octet-stream", true, "pdf"],
    ["report.pdf", "application/pdf", false, null],
    ["notes", "application/octet-stream", true, null],
    ["md", "application/octet-stream", true, "text"],
    ["data.tsv", "", true, "text"],
    ["list", "text/csv", true, "text"],
    ["page.html", "text/html", true, null],
  ])("%s (%s)", (name, mimeType, pdf, kind) => {
    expect(attachmentKindFor({ name, mimeType }, pdf)).toBe(kind);
  });

  it("finds an inline part by its content id", () => {
    const parts = [
      { id: 1, contentId: null },
      { id: 2, contentId: "Logo@Example.ORG" },
    ];
    expect(findInlinePart("CID:%3Clogo%40example.org%3E", parts)?.id).toBe(2);
    expect(findInlinePart("cid: <logo@example.org> ", parts)?.id).toBe(2);
    expect(findInlinePart("cid:%E0%A4%A", parts)).toBeUndefined();
    expect(findInlinePart("cid:other@example.org", parts)).toBeUndefined();
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [2_621_440, "2.5 MB"],
    [1_073_741_824, "1.0 GB"],
    [1_288_490_189, "1.2 GB"],
  ])("size %d", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});
