// The one object through which the page reaches the back end, and its form inside the desktop shell.
import type { NativeBridge, NativeEvent } from "./native";
import limits from "./limits.json";
import type * as T from "./types";

export type Unsubscribe = () => void;
export type PieceHandler = (piece: string) => void;

/** A command the page calls through `BackendApi`. */
export type CommandName = Exclude<keyof T.Commands, T.DirectCommand>;

/** A command's method name: its wire name in camelCase (`list_conversations` is `listConversations`). */
export type MethodName<C extends string> = C extends `${infer Head}_${infer Rest}`
  ? `${Head}${Capitalize<MethodName<Rest>>}`
  : C;

/** A command's argument object as the page hands it over: a piece handler where the wire carries a channel. */
export type PageArgs<A> = { [K in keyof A]: A[K] extends T.PieceChannel ? PieceHandler : A[K] };

type ArgsOf<C extends CommandName> = PageArgs<T.Commands[C]["args"]>;
type AnswerOf<C extends CommandName> = T.Commands[C]["answer"];

/** One command's method; a command without arguments may be called without the empty object. */
export type CommandMethod<C extends CommandName> = (
  ...args: [T.Commands[C]["args"]] extends [T.NoArgs] ? [args?: ArgsOf<C>] : [args: ArgsOf<C>]
) => Promise<AnswerOf<C>>;

export type CommandMethods = { [C in CommandName as MethodName<C>]: CommandMethod<C> };

/** Every operation the page asks of the back end; each answers a promise. */
export interface BackendApi extends CommandMethods {
  stageAttachment(file: File): Promise<T.StagedFile>;

  /** "mail-changed" and "sync-status", both to `handler`. */
  onChange(handler: (event: NativeEvent) => void): Promise<Unsubscribe>;
  /** "mail-notice": the handler receives the sentence alone. */
  onNotice(handler: (sentence: string) => void): Promise<Unsubscribe>;
  /** "ai-changed". */
  onAiChange(handler: (event: NativeEvent<null>) => void): Promise<Unsubscribe>;
}

/** The largest file the back end stages for sending; the back end reads the same file. */
export const MAX_ATTACHMENT_BYTES: number = limits.stagedFileBytes;

/** The refusal for a file too large to send, or null when it may be staged. */
export function oversizeRefusal(file: File): string | null {
  return file.size > MAX_ATTACHMENT_BYTES
    ? `${file.name} is too large to send. The limit is 25 MB.`
    : null;
}

// encodeURIComponent throws on a lone surrogate; such a name is sent with it replaced.
function encodeHeader(text: string): string {
  return encodeURIComponent(text.toWellFormed());
}

function isPieceHandler(value: unknown): value is PieceHandler {
  return typeof value === "function";
}

/**
 * Calls `command` through the shell with the page's argument object: keys given as undefined are
 * left out, and a piece handler travels as a fresh channel that feeds it.
 */
function invokeCommand<C extends CommandName>(
  native: NativeBridge,
  command: C,
  args: ArgsOf<C> | undefined,
): Promise<AnswerOf<C>> {
  const wire: Record<string, unknown> = {};
  const entries: [string, unknown][] = Object.entries(args ?? {});
  for (const [key, value] of entries) {
    if (value === undefined) continue;
    wire[key] = isPieceHandler(value)
      ? native.channel((piece) => {
          try {
            value(piece as string);
          } catch (error) {
            console.error(error);
          }
        })
      : value;
  }
  return native.invoke<AnswerOf<C>>(command, wire);
}

