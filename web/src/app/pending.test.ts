// Requests from outside the page: what is taken from the slots at start and on events, and what the back end is told.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { nextTick } from "vue";
import type { NativeBridge } from "../bridge/native";
import type { PendingCompose } from "../bridge/types";
import { composeRequestOf, runPendingRequests } from "./pending";
import { freshStores, row } from "./stores/fixtures";
import type { ComposeStore } from "./stores/compose";
import type { ListStore } from "./stores/list";
import type { ReaderStore } from "./stores/reader";

let compose: ComposeStore;
let list: ListStore;
let reader: ReaderStore;

function fakeShell(slots: { open?: number | null; compose?: PendingCompose | null }) {
  const handlers = new Map<string, () => void>();
  const invoke = vi.fn(async (command: string, _args?: unknown) => {
    if (command === "take_pending_open") {
      const id = slots.open ?? null;
      slots.open = null;
      return id;
    }
    if (command === "take_pending_compose") {
      const request = slots.compose ?? null;
      slots.compose = null;
      return request;
    }
    return null;
  });
  const listen = vi.fn(async (event: string, handler: () => void) => {
    handlers.set(event, handler);
    return handlers.size;
  });
  return { native: { invoke, listen } as unknown as NativeBridge, invoke, handlers };
}

function mailWithRows() {
  list.conversations = [row(1), row(2)];
  vi.spyOn(list, "open").mockResolvedValue();
  vi.spyOn(reader, "select").mockResolvedValue();
}

beforeEach(() => {
  ({ compose, list, reader } = freshStores());
});
afterEach(() => vi.restoreAllMocks());

describe("pending requests", () => {
  it("selects a listed conversation in place, and shows All inboxes first for one not listed", async () => {
    mailWithRows();
    const shell = fakeShell({ open: 2 });
    await runPendingRequests(shell.native);
    expect(list.open).not.toHaveBeenCalled();
    expect(reader.select).toHaveBeenCalledWith(2);
    shell.handlers.get("open-conversation")!();
    await vi.waitFor(() => expect(shell.invoke).toHaveBeenCalledTimes(4));
    expect(reader.select).toHaveBeenCalledTimes(1);

    const other = fakeShell({ open: 77 });
    await runPendingRequests(other.native);
    expect(list.open).toHaveBeenCalledWith({ kind: "role", role: "inbox" }, "All inboxes");
    expect(reader.select).toHaveBeenLastCalledWith(77);
  });

  it("opens the composer on a pending mail link, subscribed before the slots are taken", async () => {
    mailWithRows();
    const shell = fakeShell({ compose: { to: ["ada@example.com"], cc: [], bcc: [], subject: null, body: null } });
    await runPendingRequests(shell.native);
    const commands = shell.invoke.mock.calls.map((call) => call[0]);
    expect(commands).toEqual(["set_open_conversation", "take_pending_open", "take_pending_compose"]);
    expect([...shell.handlers.keys()]).toEqual(["open-conversation", "compose-requested"]);
    expect(compose.composing).toEqual({ to: [{ name: null, email: "ada@example.com" }], cc: [], bcc: [], subject: "", text: "" });
  });

  it("tells the back end which conversation is shown, null when none", async () => {
    mailWithRows();
    const shell = fakeShell({});
    await runPendingRequests(shell.native);
    list.shownId = 2;
    await nextTick();
    list.shownId = null;
    await nextTick();
    const told = shell.invoke.mock.calls.filter((c) => c[0] === "set_open_conversation").map((c) => c[1]);
    expect(told).toEqual([{ id: null }, { id: 2 }, { id: null }]);
  });

  it("does nothing outside the shell", async () => {
    mailWithRows();
    await runPendingRequests(undefined);
    expect(reader.select).not.toHaveBeenCalled();
  });

  it("turns a request's texts into the composer's, missing ones empty", () => {
    expect(composeRequestOf({ to: [], cc: ["b@x.org"], bcc: ["c@x.org"], subject: "Hi", body: "Text" })).toEqual({
      to: [],
      cc: [{ name: null, email: "b@x.org" }],
      bcc: [{ name: null, email: "c@x.org" }],
      subject: "Hi",
      text: "Text",
    });
  });
});
