// The contract between the page and the desktop shell: the object the shell injects into the page.
//
// Wire form, page side:
//
// - The shell injects one object as `window.envelarkNative` (see `NATIVE_GLOBAL`) into the top
//   frame before any page script runs (a user script at document start). Its presence is the flag
//   that the page runs inside the shell; a plain browser has no such property, and the page then
//   talks to its demo back end. Subframes never get it.
// - Every promise that rejects does so with the error text itself (a `string`), never an `Error`
//   object: for the program's commands that is the one user sentence the back end produced
//   ("Something went wrong. Try again."), passed on unchanged.
// - JSON travels as text between page and shell: the object serialises arguments with
//   `JSON.stringify` (so keys whose value is `undefined` are left out, and `null` stays `null`)
//   and parses the answer with `JSON.parse`.

/** The property of `window` that holds the injected object. */
export const NATIVE_GLOBAL = "envelarkNative";

/**
 * The attribute that marks a drag region of the page's own title bar. The page itself handles the
 * press and calls `NativeWindow.startDragging` or `NativeWindow.toggleMaximize`; the shell only
 * carries the call out. Values: "" or "true" (only this element drags, not its children), "deep"
 * (the whole subtree drags), "false" (this element and its subtree never drag).
 */
export const DRAG_REGION_ATTRIBUTE = "data-drag-region";

/** The event the shell raises (payload null) whenever the main window's size changes. */
export const WINDOW_RESIZED_EVENT = "window-resized";

/**
 * The event the shell raises (payload `{address}`) when the user followed a link whose address has
 * the message frame's link scheme: such links are handled by the page, never opened elsewhere.
 */
export const FRAME_LINK_EVENT = "frame-link";

/**
 * The event the shell raises (payload `{x, y}`, the pointer's place on the page in CSS pixels) for
 * a right click that no script of the page answered, outside a text field (in a message frame,
 * whose script never runs). The web view shows no menu of its own for it.
 */
export const MENU_REQUESTED_EVENT = "menu-requested";

/**
 * The event the shell raises (payload `{button}`, "back" or "forward") when the mouse's back or
 * forward button is released anywhere over the page. The web view passes neither their presses nor
 * their releases to the page's scripts, and never navigates for them itself.
 */
export const NAVIGATION_BUTTON_EVENT = "navigation-button";

/**
 * The event the shell raises (payload `{key, ctrl, alt, meta, shift}`) for a key pressed in the web
 * view, before the page sees it. With the focus in a message frame, whose script never runs, it is
 * the page's only news of the key.
 */
export const KEY_PRESSED_EVENT = "key-pressed";

/** What an event listener receives: the event's name, the listener's id and the payload. */
export interface NativeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

/**
 * A one-way channel from the back end to the page, made by `NativeBridge.channel` for one
 * streaming command call and passed inside that call's argument object (under `onPiece`).
 *
 * Its `toJSON` gives `{"channel": id}`, so the command's argument text holds, for example,
 * `{"conversationId":7,"token":1712345678901,"onPiece":{"channel":3}}`; the native side sends
 * pieces to channel 3 while the command runs. Each piece is one JSON value (for the AI commands a
 * JSON text string to append). The object calls `onMessage` once per piece, one at a time, in the
 * order the back end sent them, even when they cross the boundary out of order; an exception thrown
 * by `onMessage` is caught and does not stop later pieces. Every piece sent before the command
 * answered is delivered before the command's promise settles. The channel is dropped when its
 * command's promise settles.
 */
export interface NativeChannel {
  readonly id: number;
  toJSON(): { channel: number };
}

/** The shell's operations on the window the page is in (the main window). */
export interface NativeWindow {
  minimize(): Promise<void>;
  /** Maximises a normal window and restores a maximised one. */
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  isMaximized(): Promise<boolean>;
  /**
   * Starts moving the window with the pointer. The page calls it synchronously from the
   * `mousedown` handler of a primary-button press on a drag region (click count 1), after
   * `preventDefault`; the shell uses the press in progress (its button, position and time) to begin
   * the native move. A double press (click count 2) calls `toggleMaximize` instead.
   */
  startDragging(): Promise<void>;
}

/** The injected object. */
export interface NativeBridge {
  /**
   * Calls the back-end command `command` (snake_case, such as "list_conversations") with `args`,
   * a JSON object of camelCase keys (absent means `{}`). Resolves with the command's JSON answer
   * (`null` for commands that answer nothing); rejects with the error text.
   */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;

  /**
   * Calls `command` with raw bytes as its request body instead of an argument object, plus
   * request headers (names lower-case; values plain ASCII, already percent-encoded where they
   * carry other text). The body is always an `ArrayBuffer`, never a `Blob` or `File` (a Blob body
   * crashes the web view's UI process). Resolves and rejects as `invoke`.
   * Used by "stage_attachment" with the headers "x-file-name" and "x-file-type".
   */
  invokeRaw<T = unknown>(
    command: string,
    body: ArrayBuffer,
    headers: Record<string, string>,
  ): Promise<T>;

  /** Makes a new streaming channel whose pieces go to `onMessage` (see `NativeChannel`). */
  channel(onMessage: (piece: unknown) => void): NativeChannel;

  /**
   * Registers `handler` for the back-end event `event` (kebab-case, such as "mail-changed"),
   * raised for any window of the application. Resolves, once the listener is in place, with the
   * listener's id.
   */
  listen<T = unknown>(event: string, handler: (event: NativeEvent<T>) => void): Promise<number>;

  /** Removes the listener `id` of `event`; an unknown id does nothing. */
  unlisten(event: string, id: number): Promise<void>;

  /** The main window's operations. */
  readonly window: NativeWindow;

  /** The application's version, such as "1.4.2". */
  appVersion(): Promise<string>;
}

declare global {
  interface Window {
    envelarkNative?: NativeBridge;
  }
}

/** The injected object, or undefined outside the shell. */
export function nativeBridge(): NativeBridge | undefined {
  return typeof window === "undefined" ? undefined : window[NATIVE_GLOBAL];
}
