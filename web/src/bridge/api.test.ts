// The shell form of the bridge: what each call hands the injected object, and the subscriptions.
import { describe, expect, it, vi } from "vitest";
import { MAX_ATTACHMENT_BYTES, shellBackend, type BackendApi } from "./api";
import type { NativeBridge, NativeChannel, NativeEvent } from "./native";

function fakeNative() {
  const listeners = new Map<number, { event: string; handler: (e: NativeEvent) => void }>();
  const channels: ((piece: unknown) => void)[] = [];
  let nextId = 1;
  const native = {
    invoke: vi.fn(async (_command: string, _args?: Record<string, unknown>) => null as unknown),
    invokeRaw: vi.fn(async (_command: string, _body: ArrayBuffer, _headers: Record<string, string>) => null as unknown),
    channel: vi.fn((onMessage: (piece: unknown) => void): NativeChannel => {
      const id = channels.push(onMessage);
      return { id, toJSON: () => ({ channel: id }) };
    }),
    listen: vi.fn(async (event: string, handler: (e: NativeEvent) => void) => {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    }),
    unlisten: vi.fn(async (_event: string, id: number) => void listeners.delete(id)),
    window: {} as NativeBridge["window"],
    appVersion: async () => "0.0.0",
  };
  const raise = (event: string, payload: unknown) => {
    for (const [id, l] of listeners) if (l.event === event) l.handler({ event, id, payload });
  };
  return { native, channels, raise, listeners };
}

/** Every command method of a back end, by name. */
function commandMethods(api: BackendApi): [string, (args?: object) => Promise<unknown>][] {
  const entries: [string, unknown][] = Object.entries(api);
  return entries.flatMap(([name, method]) =>
    typeof method === "function" && !["stageAttachment", "onChange", "onNotice", "onAiChange"].includes(name)
      ? [[name, method as (args?: object) => Promise<unknown>]]
      : [],
  );
}

describe("command calls", () => {
  it("calls, for every method, the command of its name in snake_case", async () => {
    const { native } = fakeNative();
    const methods = commandMethods(shellBackend(native as unknown as NativeBridge));
    for (const [, run] of methods) await run({});
    const snake = (name: string) => name.replace(/[A-Z]/g, (letter) => "_" + letter.toLowerCase());
    expect(native.invoke.mock.calls.map(([command]) => command)).toEqual(methods.map(([method]) => snake(method)));
    expect(native.invoke.mock.calls.map(([command]) => command)).toEqual(
      expect.arrayContaining(["list_conversations", "one_time_code", "ai_set_gpu_card", "remote_images"]),
    );
  });

  const view = { kind: "role", role: "inbox" } as const;
  const draft = { accountId: 1, to: [], cc: [], subject: "s", text: "t" };
  it.each([
    ["listConversations", { view, unreadOnly: false }, "list_conversations", { view, unreadOnly: false }],
    ["listConversations", { view, unreadOnly: false, before: undefined }, "list_conversations", { view, unreadOnly: false }],
    ["listConversations", { view, unreadOnly: true, before: [100, 7] }, "list_conversations", { view, unreadOnly: true, before: [100, 7] }],
    ["setSetting", { key: "block_images", value: null }, "set_setting", { key: "block_images", value: null }],
    ["saveDraft", { id: null, accountId: 2, subject: "Hi", recipients: "Ada", payload: "{}" }, "save_draft", { id: null, accountId: 2, subject: "Hi", recipients: "Ada", payload: "{}" }],
    ["setMaskedState", { accountId: 3, id: "m1", to: "disabled" }, "set_masked_state", { accountId: 3, id: "m1", to: "disabled" }],
    ["moveToFolder", { id: 5, view, to: 201 }, "move_to_folder", { id: 5, view, to: 201 }],
    ["sendMail", { draft }, "send_mail", { draft }],
    ["listAccounts", undefined, "list_accounts", {}],
    ["suggestPeople", { query: "ad", accountId: null }, "suggest_people", { query: "ad", accountId: null }],
  ])("%s %j", async (method, given, command, args) => {
    const { native } = fakeNative();
    const run = new Map(commandMethods(shellBackend(native as unknown as NativeBridge))).get(method)!;
    await run(given);
    expect(native.invoke).toHaveBeenCalledWith(command, args);
    expect(Object.keys(native.invoke.mock.calls[0][1]!)).toEqual(Object.keys(args));
  });

  it("passes records back exactly as received", async () => {
    const { native } = fakeNative();
    const moved = { messageIds: [4, 5], from: 1, to: 2, extra: "kept" };
    await shellBackend(native as unknown as NativeBridge).undoMove({ moved });
    expect(native.invoke.mock.calls[0][1]!.moved).toBe(moved);
  });

  it("returns the shell's answer and rejection unchanged", async () => {
    const { native } = fakeNative();
    native.invoke.mockResolvedValueOnce([{ id: 1 }]).mockRejectedValueOnce("Something went wrong. Try again.");
    const api = shellBackend(native as unknown as NativeBridge);
    await expect(api.listAccounts()).resolves.toEqual([{ id: 1 }]);
    await expect(api.syncNow()).rejects.toBe("Something went wrong. Try again.");
  });
});