/** `BackendApi` over the shell's injected object. */
export function shellBackend(native: NativeBridge): BackendApi {
  const call = <C extends CommandName>(command: C, args: ArgsOf<C> | undefined) => invokeCommand(native, command, args);
  return {
    listAccounts: (args) => call("list_accounts", args),
    addAccount: (args) => call("add_account", args),
    updateAccount: (args) => call("update_account", args),
    cancelSignIn: (args) => call("cancel_sign_in", args),
    reconnectAccount: (args) => call("reconnect_account", args),
    findMailServers: (args) => call("find_mail_servers", args),
    sendingAddresses: (args) => call("sending_addresses", args),
    addPasswordAccount: (args) => call("add_password_account", args),
    reconnectWithPassword: (args) => call("reconnect_with_password", args),
    removeAccount: (args) => call("remove_account", args),
    listFolders: (args) => call("list_folders", args),
    listConversations: (args) => call("list_conversations", args),
    getConversation: (args) => call("get_conversation", args),
    setRead: (args) => call("set_read", args),
    setFlagged: (args) => call("set_flagged", args),
    markFolderRead: (args) => call("mark_folder_read", args),
    moveToRole: (args) => call("move_to_role", args),
    moveToFolder: (args) => call("move_to_folder", args),
    undoMove: (args) => call("undo_move", args),
    snooze: (args) => call("snooze", args),
    undoSnooze: (args) => call("undo_snooze", args),
    sendMail: (args) => call("send_mail", args),
    cancelSend: (args) => call("cancel_send", args),
    listScheduled: (args) => call("list_scheduled", args),
    saveDraft: (args) => call("save_draft", args),
    listDrafts: (args) => call("list_drafts", args),
    deleteDraft: (args) => call("delete_draft", args),
    suggestPeople: (args) => call("suggest_people", args),
    search: (args) => call("search", args),
    undoSave: (args) => call("undo_save", args),
    accountNotifications: (args) => call("account_notifications", args),
    setAccountNotifications: (args) => call("set_account_notifications", args),
    autostartEnabled: (args) => call("autostart_enabled", args),
    updateState: (args) => call("update_state", args),
    checkForUpdates: (args) => call("check_for_updates", args),
    restartToUpdate: (args) => call("restart_to_update", args),
    chooseMailApp: (args) => call("choose_mail_app", args),
    setAutostart: (args) => call("set_autostart", args),
    getSetting: (args) => call("get_setting", args),
    setSetting: (args) => call("set_setting", args),
    listMasked: (args) => call("list_masked", args),
    refreshMasked: (args) => call("refresh_masked", args),
    createMasked: (args) => call("create_masked", args),
    setMaskedState: (args) => call("set_masked_state", args),
    saveAttachment: (args) => call("save_attachment", args),
    rawMessage: (args) => call("raw_message", args),
    storageUse: (args) => call("storage_use", args),
    clearStorage: (args) => call("clear_storage", args),
    saveRawMessage: (args) => call("save_raw_message", args),
    unsubscribe: (args) => call("unsubscribe", args),
    syncNow: (args) => call("sync_now", args),
    aiStatus: (args) => call("ai_status", args),
    aiSetFeature: (args) => call("ai_set_feature", args),
    aiRemoveDownloads: (args) => call("ai_remove_downloads", args),
    aiSetGpu: (args) => call("ai_set_gpu", args),
    aiSetGpuCard: (args) => call("ai_set_gpu_card", args),
    searchMeaning: (args) => call("search_meaning", args),
    aiSummarise: (args) => call("ai_summarise", args),
    aiDraftReply: (args) => call("ai_draft_reply", args),
    aiCancel: (args) => call("ai_cancel", args),
    aiDraftNew: (args) => call("ai_draft_new", args),
    aiWarm: (args) => call("ai_warm", args),
    oneTimeCode: (args) => call("one_time_code", args),
    remoteImages: (args) => call("remote_images", args),
    remoteImageRefusals: (args) => call("remote_image_refusals", args),

    stageAttachment: async (file: File) => {
      // Refused before the bytes are read, so a huge file never fills the page's memory.
      const refusal = oversizeRefusal(file);
      if (refusal) throw refusal;
      const body = await file.arrayBuffer();
      return native.invokeRaw<T.StagedFile>("stage_attachment", body, {
        "x-file-name": encodeHeader(file.name),
        "x-file-type": encodeHeader(file.type),
      });
    },

    onChange: async (handler) => {
      const [changed, status] = await Promise.all([
        native.listen("mail-changed", handler),
        native.listen("sync-status", handler),
      ]);
      return () => {
        void native.unlisten("mail-changed", changed);
        void native.unlisten("sync-status", status);
      };
    },
    onNotice: (handler) => subscribe(native, "mail-notice", (event) => handler(event.payload as string)),
    onAiChange: (handler) => subscribe(native, "ai-changed", handler as (event: NativeEvent) => void),
  };
}

async function subscribe(
  native: NativeBridge,
  event: string,
  handler: (event: NativeEvent) => void,
): Promise<Unsubscribe> {
  const id = await native.listen(event, handler);
  return () => void native.unlisten(event, id);
}
