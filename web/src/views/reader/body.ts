// The message frame's document: the untrusted body prepared, routed and wrapped in a policy of its own.
import { base64Url, findInlinePart, isImageAttachment, mailPartUrl, schemeBase } from "../../app/format";
import { markQuote, recolourForDark } from "../../app/quote";
import type { Attachment, ImageRefusal, Safety } from "../../bridge/types";

/** A document from an HTML text, made by the parser alone: nothing in it runs or loads. */
export function parseHtml(html: string): Document {
  return new DOMParser().parseFromString("<!doctype html><body>" + html, "text/html");
}

/**
 * The `mailimage` address of a remote image, or null for anything but an absolute http(s) address.
 * Only images the reader has decided to show are routed, so each carries the mark that lets the
 * back end serve it even while the block setting is on ("Show images" for one message).
 */
export function mailImageUrl(address: string): string | null {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  return `${schemeBase("mailimage")}/${base64Url(address)}?show=1`;
}

/** The address a `mailimage` source stands for, or null for any other source. */
export function mailImageAddress(src: string): string | null {
  const base = `${schemeBase("mailimage")}/`;
  if (!src.startsWith(base)) return null;
  const path = src.slice(base.length).split("?")[0];
  try {
    const bytes = Uint8Array.from(atob(path.replace(/-/g, "+").replace(/_/g, "/")), (c) => c.charCodeAt(0));
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

/**
 * Keeps a picture from being drawn, or given room, whatever the message's own styles say: an
 * important declaration in the element's own style outranks every rule the message can write.
 */
function hidePicture(img: HTMLImageElement): void {
  img.style.setProperty("display", "none", "important");
}

/**
 * Remote images go through the back end's scheme; anything it cannot take loses its source. While
 * images don't load (`load` false) every remote source is taken out, so that nothing refused is
 * drawn as a broken picture; the frame's policy would refuse them all the same.
 */
export function routeImages(html: string, load = true): string {
  const doc = parseHtml(html);
  const own = schemeBase("mailpart");
  for (const img of doc.querySelectorAll("img")) {
    img.removeAttribute("srcset");
    const src = img.getAttribute("src");
    if (src !== null && src.startsWith(own)) continue;
    const routed = src === null || !load ? null : mailImageUrl(src);
    if (routed === null) {
      img.removeAttribute("src");
      hidePicture(img);
    } else img.setAttribute("src", routed);
  }
  return doc.body.innerHTML;
}

/**
 * A picture that couldn't be had takes no room at all, rather than a broken-image box; its source
 * stays, marked as failed. Answers the sources of those pictures.
 */
export function hideFailedPictures(doc: Document): string[] {
  const failed: string[] = [];
  for (const img of doc.querySelectorAll("img")) {
    const src = img.getAttribute("src");
    if (src === null || !img.complete || img.naturalWidth > 0) continue;
    img.setAttribute("data-broken", "");
    hidePicture(img);
    failed.push(src);
  }
  return failed;
}

/**
 * What the reader says of `failed` pictures that aren't shown, given why the back end never asks
 * for some of them (`refused`, one entry for each of those it was asked about); null when none failed.
 */
export function picturesNotice(failed: number, refused: readonly (ImageRefusal | null)[]): string | null {
  if (failed === 0) return null;
  const sentences: string[] = [];
  if (refused.includes("private"))
    sentences.push("Pictures on this computer or a private network aren't shown: Envelark loads pictures only from the public internet.");
  if (refused.includes("insecure"))
    sentences.push("Pictures at plain http addresses aren't shown: without an image proxy, Envelark loads pictures only over https.");
  if (refused.filter((why) => why !== null).length < failed)
    sentences.push(sentences.length > 0 ? "Others couldn't be loaded." : "Some pictures in this email couldn't be loaded.");
  return sentences.join(" ");
}

export function hasRemoteImages(html: string, danger: boolean): boolean {
  if (danger) return false;
  for (const tag of html.matchAll(/<img\b[^>]*>/gi)) if (!/\ssrc="cid:/i.test(tag[0])) return true;
  return false;
}

export function isPlainMail(html: string): boolean {
  return !/<(img|table|style|font|svg|video|picture|center)\b|bgcolor|background|\bcolor\s*[:=]/i.test(html);
}

export interface PreparedBody {
  html: string;
  quoted: boolean;
}

/**
 * The scheme of the addresses that checked links and the links of a danger message carry. A web
 * view may run no listener in the frame at all (the frame never runs script), so following such a
 * link (into a new window, as every link of the frame) is how the page learns of it: the desktop
 * shell hands the address back to the page instead of leaving the app, and the page's listeners
 * refuse it where they do run.
 */
export const FRAME_LINK_SCHEME = "maillink:";

/** The start of the addresses the links of one message frame carry. */
export function frameLinkBase(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return `${FRAME_LINK_SCHEME}${[...bytes].map((b) => b.toString(16).padStart(2, "0")).join("")}/`;
}

/** What a followed frame link of this frame asks for, or null when the address isn't one of its links. */
export function readFrameLink(address: string, base: string): { off: true } | { check: number } | null {
  if (!address.startsWith(base)) return null;
  const rest = address.slice(base.length);
  if (rest === "off") return { off: true };
  const check = /^check\/(\d+)$/.exec(rest);
  return check ? { check: Number(check[1]) } : null;
}

/**
 * Quotes marked, embedded images pointed at their parts, and links checked or turned off: those
 * lose their own address for one under `linkBase` that the frame follows in place.
 */
export function prepareBody(html: string, safety: Safety | null, parts: Attachment[] | null, linkBase: string): PreparedBody {
  const danger = safety?.tier === "danger";
  const checks = safety?.linkChecks ?? [];
  const doc = parseHtml(html);
  const quoted = markQuote(doc);
  for (const img of doc.querySelectorAll("img")) {
    const src = img.getAttribute("src");
    if (src === null || !src.toLowerCase().startsWith("cid:")) continue;
    const part = findInlinePart(src, parts ?? []);
    if (part && isImageAttachment(part) && !danger) img.setAttribute("src", mailPartUrl(part.id));
    else img.removeAttribute("src");
  }
  for (const a of doc.querySelectorAll("a[href]")) {
    if (danger) {
      a.setAttribute("href", `${linkBase}off`);
      a.setAttribute("data-off", "");
      continue;
    }
    const at = checks.findIndex((check) => check.url === a.getAttribute("href"));
    if (at < 0) continue;
    a.setAttribute("href", `${linkBase}check/${at}`);
    a.setAttribute("data-check", String(at));
    a.setAttribute("tabindex", "0");
  }
  return { html: doc.body.innerHTML, quoted };
}

export interface Theme {
  body: string;
  quiet: string;
  rule: string;
  accent: string;
  surface: string;
}

export interface FrameInput {
  prepared: PreparedBody;
  danger: boolean;
  imagesOn: boolean;
  quotedShown: boolean;
  dark: boolean;
  plain: boolean;
  theme: Theme;
}

export function imagesLoad(input: Pick<FrameInput, "imagesOn" | "danger">): boolean {
  return input.imagesOn && !input.danger;
}

/** The frame's whole document; its policy allows styles inline and images from the application's schemes only. */
export function frameDocument(input: FrameInput): string {
  const { prepared, danger, dark, plain, theme } = input;
  const load = imagesLoad(input);
  const sources = [load ? schemeBase("mailimage") : "", danger ? "" : schemeBase("mailpart")].filter(Boolean);
  const imgSrc = sources.length > 0 ? sources.join(" ") : "'none'";
  let body = !plain && dark ? recolourForDark(prepared.html, theme.surface, theme.body) : prepared.html;
  body = routeImages(body, load);
  const link = danger ? "inherit" : "#3366f0";
  const themeRules =
    plain || dark
      ? `html{background:transparent}body{color:${theme.body}}a{color:${danger ? "inherit" : theme.accent}}` +
        `blockquote{border-left-color:${theme.rule};color:${theme.quiet}}`
      : "html{background:#fff}@media (prefers-color-scheme:dark){body{padding:16px 18px}}";
  const rules = [
    "html{overflow-x:auto;overflow-y:hidden}",
    "body{display:flow-root;margin:0;color:#17181c;font:14.5px/23px \"Segoe UI Variable Text\",\"Segoe UI\",system-ui,sans-serif;overflow-wrap:break-word}",
    "img{max-width:100%;height:auto}",
    "img:not([src]),img[data-broken]{display:none}",
    `a{color:${link}}`,
    "a[data-check]{text-decoration:underline;cursor:pointer}",
    "a[data-off]{text-decoration:none;cursor:default}",
    "blockquote{margin:0 0 0 12px;padding-left:12px;border-left:2px solid #d5d7dc}",
    ".folded [data-quoted]{display:none}",
    themeRules,
  ];
  const folded = prepared.quoted && !input.quotedShown ? "folded" : "";
  return (
    "<!doctype html>" +
    `<html${dark ? " data-ogsc data-ogsb" : ""}><head>` +
    '<meta charset="utf-8">' +
    `<meta name="color-scheme" content="${plain || dark ? "light dark" : "light"}">` +
    '<meta name="referrer" content="no-referrer">' +
    '<base target="_blank">' +
    `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; img-src ${imgSrc}">` +
    `<style>\n${rules.join("\n")}\n</style></head>` +
    `<body class="${folded}">${body}</body></html>`
  );
}

/**
 * The frame never runs script. A followed link asks for a new window, which the desktop shell hands
 * to the page (the frame's own link addresses) or to the desktop; a danger message's links all carry
 * the frame's own address, so nothing of its own can open.
 */
export function frameSandbox(): string {
  return "allow-same-origin allow-popups";
}
