// The plain text of the editor's document, as the message's text part.
import type { Node } from "@tiptap/pm/model";

/** Blocks are set apart by a blank line, nested ones each by their own; line breaks give one line end. */
export function plainText(doc: Node): string {
  let text = "";
  let first = true;
  doc.descendants((node) => {
    if (node.isBlock) {
      if (!first) text += "\n\n";
      first = false;
    } else if (node.isText) {
      text += node.text ?? "";
    } else if (node.type.name === "hardBreak") {
      text += "\n";
    }
    return true;
  });
  return text;
}

export const LINK_SCHEMES = ["http", "https", "ftp", "ftps", "mailto", "tel", "callto", "sms", "cid", "xmpp"];

export function allowedLink(url: string): boolean {
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(url.trim());
  return scheme !== null && LINK_SCHEMES.includes(scheme[1].toLowerCase());
}

/** The address typed in the link row, with "https://" in front when it names no scheme. */
export function linkAddress(typed: string): string {
  const address = typed.trim();
  return /^[a-z][a-z0-9+.-]*:/i.test(address) ? address : "https://" + address;
}