describe("streaming calls", () => {
  it("sends a fresh channel under onPiece and hands each piece on, past a throwing handler", async () => {
    const { native, channels } = fakeNative();
    const pieces: string[] = [];
    const handler = (piece: string) => {
      pieces.push(piece);
      if (piece === "boom") throw new Error("handler failed");
    };
    vi.spyOn(console, "error").mockImplementation(() => {});
    const api = shellBackend(native as unknown as NativeBridge);
    await api.aiDraftReply({ conversationId: 9, instruction: null, token: 1234, onPiece: handler });
    const args = native.invoke.mock.calls[0][1]!;
    expect(native.invoke.mock.calls[0][0]).toBe("ai_draft_reply");
    expect(Object.keys(args)).toEqual(["conversationId", "instruction", "token", "onPiece"]);
    expect(JSON.parse(JSON.stringify(args))).toEqual({ conversationId: 9, instruction: null, token: 1234, onPiece: { channel: 1 } });
    channels[0]("Hello ");
    channels[0]("boom");
    channels[0]("world");
    expect(pieces).toEqual(["Hello ", "boom", "world"]);

    await api.aiSummarise({ conversationId: 9, token: 1235, onPiece: handler });
    expect(native.channel).toHaveBeenCalledTimes(2);
  });
});

describe("staging an attachment", () => {
  it("sends the bytes as an ArrayBuffer with percent-encoded headers", async () => {
    const { native } = fakeNative();
    const file = new File([new Uint8Array([1, 2, 3])], "Q3 plan – ü.pdf", { type: "application/pdf" });
    await shellBackend(native as unknown as NativeBridge).stageAttachment(file);
    const [command, body, headers] = native.invokeRaw.mock.calls[0];
    expect(command).toBe("stage_attachment");
    expect(body).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(body)]).toEqual([1, 2, 3]);
    expect(headers).toEqual({ "x-file-name": "Q3%20plan%20%E2%80%93%20%C3%BC.pdf", "x-file-type": "application%2Fpdf" });
  });

  it("sends an empty type for a file of unknown type", async () => {
    const { native } = fakeNative();
    await shellBackend(native as unknown as NativeBridge).stageAttachment(new File(["x"], "notes"));
    expect(native.invokeRaw.mock.calls[0][2]["x-file-type"]).toBe("");
  });

  it("refuses a file over the limit without reading it", async () => {
    const { native } = fakeNative();
    const file = new File(["x"], "huge.iso");
    Object.defineProperty(file, "size", { value: MAX_ATTACHMENT_BYTES + 1 });
    const read = vi.spyOn(file, "arrayBuffer");
    await expect(shellBackend(native as unknown as NativeBridge).stageAttachment(file)).rejects.toBe("huge.iso is too large to send. The limit is 25 MB.");
    expect(read).not.toHaveBeenCalled();
    expect(native.invokeRaw).not.toHaveBeenCalled();

    const limit = new File(["x"], "limit.bin");
    Object.defineProperty(limit, "size", { value: MAX_ATTACHMENT_BYTES });
    await shellBackend(native as unknown as NativeBridge).stageAttachment(limit);
    expect(native.invokeRaw).toHaveBeenCalledTimes(1);
  });
});

describe("subscriptions", () => {
  it("hears both change events with one handler and removes both listeners", async () => {
    const { native, raise, listeners } = fakeNative();
    const handler = vi.fn();
    const stop = await shellBackend(native as unknown as NativeBridge).onChange(handler);
    raise("mail-changed", 1);
    raise("sync-status", 2);
    expect(handler.mock.calls.map(([e]) => e.event)).toEqual(["mail-changed", "sync-status"]);
    stop();
    raise("mail-changed", 1);
    raise("sync-status", 2);
    expect(handler).toHaveBeenCalledTimes(2);
    expect(listeners.size).toBe(0);
  });

  it("gives notice handlers the sentence alone, and AI handlers the record", async () => {
    const { native, raise } = fakeNative();
    const api = shellBackend(native as unknown as NativeBridge);
    const notice = vi.fn();
    const ai = vi.fn();
    await api.onNotice(notice);
    const stopAi = await api.onAiChange(ai);
    raise("mail-notice", "That didn't work, so it's been undone. No.");
    raise("ai-changed", null);
    expect(notice).toHaveBeenCalledWith("That didn't work, so it's been undone. No.");
    expect(ai.mock.calls[0][0]).toMatchObject({ event: "ai-changed", payload: null });
    stopAi();
    raise("ai-changed", null);
    expect(ai).toHaveBeenCalledTimes(1);
  });
});
