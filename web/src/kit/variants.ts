// The class tables of the kit's components with variants.
import { cva, type VariantProps } from "class-variance-authority";

export const buttonVariants = cva(
  "inline-flex shrink-0 items-center justify-center whitespace-nowrap [&_svg]:shrink-0 disabled:opacity-40",
  {
    variants: {
      variant: {
        primary: "bg-primary font-semibold text-on-primary",
        quiet: "font-medium text-ink-2 enabled:hover:bg-hover enabled:hover:text-ink",
        outline: "bg-surface font-medium text-ink shadow-outline enabled:hover:bg-hover",
      },
      size: {
        xs: "h-6 gap-1.5 rounded-[8px] px-2 text-meta [&_svg]:size-3.5",
        sm: "h-8 gap-[7px] rounded-item px-3.5 text-control [&_svg]:size-4",
        md: "h-9 gap-2 rounded-inner px-4 text-ui [&_svg]:size-4",
        lg: "h-11 gap-2.5 rounded-inner px-4 text-ui [&_svg]:size-5",
      },
    },
    defaultVariants: { variant: "primary", size: "sm" },
  },
);
export type ButtonVariants = VariantProps<typeof buttonVariants>;

export const cardVariants = cva("", {
  variants: {
    level: {
      panel: "rounded-card bg-panel shadow-card",
      inset: "rounded-inner bg-surface shadow-hairline",
    },
  },
  defaultVariants: { level: "panel" },
});
export type CardVariants = VariantProps<typeof cardVariants>;

export const iconButtonVariants = cva(
  "inline-flex shrink-0 items-center justify-center text-ink-2 hover:bg-hover hover:text-ink",
  {
    variants: {
      size: {
        xs: "size-6 rounded-[8px] [&_svg]:size-4",
        sm: "size-[30px] rounded-item [&_svg]:size-4",
        md: "size-8 rounded-item [&_svg]:size-5",
      },
      active: { true: "text-accent hover:text-accent", false: "" },
    },
    defaultVariants: { size: "md", active: false },
  },
);
export type IconButtonVariants = VariantProps<typeof iconButtonVariants>;

export const inputVariants = cva("flex cursor-text items-center focus-within:shadow-focus", {
  variants: {
    variant: {
      filled: "bg-field text-ink-2 [&_input]:placeholder:text-ink-2",
      outlined: "bg-surface text-ink shadow-outline [&_input]:placeholder:text-ink-3",
    },
    size: {
      sm: "h-6 gap-[7px] rounded-[8px] pr-1 pl-[9px] text-meta leading-4",
      md: "h-9 gap-2 rounded-[8px] px-2.5 text-ui",
    },
  },
  defaultVariants: { variant: "outlined", size: "md" },
});
export type InputVariants = VariantProps<typeof inputVariants>;

export const navItemVariants = cva(
  "flex w-full shrink-0 items-center gap-2.5 rounded-item px-2.5 text-left font-medium text-ink-2 hover:bg-hover",
  {
    variants: {
      size: { md: "h-[34px]", sm: "h-[30px] text-control" },
      active: { true: "bg-selected text-ink shadow-item hover:bg-selected", false: "" },
    },
    defaultVariants: { size: "md", active: false },
  },
);
export type NavItemVariants = VariantProps<typeof navItemVariants>;

export const tileVariants = cva("tile inline-flex shrink-0 items-center justify-center", {
  variants: {
    size: {
      sm: "size-[22px] rounded-tile [&_svg]:size-3.5",
      md: "size-8 rounded-item [&_svg]:size-4",
      lg: "size-11 rounded-inner [&_svg]:size-[22px]",
    },
    selected: { true: "shadow-focus", false: "" },
  },
  defaultVariants: { size: "md", selected: false },
});
export type TileVariants = VariantProps<typeof tileVariants>;

/** The floating panel of menus and select lists. */
// Above tooltips (z-50): a menu opened from a button with a tooltip covers it, not the other way round.
export const floatingPanel = "motion-pop z-55 rounded-inner bg-selected p-1 text-control text-ink shadow-item";

/** A row of a menu or context menu. */
export const menuRow =
  "flex h-8 cursor-pointer items-center rounded-[8px] px-2.5 select-none data-highlighted:bg-hover data-disabled:cursor-default data-disabled:text-ink-3";
