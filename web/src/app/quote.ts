// Folding the quoted part of a reply, trimming device signatures, and recolouring mail for the dark theme.

export interface SplitText {
  fresh: string;
  quoted: string;
}

export interface SignatureSplit {
  main: string;
  signature: string;
}

const ATTRIBUTION = /(?:wrote|schrieb|a écrit|escribió|ha scritto|schreef|skrev)\s*:\s*$/i;
const BEGINS_WITH_ON = /^\s*on\b/i;
const QUOTE_LINE = /^\s*>/;
const SEPARATOR = /^-{2,}\s*original message\s*-{2,}$/i;
const DEVICE_SIGNATURE =
  /^(?:sent from my |sent from outlook|get outlook for |sent from mail for windows|sent from yahoo mail|sent from fastmail|sent (?:from|with) proton mail)/i;

const isBlank = (line: string) => line.trim() === "";

export function splitQuote(text: string): SplitText {
  const whole = { fresh: text, quoted: "" };
  const lines = text.split(/\r?\n/);
  const first = lines.findIndex((line) => QUOTE_LINE.test(line) || SEPARATOR.test(line.trim()));
  if (first < 0) return whole;
  // New text between quoted lines: an inline answer, so nothing can be folded away.
  if (QUOTE_LINE.test(lines[first]) && lines.slice(first + 1).some((l) => !isBlank(l) && !QUOTE_LINE.test(l)))
    return whole;

  let start = first;
  let above = first - 1;
  while (above >= 0 && isBlank(lines[above])) above--;
  if (above >= 0 && ATTRIBUTION.test(lines[above])) {
    start = above;
    // An attribution wrapped over two lines: "On …" above "… wrote:".
    if (above > 0 && BEGINS_WITH_ON.test(lines[above - 1]) && !BEGINS_WITH_ON.test(lines[above])) start = above - 1;
  }
  const fresh = lines.slice(0, start).join("\n").trimEnd();
  if (fresh === "") return whole;
  return { fresh, quoted: lines.slice(start).join("\n") };
}

export function splitSignature(text: string): SignatureSplit {
  const normal = text
    .replace(/\r\n/g, "\n")
    .replace(/[ \t]+$/gm, "")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
  const lines = normal.split("\n");
  const signature: string[] = [];
  let end = lines.length;
  while (end > 0) {
    const line = lines[end - 1].trim();
    if (DEVICE_SIGNATURE.test(line)) signature.unshift(line);
    else if (!(line === "" && signature.length > 0)) break;
    end--;
  }
  const main = lines.slice(0, end).join("\n").trim();
  return main === "" ? { main: normal, signature: "" } : { main, signature: signature.join("\n") };
}

export function previewText(text: string): string {
  return splitSignature(text).main.replace(/\s+/g, " ");
}

// ---- Folding quotes in HTML ----

const QUOTE_CONTAINERS = ".gmail_quote, .gmail_quote_container, .yahoo_quoted, #appendonsend, #divRplyFwdMsg";
const QUOTE_ELEMENTS = "blockquote, .gmail_quote";
const QUOTE_OPENING = /^on\b[\s\S]{0,250}?(?:wrote|schrieb|a écrit)\s*:/i;
const MAX_HIDDEN_UNQUOTED = 160;

const visibleLength = (text: string | null) => [...(text ?? "").replace(/\s+/g, "")].length;

function quoteStart(body: HTMLElement): Element | null {
  const container = body.querySelector(QUOTE_CONTAINERS);
  if (container) return container;
  const quote = body.querySelector("blockquote");
  if (!quote) return null;

  const walker = body.ownerDocument.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  let candidate: Text | null = null;
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    if (quote.contains(node) || quote.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_FOLLOWING) break;
    if (!isBlank(node.data)) candidate = node;
  }
  if (candidate && ATTRIBUTION.test(candidate.data)) {
    let element = candidate.parentElement!;
    while (element !== body && element.parentElement && !element.parentElement.contains(quote))
      element = element.parentElement;
    return element === body ? quote : element;
  }
  const opening = (quote.textContent ?? "").trim().slice(0, 300);
  return QUOTE_OPENING.test(opening) ? quote : null;
}

/** Characters a collected node would hide that are not themselves quoted. */
function unquotedLength(node: Node): number {
  if (node.nodeType === Node.TEXT_NODE) return visibleLength(node.textContent);
  const element = node as Element;
  if (element.matches(QUOTE_ELEMENTS)) return 0;
  let length = visibleLength(element.textContent);
  for (const quote of element.querySelectorAll(QUOTE_ELEMENTS)) {
    const outer = quote.parentElement?.closest(QUOTE_ELEMENTS);
    if (!outer || !element.contains(outer)) length -= visibleLength(quote.textContent);
  }
  return length;
}

