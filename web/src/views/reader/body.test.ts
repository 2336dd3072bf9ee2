// The message frame's document: its policy, how the body is prepared, and when images load; and
// what the body view says of pictures it doesn't show.
import { flushPromises, mount, type VueWrapper } from "@vue/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mailPartUrl, schemeBase } from "../../app/format";
import { freshStores } from "../../app/stores/fixtures";
import { backend } from "../../bridge";
import type { Attachment, ImageRefusal, Safety } from "../../bridge/types";
import { frameDocument, frameLinkBase, frameSandbox, hasRemoteImages, isPlainMail, mailImageAddress, mailImageUrl, prepareBody, readFrameLink, routeImages, type FrameInput } from "./body";
import MailBody from "./MailBody.vue";

const theme = { body: "#17181c", quiet: "#626773", rule: "#d5d7dc", accent: "#3366f0", surface: "#f4f5f7" };
const safety = (tier: Safety["tier"], linkChecks: Safety["linkChecks"] = []): Safety => ({ tier, score: 0, reasons: [], linkChecks });
const logo: Attachment = { id: 7, name: "logo.png", mimeType: "image/png", size: 100, contentId: "logo@x" };
const base = "maillink:f00d/";
const sheet: Attachment = { id: 8, name: "a.zip", mimeType: "application/zip", size: 100, contentId: "zip@x" };

function frame(html: string, extra: Partial<FrameInput> = {}, tier: Safety["tier"] = "clean"): Document {
  const input: FrameInput = {
    prepared: prepareBody(html, safety(tier), [logo], base),
    danger: tier === "danger",
    imagesOn: true,
    quotedShown: false,
    dark: false,
    plain: isPlainMail(html),
    theme,
    ...extra,
  };
  return new DOMParser().parseFromString(frameDocument(input), "text/html");
}
const policyOf = (doc: Document) => doc.querySelector('meta[http-equiv="Content-Security-Policy"]')!.getAttribute("content");

describe("frame policy", () => {
  it.each([
    ["images on", { imagesOn: true }, "clean", `img-src ${schemeBase("mailimage")} ${schemeBase("mailpart")}`],
    ["images off", { imagesOn: false }, "clean", `img-src ${schemeBase("mailpart")}`],
    ["danger", { imagesOn: true }, "danger", "img-src 'none'"],
  ] as const)("with %s allows no script, no network and only the image schemes", (_, extra, tier, img) => {
    const policy = policyOf(frame("<p>Hi</p>", extra, tier));
    expect(policy).toBe(`default-src 'none'; style-src 'unsafe-inline'; ${img}`);
  });

  it("runs no script, whatever the message", () => {
    expect(frameSandbox()).toBe("allow-same-origin allow-popups");
  });

  it("sends no referrer and opens links outside the frame", () => {
    const doc = frame("<p>Hi</p>");
    expect(doc.querySelector('meta[name="referrer"]')!.getAttribute("content")).toBe("no-referrer");
    expect(doc.querySelector("base")!.getAttribute("target")).toBe("_blank");
  });
});

