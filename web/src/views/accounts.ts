// The looks an account can take: its glyph and its colour, by the values stored with the account.
import type { Component } from "vue";
import Archive from "~icons/fluent/archive-16-filled";
import Bicycle from "~icons/fluent/vehicle-bicycle-16-filled";
import Briefcase from "~icons/fluent/briefcase-16-filled";
import Home from "~icons/fluent/home-16-filled";
import Water from "~icons/fluent/water-16-filled";

export interface AccountGlyph {
  value: string;
  label: string;
  icon: Component;
}

export const ACCOUNT_GLYPHS: AccountGlyph[] = [
  { value: "home", label: "Home", icon: Home },
  { value: "briefcase", label: "Work", icon: Briefcase },
  { value: "water", label: "Water", icon: Water },
  { value: "bicycle", label: "Bike", icon: Bicycle },
  { value: "archive", label: "Box", icon: Archive },
];

/** The glyph of a stored name; an unknown name, or none, shows the first. */
export function accountGlyph(name: string | null | undefined): AccountGlyph {
  return ACCOUNT_GLYPHS.find((g) => g.value === name) ?? ACCOUNT_GLYPHS[0];
}

export interface AccountColour {
  value: string;
  label: string;
  hue: number;
  chroma: number;
}

export const ACCOUNT_COLOURS: AccountColour[] = [
  { value: "blue", label: "Blue", hue: 245, chroma: 0.14 },
  { value: "green", label: "Green", hue: 165, chroma: 0.13 },
  { value: "lilac", label: "Lilac", hue: 305, chroma: 0.14 },
  { value: "peach", label: "Peach", hue: 40, chroma: 0.14 },
  { value: "butter", label: "Butter", hue: 95, chroma: 0.14 },
];