/** Marks the quoted tail of a message body with `data-quoted`; true when it marked one. */
export function markQuote(doc: Document): boolean {
  const body = doc.body;
  const start = body && quoteStart(body);
  if (!start) return false;

  // Each level from the start up to the body: the node and every sibling after it.
  const collected: Node[] = [];
  for (let level: Node | null = start; level && level !== body; level = level.parentNode)
    for (let node: Node | null = level; node; node = node.nextSibling) {
      const isText = node.nodeType === Node.TEXT_NODE && !isBlank(node.textContent ?? "");
      if (node.nodeType === Node.ELEMENT_NODE || isText) collected.push(node);
    }

  // An ancestor is collected whole, so only the outermost nodes are counted.
  const outermost = collected.filter((node) => !collected.some((other) => other !== node && other.contains(node)));
  const hidden = outermost.reduce((sum, node) => sum + unquotedLength(node), 0);
  if (hidden > MAX_HIDDEN_UNQUOTED) return false;

  for (const node of collected) {
    let element = node as Element;
    if (node.nodeType === Node.TEXT_NODE) {
      element = doc.createElement("span");
      node.parentNode!.replaceChild(element, node);
      element.appendChild(node);
    }
    element.setAttribute("data-quoted", "");
  }
  return true;
}

// ---- Colours ----

export interface Colour {
  r: number;
  g: number;
  b: number;
  a: number;
}

export interface Hsl {
  h: number;
  s: number;
  l: number;
}

const NAMED_COLOURS: Record<string, string> = {
  white: "#ffffff",
  black: "#000000",
  gray: "#808080",
  grey: "#808080",
  silver: "#c0c0c0",
  lightgray: "#d3d3d3",
  lightgrey: "#d3d3d3",
  gainsboro: "#dcdcdc",
  whitesmoke: "#f5f5f5",
  darkgray: "#a9a9a9",
  darkgrey: "#a9a9a9",
  dimgray: "#696969",
  dimgrey: "#696969",
  snow: "#fffafa",
  ivory: "#fffff0",
  ghostwhite: "#f8f8ff",
  aliceblue: "#f0f8ff",
  navy: "#000080",
  blue: "#0000ff",
  red: "#ff0000",
  green: "#008000",
};

export function parseColour(text: string): Colour | null {
  let value = text.trim().toLowerCase();
  value = NAMED_COLOURS[value] ?? value;

  const hex = /^#([0-9a-f]{3,8})$/.exec(value);
  if (hex) {
    let digits = hex[1];
    if (digits.length <= 4) digits = [...digits].map((d) => d + d).join("");
    if (digits.length !== 6 && digits.length !== 8) return null;
    const pair = (i: number) => parseInt(digits.slice(i * 2, i * 2 + 2), 16);
    return { r: pair(0), g: pair(1), b: pair(2), a: digits.length === 8 ? pair(3) / 255 : 1 };
  }

  const fn = /^rgba?\(([^)]*)\)$/.exec(value);
  if (!fn) return null;
  const inside = fn[1];
  const numbers = inside
    .split(/[\s,/]+/)
    .filter((piece) => piece !== "")
    .map((piece) => (piece.endsWith("%") ? (Number(piece.slice(0, -1)) / 100) * 255 : Number(piece)));
  if (numbers.length < 3 || numbers.slice(0, 3).some((n) => Number.isNaN(n))) return null;
  let a = 1;
  if (numbers.length > 3 && /[,/]\s*[-+]?(?:\d+\.?\d*|\.\d+)%?\s*$/.test(inside) && !Number.isNaN(numbers[3])) {
    a = numbers[3] > 1 ? numbers[3] / 255 : numbers[3];
  }
  return { r: numbers[0], g: numbers[1], b: numbers[2], a };
}

export function toHsl({ r, g, b }: Colour): Hsl {
  const [rr, gg, bb] = [r / 255, g / 255, b / 255];
  const max = Math.max(rr, gg, bb);
  const min = Math.min(rr, gg, bb);
  const l = (max + min) / 2;
  const d = max - min;
  if (d === 0) return { h: 0, s: 0, l };
  const s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
  let h: number;
  if (max === rr) h = (gg - bb) / d + (gg < bb ? 6 : 0);
  else if (max === gg) h = (bb - rr) / d + 2;
  else h = (rr - gg) / d + 4;
  return { h: h / 6, s, l };
}

