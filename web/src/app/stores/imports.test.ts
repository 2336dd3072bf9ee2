// The stores' imports of one another form no cycle: a store that imports one that imports it back
// (directly or through others) is made half-built, and the layers of the page's state blur.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const folder = dirname(fileURLToPath(import.meta.url));

/** The sibling modules a module's source names in its import and export-from statements, types included. */
export function siblingImports(source: string): string[] {
  const named = source.matchAll(/^\s*(?:import|export)\b[^;]*?\bfrom\s*["']\.\/([\w-]+)(?:\.ts)?["']/gms);
  const bare = source.matchAll(/^\s*import\s*["']\.\/([\w-]+)(?:\.ts)?["']/gm);
  return [...new Set([...named, ...bare].map((m) => m[1]))].sort();
}

/** Every cycle's path, each found once from its first module in name order, e.g. ["a", "b", "a"]. */
export function cyclesOf(graph: Record<string, string[]>): string[][] {
  const found: string[][] = [];
  const names = Object.keys(graph).sort();
  for (const start of names) {
    const walk = (at: string, path: string[]) => {
      for (const next of graph[at] ?? []) {
        if (next === start) found.push([...path, start]);
        // Only modules after the start in name order: a cycle through an earlier one was found from it.
        else if (next > start && !path.includes(next)) walk(next, [...path, next]);
      }
    };
    walk(start, [start]);
  }
  return found;
}

function storeGraph(): Record<string, string[]> {
  const modules = readdirSync(folder).filter((name) => name.endsWith(".ts") && !name.endsWith(".test.ts"));
  return Object.fromEntries(
    modules.map((name) => [name.replace(/\.ts$/, ""), siblingImports(readFileSync(join(folder, name), "utf8"))]),
  );
}

describe("the stores' imports", () => {
  it("are read from every form of import and export-from, and a cycle is found however long", () => {
    const source = [
      'import { a } from "./one";',
      'import type * as T from "./two.ts";',
      "import {\n  b,\n  c,\n} from './three';",
      'export { d } from "./four";',
      'import "./five";',
      'import { e } from "../six";',
      'import { f } from "pinia";',
    ].join("\n");
    expect(siblingImports(source)).toEqual(["five", "four", "one", "three", "two"]);
    expect(cyclesOf({ a: ["b"], b: ["c"], c: ["a"], d: ["a"] })).toEqual([["a", "b", "c", "a"]]);
    expect(cyclesOf({ a: ["a"] })).toEqual([["a", "a"]]);
    expect(cyclesOf({ a: ["b", "c"], b: ["c"], c: [] })).toEqual([]);
  });

  it("form no cycle", () => {
    const graph = storeGraph();
    expect(Object.keys(graph)).toContain("mail");
    expect(cyclesOf(graph).map((cycle) => cycle.join(" → "))).toEqual([]);
  });
});
