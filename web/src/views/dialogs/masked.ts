// The masked-address dialog's rules: the name an address shows, the filter, its change menu and the count.
import type { MaskedAddress } from "../../bridge/types";

export const shownName = (a: Pick<MaskedAddress, "description" | "forDomain">) =>
  a.description || a.forDomain || "No description";

export function filterMasked<A extends MaskedAddress>(addresses: A[], filter: string): A[] {
  const wanted = filter.trim().toLowerCase();
  if (!wanted) return addresses;
  return addresses.filter(
    // "No description" only stands in on screen: such an address is found by its e-mail text alone.
    (a) => (a.description || a.forDomain).toLowerCase().includes(wanted) || a.email.toLowerCase().includes(wanted),
  );
}

export type MaskedChange = "on" | "off" | "delete";

export function changeMenu(a: Pick<MaskedAddress, "state">): { label: string; value: MaskedChange }[] {
  return [
    a.state === "disabled"
      ? { label: "Turn back on", value: "on" }
      : { label: "Turn off (mail goes to Trash)", value: "off" },
    { label: "Delete", value: "delete" },
  ];
}

export const countText = (n: number) => (n === 1 ? "1 address" : `${n} addresses`);

/** The search input shows only for longer lists. */
export const FILTER_FROM = 7;

/** Writes text to the clipboard; false when the page may not. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
