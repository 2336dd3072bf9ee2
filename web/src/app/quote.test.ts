// Quote and signature splitting, quote marking in HTML, and the dark recolouring of mail.
import { describe, expect, it } from "vitest";
import { fromHsl, markQuote, parseColour, previewText, recolourForDark, splitQuote, splitSignature, toHsl } from "./quote";

describe("splitQuote", () => {
  it.each([
    [
      "a reply above an attribution",
      "Sounds good.\nSee you then.\n\nOn Mon, 3 Mar 2025, Ada wrote:\n> Lunch?\n> At one?",
      "Sounds good.\nSee you then.",
      "On Mon, 3 Mar 2025, Ada wrote:\n> Lunch?\n> At one?",
    ],
    [
      "an attribution wrapped over two lines",
      "Yes.\r\n\r\nOn Mon, 3 Mar 2025 at 09:00, Ada Lovelace\r\n<ada@example.org> wrote:\r\n\r\n> Lunch?",
      "Yes.",
      "On Mon, 3 Mar 2025 at 09:00, Ada Lovelace\n<ada@example.org> wrote:\n\n> Lunch?",
    ],
    ["a German attribution", "Ja.\nAda schrieb :\n> Mittag?", "Ja.", "Ada schrieb :\n> Mittag?"],
    [
      "an original-message separator",
      "Forwarding this.\n----- Original Message -----\nFrom: Ada",
      "Forwarding this.",
      "----- Original Message -----\nFrom: Ada",
    ],
    ["quoted lines with a trailing blank", "Fine.\n> earlier\n>\n\n", "Fine.", "> earlier\n>\n\n"],
  ])("splits %s", (_, text, fresh, quoted) => {
    expect(splitQuote(text)).toEqual({ fresh, quoted });
  });

  it.each([
    ["no quote at all", "Just a note.\nNothing quoted."],
    ["an answer between quoted lines", "See below.\n> question one\nanswer one\n> question two"],
    ["a text that begins with its quote", "> only quoted\n> lines"],
    ["an attribution with nothing above", "On Monday Ada wrote:\n> hi"],
  ])("leaves %s whole", (_, text) => {
    expect(splitQuote(text)).toEqual({ fresh: text, quoted: "" });
  });
});

describe("splitSignature and previewText", () => {
  it.each([
    ["Thanks!\n\nSent from my iPhone", "Thanks!", "Sent from my iPhone"],
    ["Thanks!  \r\nSENT FROM MY phone\n\nGet Outlook for Android\n", "Thanks!", "SENT FROM MY phone\nGet Outlook for Android"],
    ["See you.\nSent with Proton Mail secure email.", "See you.", "Sent with Proton Mail secure email."],
    ["Sent from my iPhone", "Sent from my iPhone", ""],
    ["a\n\n\n\n\nb  \n", "a\n\nb", ""],
    ["Sent from my iPhone\nbut then more", "Sent from my iPhone\nbut then more", ""],
  ])("%j", (text, main, signature) => {
    expect(splitSignature(text)).toEqual({ main, signature });
  });

  it("makes a one-line preview", () => {
    expect(previewText("Hello\n\n  there,\tfriend\n\nSent from my iPad")).toBe("Hello there, friend");
  });
});

function parse(html: string): Document {
  return new DOMParser().parseFromString(`<body>${html}</body>`, "text/html");
}

const quotedTexts = (doc: Document) =>
  [...doc.body.querySelectorAll("[data-quoted]")].map((e) => e.textContent?.trim()).filter((t) => t);

describe("markQuote", () => {
  const long = "Earlier text of the thread. ".repeat(20);

  it("folds a gmail container with a short attribution and a long quote", () => {
    const doc = parse(
      `<div>Thanks, will do.</div><div class="gmail_quote_container"><div class="gmail_attr">On Mon Ada wrote:</div>` +
        `<blockquote class="gmail_quote">${long}</blockquote></div>`,
    );
    expect(markQuote(doc)).toBe(true);
    expect(doc.querySelector(".gmail_quote_container")!.hasAttribute("data-quoted")).toBe(true);
    expect(doc.body.firstElementChild!.hasAttribute("data-quoted")).toBe(false);
  });

  it("does not fold when more than 160 unquoted characters would be hidden", () => {
    const answer = "x".repeat(161);
    const doc = parse(`<div>Top</div><div class="gmail_quote"><blockquote>${long}</blockquote></div><p>${answer}</p>`);
    expect(markQuote(doc)).toBe(false);
    expect(doc.querySelectorAll("[data-quoted]").length).toBe(0);
    const exactly = parse(`<div>Top</div><div class="gmail_quote"><blockquote>${long}</blockquote></div><p>${"x".repeat(160)}</p>`);
    expect(markQuote(exactly)).toBe(true);
  });

  it("starts at the element holding an attribution before the first blockquote", () => {
    const doc = parse(`<p>Yes.</p><p>On Monday, Ada wrote:</p><blockquote>${long}</blockquote><p>tail</p>`);
    expect(markQuote(doc)).toBe(true);
    expect(quotedTexts(doc)).toEqual(["On Monday, Ada wrote:", long.trim(), "tail"]);
    expect(doc.body.firstElementChild!.hasAttribute("data-quoted")).toBe(false);
  });

  it("folds a blockquote that opens with its own attribution", () => {
    const doc = parse(`<p>Yes.</p><blockquote>On 3 March, Ada Lovelace &lt;ada@example.org&gt; wrote: ${long}</blockquote>`);
    expect(markQuote(doc)).toBe(true);
    expect(doc.querySelector("blockquote")!.hasAttribute("data-quoted")).toBe(true);
  });

  it("leaves a blockquote without any attribution alone", () => {
    const doc = parse(`<p>As the poet said:</p><blockquote>${long}</blockquote>`);
    expect(markQuote(doc)).toBe(false);
  });

  it("collects a wrapper whole, with its new text, inside the limit only", () => {
    const wrapped = (answer: string) =>
      parse(`<div id="w">${answer}<br>On Monday Ada wrote:<blockquote>${long}</blockquote></div>`);
    const small = wrapped("Short answer.");
    expect(markQuote(small)).toBe(true);
    expect(small.getElementById("w")!.hasAttribute("data-quoted")).toBe(true);
    // The loose text nodes beside the blockquote are wrapped so they can be hidden.
    expect(small.querySelectorAll("span[data-quoted]").length).toBe(0);

    const big = wrapped("y".repeat(170));
    expect(markQuote(big)).toBe(false);
    expect(big.querySelectorAll("[data-quoted]").length).toBe(0);
  });

  it("wraps loose text after the quote in a marked span", () => {
    const doc = parse(`<p>Yes.</p><div class="gmail_quote">${long}</div> trailing words`);
    expect(markQuote(doc)).toBe(true);
    const span = doc.querySelector("span[data-quoted]");
    expect(span?.textContent).toBe(" trailing words");
  });
});

