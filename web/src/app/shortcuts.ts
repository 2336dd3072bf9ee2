// The window-wide keys and mouse buttons, and the rule that keeps the web view's own menu to text fields.
import type { NativeEvent } from "../bridge/native";
import { hasModKey } from "./format";
import type { Id } from "../bridge/types";
import { useAccountsStore } from "./stores/accounts";
import { useComposeStore } from "./stores/compose";
import { useListStore } from "./stores/list";
import { useReaderStore } from "./stores/reader";
import { useUiStore } from "./stores/ui";

export interface ShortcutTargets {
  focusSearch(): void;
  reply(): void;
}

/** What the window-wide keys and buttons act on. */
export interface PageActions {
  goBack(): Promise<void>;
  goForward(): Promise<void>;
  refresh(): Promise<void>;
  startNewMessage(): void;
  selectNeighbour(step: 1 | -1): Promise<void>;
  archive(): Promise<void>;
  trash(): Promise<void>;
  toggleFlag(): Promise<void>;
  markUnread(): Promise<void>;
  paletteOpen: boolean;
  readonly selectedId: Id | null;
}

/** The page's actions, taken from the stores of each domain. */
export function pageActions(): PageActions {
  const ui = useUiStore();
  const accounts = useAccountsStore();
  const list = useListStore();
  const reader = useReaderStore();
  const compose = useComposeStore();
  return {
    goBack: () => list.goBack(),
    goForward: () => list.goForward(),
    refresh: () => accounts.refresh(),
    startNewMessage: () => compose.startNewMessage(),
    selectNeighbour: (step) => reader.selectNeighbour(step),
    archive: () => reader.archive(),
    trash: () => reader.trash(),
    toggleFlag: () => reader.toggleFlag(),
    markUnread: () => reader.markUnread(),
    get paletteOpen() {
      return ui.paletteOpen;
    },
    set paletteOpen(on: boolean) {
      ui.paletteOpen = on;
    },
    get selectedId() {
      return list.selectedId;
    },
  };
}

export function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target.isContentEditable;
}

export function dialogOpen(doc: Document = document): boolean {
  return doc.querySelector('[role="dialog"]') !== null;
}

// Started without waiting: a failure of a key's action shows nothing beyond what the action reports itself.
const start = (action: () => unknown) => {
  void Promise.resolve()
    .then(action)
    .catch(() => {});
};

// The focus ring follows the selection when the keys move it from a row of the list (or from nowhere).
async function moveSelection(mail: PageActions, step: 1 | -1): Promise<void> {
  const from = document.activeElement;
  const onRow = from === null || from === document.body || from.closest("[data-conversation]") !== null;
  await mail.selectNeighbour(step);
  if (onRow && mail.selectedId !== null)
    document.querySelector<HTMLElement>(`[data-conversation="${mail.selectedId}"]`)?.focus({ preventScroll: true });
}

// The arrows move the list's selection only where they would otherwise scroll it or the page, not
// inside a menu, a list box or the reader's text.
function arrowsMoveSelection(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return true;
  return target === document.body || target.closest("[data-conversation]") !== null;
}

function keyTable(mail: PageActions, targets: ShortcutTargets): Record<string, () => unknown> {
  return {
    c: () => mail.startNewMessage(),
    "/": () => targets.focusSearch(),
    j: () => moveSelection(mail, 1),
    k: () => moveSelection(mail, -1),
    e: () => mail.archive(),
    "#": () => mail.trash(),
    Delete: () => mail.trash(),
    s: () => mail.toggleFlag(),
    u: () => mail.markUnread(),
    r: () => targets.reply(),
  };
}

export function keyHandler(mail: PageActions, targets: ShortcutTargets): (event: KeyboardEvent) => void {
  const table = keyTable(mail, targets);
  return (event) => {
    const text = isTextField(event.target);
    const arrow = event.key === "ArrowLeft" || event.key === "ArrowRight";
    if (event.altKey && arrow && !text && !dialogOpen()) {
      event.preventDefault();
      start(event.key === "ArrowLeft" ? mail.goBack : mail.goForward);
      return;
    }
    if (event.key === "F5" || (hasModKey(event) && event.key.toLowerCase() === "r")) {
      event.preventDefault();
      start(mail.refresh);
      return;
    }
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "k") {
      event.preventDefault();
      mail.paletteOpen = !mail.paletteOpen;
      return;
    }
    if (event.ctrlKey || event.metaKey || event.altKey || text || dialogOpen()) return;
    if ((event.key === "ArrowDown" || event.key === "ArrowUp") && arrowsMoveSelection(event.target)) {
      event.preventDefault();
      start(() => moveSelection(mail, event.key === "ArrowDown" ? 1 : -1));
      return;
    }
    const action = table[event.key];
    if (!action) return;
    event.preventDefault();
    start(action);
  };
}

/** A key the shell reports; the page acts on it only where its own listener never hears it: in a message's frame. */
export function frameKeyHandler(
  onKey: (event: KeyboardEvent) => void,
): (event: NativeEvent<{ key?: unknown; ctrl?: unknown; alt?: unknown; meta?: unknown; shift?: unknown } | null>) => void {
  return ({ payload }) => {
    if (typeof payload?.key !== "string" || !(document.activeElement instanceof HTMLIFrameElement)) return;
    onKey(
      new KeyboardEvent("keydown", {
        key: payload.key,
        ctrlKey: payload.ctrl === true,
        altKey: payload.alt === true,
        metaKey: payload.meta === true,
        shiftKey: payload.shift === true,
        cancelable: true,
      }),
    );
  };
}

const BACK_BUTTON = 3;
const FORWARD_BUTTON = 4;

function navigate(mail: PageActions, back: boolean): void {
  if (!dialogOpen()) start(back ? mail.goBack : mail.goForward);
}

/** For both presses and releases: the web view never goes back or forward by itself. */
export function mouseHandler(mail: PageActions): (event: MouseEvent) => void {
  return (event) => {
    if (event.button !== BACK_BUTTON && event.button !== FORWARD_BUTTON) return;
    event.preventDefault();
    if (event.type === "mouseup") navigate(mail, event.button === BACK_BUTTON);
  };
}

/** The same buttons' releases as the shell reports them, where the page never sees them itself. */
export function navigationButtonHandler(mail: PageActions): (event: NativeEvent<{ button?: unknown } | null>) => void {
  return ({ payload }) => {
    if (payload?.button === "back" || payload?.button === "forward") navigate(mail, payload.button === "back");
  };
}

function insideTextField(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest('input, textarea, [contenteditable="true"], [contenteditable=""]') !== null;
}

/** The web view's own right-click menu stays for text fields only; the page's menus show elsewhere. */
export function keepNativeMenuToTextFields(win: Window = window): void {
  win.addEventListener("contextmenu", (event) => {
    if (event.isTrusted && !insideTextField(event.target)) event.preventDefault();
  });
}