function hueToChannel(m1: number, m2: number, h: number): number {
  if (h < 0) h += 1;
  if (h > 1) h -= 1;
  if (h * 6 < 1) return m1 + (m2 - m1) * h * 6;
  if (h * 2 < 1) return m2;
  if (h * 3 < 2) return m1 + (m2 - m1) * (2 / 3 - h) * 6;
  return m1;
}

export function fromHsl(h: number, s: number, l: number, a = 1): string {
  const m2 = l <= 0.5 ? l * (s + 1) : l + s - l * s;
  const m1 = l * 2 - m2;
  const hex = (unit: number) =>
    Math.round(Math.min(1, Math.max(0, unit)) * 255)
      .toString(16)
      .padStart(2, "0");
  const rgb = [h + 1 / 3, h, h - 1 / 3].map((x) => hex(hueToChannel(m1, m2, x))).join("");
  return "#" + rgb + (a < 1 ? hex(a) : "");
}

type Rule = (colour: Colour) => string | null;

const COLOUR_TOKEN =
  /url\([^)]*\)|#[0-9a-f]{3,8}\b|rgba?\([^)]*\)|\b(?:white|black|gray|grey|silver|lightgray|lightgrey|gainsboro|whitesmoke|darkgray|darkgrey|dimgray|dimgrey|snow|ivory|ghostwhite|aliceblue|navy|blue|red|green)\b/gi;

function recolourValue(value: string, rule: Rule, dropAlpha = false): string {
  return value.replace(COLOUR_TOKEN, (token) => {
    if (/^url\(/i.test(token)) return token;
    const colour = parseColour(token);
    const result = colour && rule(colour);
    if (!result) return token;
    return dropAlpha ? result.slice(0, 7) : result;
  });
}

const BACKGROUND_PROPERTIES = new Set([
  "background",
  "background-color",
  "border",
  "border-top",
  "border-right",
  "border-bottom",
  "border-left",
  "border-top-color",
  "border-right-color",
  "border-bottom-color",
  "border-left-color",
  "border-color",
  "outline",
  "outline-color",
  "box-shadow",
]);
const TEXT_PROPERTIES = new Set(["color", "text-decoration-color", "caret-color", "fill", "stroke", "column-rule-color"]);

/** Mail written for a white page, rewritten to read on a dark surface. */
export function recolourForDark(html: string, surfaceColour: string, textColour: string): string {
  const surface = toHsl(parseColour(surfaceColour) ?? { r: 38, g: 39, b: 45, a: 1 });
  const textLightness = toHsl(parseColour(textColour) ?? { r: 220, g: 222, b: 227, a: 1 }).l;

  const background: Rule = (colour) => {
    const { h, s, l } = toHsl(colour);
    if (l < 0.35 || (s > 0.4 && l < 0.75)) return null;
    const lightness = surface.l + (1 - l) * 0.4;
    return s < 0.1 ? fromHsl(surface.h, surface.s, lightness, colour.a) : fromHsl(h, s / 2, lightness, colour.a);
  };
  const text: Rule = (colour) => {
    const { h, s, l } = toHsl(colour);
    if (l > 0.65) return null;
    if (s > 0.4 && l >= 0.35) return fromHsl(h, s, Math.max(l, 0.68), colour.a);
    return fromHsl(h, s, Math.min(textLightness, 0.92 - l * 0.5), colour.a);
  };

  const css = (source: string) =>
    source.replace(/([a-z-]+)(\s*:\s*)([^;{}"]*)/gi, (declaration, name: string, colon: string, value: string) => {
      const property = name.toLowerCase();
      if (BACKGROUND_PROPERTIES.has(property)) return name + colon + recolourValue(value, background);
      if (TEXT_PROPERTIES.has(property)) return name + colon + recolourValue(value, text);
      return declaration;
    });

  return html
    .replace(/(<style\b[^>]*>)([\s\S]*?)(<\/style\s*>)/gi, (_, open: string, content: string, close: string) => open + css(content) + close)
    .replace(/(\sstyle\s*=\s*")([^"]*)(")/gi, (_, open: string, value: string, close: string) => open + css(value) + close)
    .replace(/(\sbgcolor\s*=\s*")([^"]*)(")/gi, (_, open: string, value: string, close: string) => open + recolourValue(value, background, true) + close)
    .replace(
      /(\s(?:color|text|link|vlink|alink)\s*=\s*")([^"]*)(")/gi,
      (_, open: string, value: string, close: string) => open + recolourValue(value, text, true) + close,
    );
}
