// A single-choice group that always keeps one option chosen.
import type { Ref } from "vue";
import type { Value } from "./types";

/** The group reports no value when the chosen option is pressed again; the choice then stays. */
export function keepChosen(model: Ref<Value>): (value: unknown) => void {
  return (value) => {
    if (typeof value === "string" || typeof value === "number") model.value = value;
  };
}
