// The window-wide keys and mouse buttons: which rule answers, inside text fields and with a dialog open.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { frameKeyHandler, keepNativeMenuToTextFields, keyHandler, mouseHandler, navigationButtonHandler } from "./shortcuts";

function fakeMail() {
  return {
    goBack: vi.fn(),
    goForward: vi.fn(),
    refresh: vi.fn(),
    startNewMessage: vi.fn(),
    selectNeighbour: vi.fn(),
    archive: vi.fn(),
    trash: vi.fn(),
    toggleFlag: vi.fn(),
    markUnread: vi.fn(),
    paletteOpen: false,
    selectedId: null as number | null,
  };
}

let mail: ReturnType<typeof fakeMail>;
const targets = { focusSearch: vi.fn(), reply: vi.fn() };
let field: HTMLInputElement;
const flush = () => new Promise((done) => setTimeout(done));

function press(key: string, options: KeyboardEventInit = {}, target: EventTarget = document.body) {
  const event = new KeyboardEvent("keydown", { key, cancelable: true, bubbles: true, ...options });
  Object.defineProperty(event, "target", { value: target });
  keyHandler(mail as never, targets)(event);
  return event.defaultPrevented;
}

beforeEach(() => {
  mail = fakeMail();
  vi.clearAllMocks();
  field = document.createElement("input");
  document.body.append(field);
});
afterEach(() => {
  document.body.innerHTML = "";
});

describe("keys", () => {
  it.each([
    ["c", "startNewMessage", []],
    ["j", "selectNeighbour", [1]],
    ["k", "selectNeighbour", [-1]],
    ["e", "archive", []],
    ["#", "trash", []],
    ["Delete", "trash", []],
    ["s", "toggleFlag", []],
    ["u", "markUnread", []],
  ] as const)("%s calls %s", async (key, action, args) => {
    expect(press(key)).toBe(true);
    await flush();
    expect(mail[action]).toHaveBeenCalledWith(...args);
  });

  it("moves the selection with the arrows from the list or from nowhere, and the focus ring with it", async () => {
    document.body.insertAdjacentHTML(
      "beforeend",
      '<button data-conversation="1"></button><button data-conversation="2"></button><div role="menu"><span id="item"></span></div>',
    );
    const [first, second] = document.querySelectorAll<HTMLElement>("[data-conversation]");
    mail.selectNeighbour.mockImplementation(async (step: number) => void ((mail as { selectedId: number | null }).selectedId = step > 0 ? 2 : 1));
    first.focus();
    expect(press("ArrowDown", {}, first)).toBe(true);
    await flush();
    expect(mail.selectNeighbour).toHaveBeenLastCalledWith(1);
    expect(document.activeElement).toBe(second);
    expect(press("ArrowUp")).toBe(true);
    await flush();
    expect(mail.selectNeighbour).toHaveBeenLastCalledWith(-1);
    // Inside a menu, or in a text field, the arrows stay theirs.
    expect(press("ArrowDown", {}, document.getElementById("item")!)).toBe(false);
    expect(press("ArrowDown", {}, field)).toBe(false);
    await flush();
    expect(mail.selectNeighbour).toHaveBeenCalledTimes(2);
  });

  it("focuses the search with / and replies with r", async () => {
    press("/");
    press("r");
    await flush();
    expect(targets.focusSearch).toHaveBeenCalled();
    expect(targets.reply).toHaveBeenCalled();
  });

  it("ignores Shift+C, letters typed in a text field, and letters with a modifier", async () => {
    expect(press("C", { shiftKey: true })).toBe(false);
    expect(press("j", {}, field)).toBe(false);
    expect(press("e", { ctrlKey: true })).toBe(false);
    await flush();
    expect(mail.startNewMessage).not.toHaveBeenCalled();
    expect(mail.selectNeighbour).not.toHaveBeenCalled();
    expect(mail.archive).not.toHaveBeenCalled();
  });

  it("with a dialog open: letters and Alt+arrows do nothing, refresh and the palette still answer", async () => {
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    document.body.append(dialog);
    expect(press("e")).toBe(false);
    expect(press("ArrowLeft", { altKey: true })).toBe(false);
    expect(press("F5")).toBe(true);
    expect(press("R", { ctrlKey: true })).toBe(true);
    expect(press("k", { ctrlKey: true }, field)).toBe(true);
    expect(mail.paletteOpen).toBe(true);
    expect(press("K", { metaKey: true })).toBe(true);
    expect(mail.paletteOpen).toBe(false);
    await flush();
    expect(mail.archive).not.toHaveBeenCalled();
    expect(mail.goBack).not.toHaveBeenCalled();
    expect(mail.refresh).toHaveBeenCalledTimes(2);
  });

  it("goes back and forward with Alt and the arrows, but not from a text field", async () => {
    expect(press("ArrowLeft", { altKey: true })).toBe(true);
    expect(press("ArrowRight", { altKey: true })).toBe(true);
    expect(press("ArrowLeft", { altKey: true }, field)).toBe(false);
    await flush();
    expect(mail.goBack).toHaveBeenCalledTimes(1);
    expect(mail.goForward).toHaveBeenCalledTimes(1);
  });
});

