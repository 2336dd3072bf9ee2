// The entry records the kit's components take, and how select options form groups.
import type { Component } from "vue";

export type Value = string | number;

export interface ContextMenuSubEntry {
  label: string;
  run?: () => void;
  disabled?: boolean;
}

export interface ContextMenuEntry {
  label: string;
  icon?: Component;
  shortcut?: string;
  run?: () => void;
  disabled?: boolean;
  divided?: boolean;
  items?: ContextMenuSubEntry[];
}

export interface MenuItem {
  label: string;
  value: Value;
}

export interface SegmentedOption {
  value: Value;
  label: string;
}

export interface SelectOption {
  value: string;
  label: string;
  detail?: string;
  group?: string;
}

export interface TileOption {
  value: Value;
  label: string;
  hue: number;
  chroma: number;
  icon?: Component;
}

export interface OptionGroup {
  name?: string;
  options: SelectOption[];
}

/** Runs of consecutive options with the same group; a group that comes back starts a new run. */
export function groupOptions(options: SelectOption[]): OptionGroup[] {
  const runs: OptionGroup[] = [];
  for (const option of options) {
    const last = runs[runs.length - 1];
    if (last && last.name === option.group) last.options.push(option);
    else runs.push({ name: option.group, options: [option] });
  }
  return runs;
}