describe("colours", () => {
  it.each([
    ["#abc", { r: 170, g: 187, b: 204, a: 1 }],
    ["#aabbcc80", { r: 170, g: 187, b: 204, a: 128 / 255 }],
    ["#abcd", { r: 170, g: 187, b: 204, a: 221 / 255 }],
    [" WhiteSmoke ", { r: 245, g: 245, b: 245, a: 1 }],
    ["rgb(10, 20, 30)", { r: 10, g: 20, b: 30, a: 1 }],
    ["rgba(10 20 30 / 50%)", { r: 10, g: 20, b: 30, a: 0.5 }],
    ["rgba(100%,0%,0%,0.25)", { r: 255, g: 0, b: 0, a: 0.25 }],
    ["rgb(1,2,3,4 extra)", { r: 1, g: 2, b: 3, a: 1 }],
  ])("parses %s", (text, colour) => {
    const parsed = parseColour(text)!;
    expect(parsed.r).toBeCloseTo(colour.r);
    expect(parsed.g).toBeCloseTo(colour.g);
    expect(parsed.b).toBeCloseTo(colour.b);
    expect(parsed.a).toBeCloseTo(colour.a);
  });

  it.each(["#abcde", "#ab", "hsl(0, 50%, 50%)", "transparent", "currentColor", "rgb(1, 2)", "rgb(a, 2, 3)", "teal"])(
    "refuses %s",
    (text) => {
      expect(parseColour(text)).toBeNull();
    },
  );

  it.each(["#ff0000", "#26272d", "#dcdee3", "#808080", "#123456", "#fedcba"])("round-trips %s through HSL", (hex) => {
    const { h, s, l } = toHsl(parseColour(hex)!);
    expect(fromHsl(h, s, l)).toBe(hex);
  });

  it("writes alpha only below 1", () => {
    expect(fromHsl(0, 0, 1, 0.5)).toBe("#ffffff80");
    expect(fromHsl(0, 1, 0.5, 1)).toBe("#ff0000");
  });
});

describe("recolourForDark", () => {
  const dark = (html: string) => recolourForDark(html, "#26272d", "#dcdee3");
  const textL = toHsl(parseColour("#dcdee3")!).l;

  it("turns a white background into the surface and black text into the body text", () => {
    const out = dark('<div style="background-color: white; color: #000">x</div>');
    expect(out).toBe(`<div style="background-color: #26272d; color: ${fromHsl(0, 0, textL)}">x</div>`);
  });

  it("keeps strong and already fitting colours", () => {
    expect(dark('<td style="background:#d62828;color:#e0e0e0">')).toBe('<td style="background:#d62828;color:#e0e0e0">');
    expect(dark('<p style="color: rgb(220,220,220)">')).toBe('<p style="color: rgb(220,220,220)">');
  });

  it("lifts strong dark text and halves the saturation of pale backgrounds", () => {
    const red = toHsl(parseColour("#c00000")!);
    const pale = toHsl(parseColour("#ffe4e4")!);
    const surface = toHsl(parseColour("#26272d")!);
    expect(dark('<b style="color:#c00000">')).toBe(`<b style="color:${fromHsl(red.h, red.s, 0.68)}">`);
    expect(dark('<b style="background:#ffe4e4">')).toBe(
      `<b style="background:${fromHsl(pale.h, pale.s / 2, surface.l + (1 - pale.l) * 0.4)}">`,
    );
  });

  it("leaves image addresses alone and recolours the words beside them", () => {
    const out = dark(`<td style="background: url(http://x.example/white.png) white">`);
    expect(out).toBe(`<td style="background: url(http://x.example/white.png) #26272d">`);
  });

  it("rewrites style elements, and old colour attributes without alpha", () => {
    const html =
      '<STYLE>p{color:black} .x{border-color:#fff;font-family:Arial Black}</style>' +
      '<table bgcolor="#ffffffee" data-color="black"><font color="rgba(0,0,0,0.5)">t</font></table>';
    const out = dark(html);
    expect(out).toContain(`p{color:${fromHsl(0, 0, textL)}}`);
    expect(out).toContain(".x{border-color:#26272d;font-family:Arial Black}");
    expect(out).toContain('bgcolor="#26272d"');
    expect(out).toContain('data-color="black"');
    expect(out).toContain(`color="${fromHsl(0, 0, textL)}"`);
  });

  it("falls back to the app's own colours for unreadable ones", () => {
    expect(recolourForDark('<p style="background:#fff">', "nonsense", "nonsense")).toBe('<p style="background:#26272d">');
  });
});
