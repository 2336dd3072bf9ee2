// Joins class lists so that a caller's class wins over a component's own, the theme's names included.
import { extendTailwindMerge, type ClassNameValue } from "tailwind-merge";

const merge = extendTailwindMerge({
  extend: {
    theme: {
      radius: ["card", "inner", "item", "tile"],
      shadow: ["card", "item", "hairline", "outline", "focus"],
      text: ["mini", "meta", "control", "ui", "read", "title"],
      color: [
        "shell", "surface", "panel", "selected", "field", "hover", "ink", "ink-2", "ink-3", "body",
        "line", "line-2", "accent", "primary", "on-primary", "warn",
      ],
    },
  },
});

export function cn(...classes: ClassNameValue[]): string {
  return merge(...classes);
}
