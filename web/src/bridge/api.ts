// The one object through which the page reaches the back end, and its form inside the desktop shell.
import type { NativeBridge, NativeEvent } from "./native";
import type * as T from "./types";

export type Unsubscribe = () => void;
export type PieceHandler = (piece: string) => void;

/** Every operation the page asks of the back end; each answers a promise. */
export interface BackendApi {
  listAccounts(): Promise<T.AccountSummary[]>;
  addAccount(service: T.SignInService, details: T.AccountDetails): Promise<T.Id>;
  updateAccount(accountId: T.Id, details: T.AccountDetails): Promise<null>;
  cancelSignIn(): Promise<null>;
  reconnectAccount(accountId: T.Id): Promise<null>;
  findMailServers(address: string): Promise<T.DiscoveryAnswer>;
  sendingAddresses(accountId: T.Id): Promise<T.SendingAddress[]>;
  addPasswordAccount(
    details: T.AccountDetails,
    address: string,
    password: string,
    servers: T.MailServers,
  ): Promise<T.Id>;
  reconnectWithPassword(accountId: T.Id, password: string): Promise<null>;
  removeAccount(accountId: T.Id): Promise<null>;
  listFolders(accountId: T.Id): Promise<T.FolderRow[]>;
  listConversations(view: T.View, unreadOnly: boolean, before?: T.Cursor): Promise<T.ConversationRow[]>;
  getConversation(id: T.Id): Promise<T.MessageDetail[]>;
  setRead(id: T.Id, read: boolean): Promise<null>;
  setFlagged(id: T.Id, flagged: boolean): Promise<null>;
  markFolderRead(folderId: T.Id): Promise<null>;
  moveToRole(id: T.Id, view: T.View, role: T.Role): Promise<T.Moved>;
  moveToFolder(id: T.Id, view: T.View, to: T.Id): Promise<T.Moved>;
  undoMove(moved: T.Moved): Promise<null>;
  snooze(id: T.Id, view: T.View, until: T.Seconds): Promise<T.Snoozed>;
  undoSnooze(snoozed: T.Snoozed): Promise<boolean>;
  sendMail(draft: T.Draft): Promise<T.Id>;
  cancelSend(op: T.Id): Promise<boolean>;
  listScheduled(): Promise<T.ScheduledSend[]>;
  saveDraft(
    id: T.Id | null,
    accountId: T.Id,
    subject: string,
    recipients: string,
    payload: string,
  ): Promise<T.Id>;
  listDrafts(): Promise<T.DraftRow[]>;
  deleteDraft(id: T.Id): Promise<null>;
  stageAttachment(file: File): Promise<T.StagedFile>;
  suggestPeople(query: string, accountId: T.Id | null): Promise<T.Person[]>;
  search(query: string): Promise<T.ConversationRow[]>;
  undoSave(): Promise<null>;
  accountNotifications(accountId: T.Id): Promise<boolean>;
  setAccountNotifications(accountId: T.Id, on: boolean): Promise<null>;
  autostartEnabled(): Promise<boolean>;
  updateState(): Promise<T.UpdateState>;
  checkForUpdates(): Promise<T.UpdateState>;
  restartToUpdate(): Promise<null>;
  chooseMailApp(): Promise<string>;
  setAutostart(on: boolean): Promise<null>;
  getSetting(key: string): Promise<string | null>;
  setSetting(key: string, value: string | null): Promise<null>;
  listMasked(accountId: T.Id): Promise<T.MaskedAddress[]>;
  refreshMasked(accountId: T.Id): Promise<T.MaskedAddress[]>;
  createMasked(accountId: T.Id, description: string): Promise<T.MaskedAddress>;
  setMaskedState(accountId: T.Id, id: string, to: T.MaskedState): Promise<null>;
  saveAttachment(id: T.Id): Promise<string>;
  rawMessage(id: T.Id): Promise<T.RawMessage>;
  storageUse(): Promise<T.StorageUse>;
  clearStorage(what: T.StorageKind): Promise<null>;
  saveRawMessage(id: T.Id): Promise<string>;
  unsubscribe(messageId: T.Id): Promise<T.UnsubscribeOutcome>;
  syncNow(): Promise<null>;
  aiStatus(): Promise<T.AiStatus>;
  aiSetFeature(feature: T.AiFeature, on: boolean): Promise<null>;
  aiRemoveDownloads(): Promise<null>;
  aiSetGpu(on: boolean): Promise<null>;
  aiSetGpuCard(card: string | null): Promise<null>;
  searchMeaning(query: string): Promise<T.ConversationRow[] | null>;
  aiSummarise(conversationId: T.Id, token: number, onPiece: PieceHandler): Promise<string>;
  aiDraftReply(
    conversationId: T.Id,
    instruction: string | null,
    token: number,
    onPiece: PieceHandler,
  ): Promise<string>;
  aiCancel(token: number): Promise<null>;
  aiDraftNew(
    accountId: T.Id,
    to: T.Person[],
    subject: string,
    notes: string,
    token: number,
    onPiece: PieceHandler,
  ): Promise<T.DraftedEmail>;
  aiWarm(): Promise<null>;
  oneTimeCode(messageId: T.Id): Promise<T.OneTimeCode | null>;
  remoteImages(): Promise<T.RemoteImages>;

  /** "mail-changed" and "sync-status", both to `handler`. */
  onChange(handler: (event: NativeEvent) => void): Promise<Unsubscribe>;
  /** "mail-notice": the handler receives the sentence alone. */
  onNotice(handler: (sentence: string) => void): Promise<Unsubscribe>;
  /** "ai-changed". */
  onAiChange(handler: (event: NativeEvent<null>) => void): Promise<Unsubscribe>;
}