describe("preparing the body", () => {
  it("points embedded images at their part, and drops references to missing or non-image parts", () => {
    const html = '<img src="cid:logo@x"><img src="CID:zip@x"><img src="cid:gone@x">';
    const prepared = prepareBody(html, safety("clean"), [logo, sheet], base);
    const srcs = [...new DOMParser().parseFromString(prepared.html, "text/html").querySelectorAll("img")].map((i) => i.getAttribute("src"));
    expect(srcs).toEqual([mailPartUrl(7), null, null]);
  });

  it("in a danger message takes every link address and every embedded image away", () => {
    const html = '<a href="https://x.test/">x</a><a href="mailto:a@x.test">mail</a><img src="cid:logo@x">';
    const doc = new DOMParser().parseFromString(prepareBody(html, safety("danger"), [logo], base).html, "text/html");
    // The links lead to the frame's own address, which the page answers with its notice.
    for (const a of doc.querySelectorAll("a")) expect([a.getAttribute("href"), a.hasAttribute("data-off")]).toEqual([`${base}off`, true]);
    expect(doc.querySelector("img")!.hasAttribute("src")).toBe(false);
  });

  it("turns a link whose text and target differ into a checked one reachable by Tab", () => {
    const checks = [
      { url: "https://other.test/", shown: "a.test", host: "other.test" },
      { url: "https://evil.test/login", shown: "bank.test", host: "evil.test" },
    ];
    const html = '<a href="https://evil.test/login">bank.test</a><a href="https://fine.test/">fine</a>';
    const doc = new DOMParser().parseFromString(prepareBody(html, safety("clean", checks), [], base).html, "text/html");
    const [checked, plain] = doc.querySelectorAll("a");
    expect(["href", "data-check", "tabindex"].map((name) => checked.getAttribute(name))).toEqual([`${base}check/1`, "1", "0"]);
    expect(plain.getAttribute("href")).toBe("https://fine.test/");
  });

  it("reads back only its own frame's link addresses", () => {
    const own = frameLinkBase();
    expect(own).toMatch(/^maillink:[0-9a-f]{24}\/$/);
    expect(frameLinkBase()).not.toBe(own);
    expect(
      [`${own}off`, `${own}check/12`, `${own}check/`, `${own}check/1x`, `${own}other`, `${frameLinkBase()}off`, "https://x.test/"].map((a) =>
        readFrameLink(a, own),
      ),
    ).toEqual([{ off: true }, { check: 12 }, null, null, null, null, null]);
  });

  it("folds a quoted reply and shows it when asked", () => {
    const html = `<p>Yes.</p><div class="gmail_quote">On Monday, Ann wrote:<blockquote>${"old text ".repeat(40)}</blockquote></div>`;
    expect(frame(html).body.className).toBe("folded");
    expect(frame(html, { quotedShown: true }).body.className).toBe("");
  });
});

describe("remote images", () => {
  it.each([
    ['<img src="https://t.test/p.gif">', true],
    ['<IMG alt="x" SRC="cid:logo@x">', false],
    ["<p>no pictures</p>", false],
  ])("%s has remote images: %s", (html, expected) => {
    expect(hasRemoteImages(html, false)).toBe(expected);
    expect(hasRemoteImages(html, true)).toBe(false);
  });

  it("go through the image scheme by the address as written; other schemes and srcset are dropped", () => {
    const out = new DOMParser().parseFromString(
      routeImages(
        `<img src="https://t.test/a b.png" srcset="https://t.test/2x.png 2x"><img src="data:image/png;base64,AA"><img src="/rel.png"><img src="${mailPartUrl(3)}">`,
      ),
      "text/html",
    );
    const imgs = [...out.querySelectorAll("img")];
    expect(imgs[0].getAttribute("src")).toBe(mailImageUrl("https://t.test/a b.png"));
    expect(imgs[0].hasAttribute("srcset")).toBe(false);
    expect(imgs.slice(1, 3).map((i) => i.hasAttribute("src"))).toEqual([false, false]);
    expect(imgs[3].getAttribute("src")).toBe(mailPartUrl(3));
    expect(mailImageUrl("javascript:alert(1)")).toBeNull();
  });

  it("are taken out while images are off, so that none is drawn as a broken picture", () => {
    const doc = frame('<img src="https://t.test/p.gif"><img src="cid:logo@x">', { imagesOn: false });
    expect([...doc.querySelectorAll("img")].map((i) => i.getAttribute("src"))).toEqual([null, mailPartUrl(7)]);
    expect(doc.querySelector("style")!.textContent).toContain("img:not([src]),img[data-broken]{display:none}");
  });
});

describe("look", () => {
  it.each([
    ["<p>Just words</p>", true],
    ["<style>p{}</style><p>x</p>", false],
    ['<p style="color: red">x</p>', false],
    ['<td bgcolor="#fff">', false],
  ])("%s is plain mail: %s", (html, plain) => {
    expect(isPlainMail(html)).toBe(plain);
  });

  it("recolours styled mail on a dark surface and draws it on white in light mode", () => {
    const html = '<style>p{}</style><p style="background-color: #ffffff">x</p>';
    const dark = frame(html, { dark: true, theme: { ...theme, surface: "#26272d", body: "#dcdee3" } });
    expect(dark.documentElement.hasAttribute("data-ogsc")).toBe(true);
    expect(dark.querySelector("p")!.getAttribute("style")).toBe("background-color: #26272d");
    expect(frame(html).querySelector("style")!.textContent).toContain("html{background:#fff}");
  });
});