describe("mouse buttons", () => {
  const click = (type: string, button: number) => {
    const event = new MouseEvent(type, { button, cancelable: true });
    mouseHandler(mail as never)(event);
    return event.defaultPrevented;
  };

  it("go back and forward on release only, never letting the web view navigate", async () => {
    expect(click("mousedown", 3)).toBe(true);
    await flush();
    expect(mail.goBack).not.toHaveBeenCalled();
    expect(click("mouseup", 3)).toBe(true);
    expect(click("mouseup", 4)).toBe(true);
    expect(click("mouseup", 0)).toBe(false);
    await flush();
    expect(mail.goBack).toHaveBeenCalledTimes(1);
    expect(mail.goForward).toHaveBeenCalledTimes(1);
  });

  it("do nothing with a dialog open", async () => {
    document.body.append(Object.assign(document.createElement("div"), { role: "dialog" }));
    document.body.lastElementChild!.setAttribute("role", "dialog");
    expect(click("mouseup", 3)).toBe(true);
    await flush();
    expect(mail.goBack).not.toHaveBeenCalled();
  });

  // The shell's report of a release, where the web view hands the page neither press nor release.
  it.each([
    { payload: { button: "back" }, dialog: false, back: 1, forward: 0 },
    { payload: { button: "forward" }, dialog: false, back: 0, forward: 1 },
    { payload: { button: "back" }, dialog: true, back: 0, forward: 0 },
    { payload: { button: "forward" }, dialog: true, back: 0, forward: 0 },
    { payload: { button: "middle" }, dialog: false, back: 0, forward: 0 },
    { payload: null, dialog: false, back: 0, forward: 0 },
  ])("reported by the shell: $payload with a dialog open $dialog", async ({ payload, dialog, back, forward }) => {
    if (dialog) document.body.insertAdjacentHTML("beforeend", '<div role="dialog"></div>');
    navigationButtonHandler(mail as never)({ event: "navigation-button", id: 1, payload });
    await flush();
    expect(mail.goBack).toHaveBeenCalledTimes(back);
    expect(mail.goForward).toHaveBeenCalledTimes(forward);
  });
});

describe("keys the shell reports", () => {
  // Heard by the page only with the focus in a frame; elsewhere its own listener has them.
  it.each([
    { key: "Delete", focus: "frame", shift: false, action: "trash" },
    { key: "#", focus: "frame", shift: true, action: "trash" },
    { key: "s", focus: "frame", shift: false, action: "toggleFlag" },
    { key: "s", focus: "body", shift: false, action: null },
    { key: "s", focus: "field", shift: false, action: null },
  ])("$key with the focus in the $focus runs $action", async ({ key, focus, shift, action }) => {
    const frame = document.createElement("iframe");
    document.body.append(frame);
    if (focus === "frame") frame.focus();
    if (focus === "field") field.focus();
    frameKeyHandler(keyHandler(mail as never, targets))({ event: "key-pressed", id: 1, payload: { key, shift } });
    await flush();
    for (const name of ["trash", "toggleFlag"] as const) expect(mail[name]).toHaveBeenCalledTimes(name === action ? 1 : 0);
  });
});

describe("right-click rule", () => {
  it("keeps the web view's menu to text fields", () => {
    const win = new EventTarget() as unknown as Window;
    keepNativeMenuToTextFields(win);
    const menuOn = (target: Element) => {
      const event = new MouseEvent("contextmenu", { cancelable: true });
      Object.defineProperty(event, "target", { value: target });
      Object.defineProperty(event, "isTrusted", { value: true });
      win.dispatchEvent(event);
      return !event.defaultPrevented;
    };
    const editable = document.createElement("div");
    editable.setAttribute("contenteditable", "");
    const inside = document.createElement("span");
    editable.append(inside);
    expect(menuOn(field)).toBe(true);
    expect(menuOn(inside)).toBe(true);
    expect(menuOn(document.createElement("div"))).toBe(false);
  });
});