type CommandName = Exclude<keyof BackendApi, "stageAttachment" | "onChange" | "onNotice" | "onAiChange">;

/**
 * The argument keys of each command method, in the order its object is built; they are also the
 * method's parameters, in order. The key "onPiece" marks a streaming call.
 */
export const COMMAND_KEYS: { readonly [M in CommandName]: readonly string[] } = {
  listAccounts: [],
  addAccount: ["service", "details"],
  updateAccount: ["accountId", "details"],
  cancelSignIn: [],
  reconnectAccount: ["accountId"],
  findMailServers: ["address"],
  sendingAddresses: ["accountId"],
  addPasswordAccount: ["details", "address", "password", "servers"],
  reconnectWithPassword: ["accountId", "password"],
  removeAccount: ["accountId"],
  listFolders: ["accountId"],
  listConversations: ["view", "unreadOnly", "before"],
  getConversation: ["id"],
  setRead: ["id", "read"],
  setFlagged: ["id", "flagged"],
  markFolderRead: ["folderId"],
  moveToRole: ["id", "view", "role"],
  moveToFolder: ["id", "view", "to"],
  undoMove: ["moved"],
  snooze: ["id", "view", "until"],
  undoSnooze: ["snoozed"],
  sendMail: ["draft"],
  cancelSend: ["op"],
  listScheduled: [],
  saveDraft: ["id", "accountId", "subject", "recipients", "payload"],
  listDrafts: [],
  deleteDraft: ["id"],
  suggestPeople: ["query", "accountId"],
  search: ["query"],
  undoSave: [],
  accountNotifications: ["accountId"],
  setAccountNotifications: ["accountId", "on"],
  autostartEnabled: [],
  updateState: [],
  checkForUpdates: [],
  restartToUpdate: [],
  chooseMailApp: [],
  setAutostart: ["on"],
  getSetting: ["key"],
  setSetting: ["key", "value"],
  listMasked: ["accountId"],
  refreshMasked: ["accountId"],
  createMasked: ["accountId", "description"],
  setMaskedState: ["accountId", "id", "to"],
  saveAttachment: ["id"],
  rawMessage: ["id"],
  storageUse: [],
  clearStorage: ["what"],
  saveRawMessage: ["id"],
  unsubscribe: ["messageId"],
  syncNow: [],
  aiStatus: [],
  aiSetFeature: ["feature", "on"],
  aiRemoveDownloads: [],
  aiSetGpu: ["on"],
  aiSetGpuCard: ["card"],
  searchMeaning: ["query"],
  aiSummarise: ["conversationId", "token", "onPiece"],
  aiDraftReply: ["conversationId", "instruction", "token", "onPiece"],
  aiCancel: ["token"],
  aiDraftNew: ["accountId", "to", "subject", "notes", "token", "onPiece"],
  aiWarm: [],
  oneTimeCode: ["messageId"],
  remoteImages: [],
};

/** The back-end command of a method: its name in snake_case (`listConversations` is `list_conversations`). */
export function commandName(method: string): string {
  return method.replace(/[A-Z]/g, (letter) => "_" + letter.toLowerCase());
}

/** The largest file the back end stages for sending. */
export const MAX_ATTACHMENT_BYTES = 26_214_400;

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

/** `BackendApi` over the shell's injected object. */
export function shellBackend(native: NativeBridge): BackendApi {
  const api: Record<string, unknown> = {};
  for (const [method, keys] of Object.entries(COMMAND_KEYS)) {
    const command = commandName(method);
    api[method] = (...values: unknown[]) => {
      const args: Record<string, unknown> = {};
      keys.forEach((key, i) => {
        if (values[i] === undefined) return;
        if (key === "onPiece") {
          const handler = values[i] as PieceHandler;
          args[key] = native.channel((piece) => {
            try {
              handler(piece as string);
            } catch (error) {
              console.error(error);
            }
          });
        } else {
          args[key] = values[i];
        }
      });
      return native.invoke(command, args);
    };
  }

  api.stageAttachment = async (file: File) => {
    // Refused before the bytes are read, so a huge file never fills the page's memory.
    const refusal = oversizeRefusal(file);
    if (refusal) throw refusal;
    const body = await file.arrayBuffer();
    return native.invokeRaw("stage_attachment", body, {
      "x-file-name": encodeHeader(file.name),
      "x-file-type": encodeHeader(file.type),
    });
  };

  api.onChange = async (handler: (event: NativeEvent) => void): Promise<Unsubscribe> => {
    const [changed, status] = await Promise.all([
      native.listen("mail-changed", handler),
      native.listen("sync-status", handler),
    ]);
    return () => {
      void native.unlisten("mail-changed", changed);
      void native.unlisten("sync-status", status);
    };
  };
  api.onNotice = (handler: (sentence: string) => void) =>
    subscribe(native, "mail-notice", (event) => handler(event.payload as string));
  api.onAiChange = (handler: (event: NativeEvent<null>) => void) =>
    subscribe(native, "ai-changed", handler as (event: NativeEvent) => void);

  return api as unknown as BackendApi;
}

async function subscribe(
  native: NativeBridge,
  event: string,
  handler: (event: NativeEvent) => void,
): Promise<Unsubscribe> {
  const id = await native.listen(event, handler);
  return () => void native.unlisten(event, id);
}