describe("pictures that aren't shown", () => {
  const refusals = vi.fn<(args: { urls: string[] }) => Promise<(ImageRefusal | null)[]>>();
  let view: VueWrapper | null = null;
  beforeEach(() => {
    refusals.mockReset();
    vi.spyOn(backend, "remoteImageRefusals").mockImplementation(refusals);
  });
  afterEach(() => {
    view?.unmount();
    view = null;
    vi.restoreAllMocks();
  });

  // This document loads no picture, so every one the frame asks for fails.
  async function framed(html: string, loadImages: boolean, tier: Safety["tier"] = "clean"): Promise<VueWrapper> {
    freshStores().settings.loadImages = loadImages;
    view = mount(MailBody, { props: { html, safety: safety(tier), parts: [] }, attachTo: document.body });
    await loaded(view);
    return view;
  }
  async function loaded(body: VueWrapper): Promise<void> {
    const frame = body.get("iframe").element as HTMLIFrameElement;
    await new Promise((done) => frame.addEventListener("load", done, { once: true }));
    await flushPromises();
  }
  const noticeOf = (body: VueWrapper) => body.find("[data-pictures-notice]");

  const privately = "https://192.168.1.20/logo.png";
  const plainly = "http://news.example/header.png";
  const gone = "https://news.example/gone.png";
  const PRIVATE = "Pictures on this computer or a private network aren't shown: Envelark loads pictures only from the public internet.";
  const INSECURE = "Pictures at plain http addresses aren't shown: without an image proxy, Envelark loads pictures only over https.";

  it.each([
    ["a private address", [privately], ["private"], PRIVATE],
    ["a plain http address", [plainly], ["insecure"], INSECURE],
    ["both of those, and a picture its server didn't give", [privately, plainly, gone], ["private", "insecure", null], `${PRIVATE} ${INSECURE} Others couldn't be loaded.`],
    ["a picture its server didn't give", [gone], [null], "Some pictures in this email couldn't be loaded."],
    ["no answer from the back end", [gone], "refused", "Some pictures in this email couldn't be loaded."],
  ] as const)("once Show images is pressed, says why pictures aren't shown: %s", async (_, addresses, answer, sentence) => {
    if (answer === "refused") refusals.mockRejectedValue("no");
    else refusals.mockResolvedValue([...answer]);
    const body = await framed(`<p>Hi</p>${addresses.map((a) => `<img src="${a}">`).join("")}`, false);
    expect(noticeOf(body).exists()).toBe(false);
    await body.get("[data-show-images]").trigger("click");
    await loaded(body);
    expect(refusals).toHaveBeenCalledWith({ urls: addresses });
    expect(noticeOf(body).text()).toBe(sentence);
    expect(noticeOf(body).attributes("role")).toBe("status");
  });

  it("says so too when pictures load by themselves, and not for the next message until it has its own", async () => {
    refusals.mockResolvedValue(["insecure"]);
    const body = await framed(`<img src="${plainly}">`, true);
    expect(noticeOf(body).text()).toBe(INSECURE);
    await body.setProps({ html: "<p>No pictures here</p>" });
    expect(noticeOf(body).exists()).toBe(false);
    await loaded(body);
    expect(noticeOf(body).exists()).toBe(false);
  });

  it.each([
    ["while pictures are off", false, "clean"],
    ["in a dangerous email", true, "danger"],
  ] as const)("neither asks nor says anything %s", async (_, loadImages, tier) => {
    const body = await framed(`<p>Hi</p><img src="${privately}"><img src="${plainly}">`, loadImages, tier);
    expect(noticeOf(body).exists()).toBe(false);
    expect(refusals).not.toHaveBeenCalled();
  });

  it("reads back the address a routed picture stands for, and nothing else", () => {
    const address = "https://t.test/bild?größe=2&x=1";
    expect(mailImageAddress(mailImageUrl(address)!)).toBe(address);
    expect([mailPartUrl(3), "https://t.test/a.png", `${schemeBase("mailimage")}/%%%`].map(mailImageAddress)).toEqual([null, null, null]);
  });
});
