// The records that cross the boundary between the page and the back end, as the page sees them.

/** Ids of accounts, folders, conversations, messages, attachments, drafts and queued operations. */
export type Id = number;

/** Unix seconds. */
export type Seconds = number;

export interface BrandLogo {
  glyph: string;
  colour: string;
}

export interface Person {
  name: string | null;
  email: string;
  /** Sample data only: a portrait the avatar shows instead of a fetched photo. */
  photo?: string;
  /** Sample data only: an organisation's mark. */
  logo?: BrandLogo;
}

export type Service = "google" | "fastmail" | "imap";
export type SignInService = Exclude<Service, "imap">;
export type SyncState = "syncing" | "up-to-date" | "sign-in-needed" | "offline";

export interface AccountDetails {
  label: string;
  glyph: string;
  hue: number;
  chroma: number;
}

export interface MailServers {
  imap: string;
  smtp: string;
  username: string;
}

export interface AccountSummary {
  id: Id;
  label: string;
  address: string;
  service: Service;
  glyph: string;
  hue: number;
  chroma: number;
  servers?: MailServers | null;
  unread: number;
  status: SyncState;
  statusDetail: string | null;
}

export type DiscoveryAnswer =
  // outsideDomain: a server lies outside the address's domain; ask before sending a password.
  | { kind: "servers"; servers: MailServers; outsideDomain: boolean }
  | { kind: "signInWith"; service: SignInService }
  | { kind: "needsOwnSignIn" }
  | { kind: "nothing" };

export interface SendingAddress {
  email: string;
  name: string | null;
  maskedFor?: string | null;
}

export const ROLES = ["inbox", "drafts", "sent", "archive", "spam", "trash", "custom"] as const;
export type Role = (typeof ROLES)[number];

export type View = { kind: "folder"; id: Id } | { kind: "role"; role: Role } | { kind: "flagged" };

/** A list position: the last row's `lastAt` and id. */
export type Cursor = [Seconds, Id];

export interface ConversationRow {
  id: Id;
  accountId: Id;
  subject: string;
  snippet: string;
  from: Person;
  lastAt: Seconds;
  messageCount: number;
  unreadCount: number;
  flagged: boolean;
  hasAttachments: boolean;
  brand?: string | null;
}

export interface FolderRow {
  id: Id;
  accountId: Id;
  remoteId: string;
  role: Role;
  name: string;
  unread: number;
}

export interface Attachment {
  id: Id;
  name: string;
  mimeType: string;
  size: number;
  contentId?: string | null;
}

export interface LinkCheck {
  url: string;
  shown: string;
  host: string;
}

export type Tier = "clean" | "caution" | "danger";

export interface Safety {
  tier: Tier;
  score: number;
  reasons: string[];
  linkChecks: LinkCheck[];
}

export interface AuthOutcome {
  outcome: string;
  verified: string[];
}

export interface UnsubscribeMethods {
  oneClick?: string;
  mailto?: string;
  web?: string;
}

export interface MessageDetail {
  id: Id;
  from: Person;
  to: Person[];
  cc: Person[];
  subject: string;
  snippet: string;
  sentAt: Seconds;
  unread: boolean;
  flagged: boolean;
  hasAttachments: boolean;
  bodyText: string | null;
  bodyHtml: string | null;
  attachments: Attachment[];
  maskedFor: string | null;
  safety?: Safety | null;
  replyTo: string[];
  brand?: string | null;
  auth?: AuthOutcome | null;
  listId?: string | null;
  unsubscribe: UnsubscribeMethods | null;
  unsubscribedAt?: Seconds | null;
}

export interface StorageUse {
  mail: number;
  search: number;
  ai: number;
  pictures: number;
  senders: number;
  accounts: { id: Id; emails: number; bytes: number }[];
}

export type StorageKind = "senders" | "pictures";

export type UnsubscribeOutcome = { kind: "done" } | { kind: "page"; url: string };

export interface RawMessage {
  text: string;
  size: number;
  cut: boolean;
}

export interface Moved {
  messageIds: Id[];
  from: Id;
  to: Id;
}

export interface Snoozed {
  moved: Moved;
  back: Id[];
}

export interface StagedFile {
  id: string;
  name: string;
  mimeType: string;
  size: number;
}

export interface Draft {
  accountId: Id;
  from?: string | null;
  to: Person[];
  cc: Person[];
  bcc?: Person[];
  subject: string;
  text: string;
  html?: string | null;
  attachments?: StagedFile[];
  replyTo?: Id | null;
  sendAt?: Seconds | null;
}

export interface DraftRow {
  id: Id;
  accountId: Id;
  subject: string;
  recipients: string;
  payload: string;
  updatedAt: Seconds;
}

export interface ScheduledSend {
  id: Id;
  accountId: Id;
  sendAt: Seconds;
  subject: string;
  to: Person[];
  /** Why a send that keeps failing hasn't gone yet (it is tried again at `sendAt`); null before its first try. */
  failure: string | null;
}

export type MaskedState = "pending" | "enabled" | "disabled" | "deleted";

export interface MaskedAddress {
  id: string;
  email: string;
  state: MaskedState;
  description: string;
  forDomain: string;
  createdAt: string | null;
  lastMessageAt: string | null;
}

export type UpdateState =
  | { state: "idle" }
  | { state: "checking" }
  | { state: "upToDate"; checkedAt: Seconds }
  | { state: "ready"; version: string }
  | { state: "failed"; reason: string; checkedAt: Seconds }
  | { state: "off" };

export type AiFeature = "search" | "writing";

export interface AiFeatureStatus {
  on: boolean;
  ready: boolean;
  downloaded: number;
  total: number;
  downloading: boolean;
  error: string | null;
}

export interface AiStatus {
  search: AiFeatureStatus;
  writing: AiFeatureStatus;
  gpu: boolean;
  /** Absent in the demo back end. */
  gpuFound?: string | null;
  gpus: string[];
  gpuCard: string | null;
  indexed: number;
  messages: number;
  memoryGb: number;
}

export interface DraftedEmail {
  subject: string | null;
  text: string;
}

/** How the pictures in mail are fetched: through the image proxy, or from the senders' own servers. */
export interface RemoteImages {
  proxied: boolean;
}

/** Why a picture in mail is never asked for, which happens only without an image proxy: its address is plain http, or not on the public internet. */
export type ImageRefusal = "insecure" | "private";

export interface OneTimeCode {
  shown: string;
  copied: string;
}

export interface PendingCompose {
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string | null;
  body: string | null;
}

/** What `update_ready` answers: the version waiting to be installed, or null. */
export interface UpdateReady {
  version: string;
}

/**
 * A streaming call's channel as it travels: the page hands the bridge a piece handler, and the
 * argument object carries the channel the shell made for it.
 */
export interface PieceChannel {
  channel: number;
}

/** The argument object of a command that takes none. */
export type NoArgs = Record<string, never>;

/**
 * Every command that takes a JSON argument object: its wire name, the object's keys exactly as
 * the back end reads them, and what it answers. `stage_attachment` is not here: it carries raw
 * bytes, not an object.
 */
export interface Commands {
  list_accounts: { args: NoArgs; answer: AccountSummary[] };
  add_account: { args: { service: SignInService; details: AccountDetails }; answer: Id };
  update_account: { args: { accountId: Id; details: AccountDetails }; answer: null };
  cancel_sign_in: { args: NoArgs; answer: null };
  reconnect_account: { args: { accountId: Id }; answer: null };
  find_mail_servers: { args: { address: string }; answer: DiscoveryAnswer };
  sending_addresses: { args: { accountId: Id }; answer: SendingAddress[] };
  add_password_account: {
    args: { details: AccountDetails; address: string; password: string; servers: MailServers };
    answer: Id;
  };
  reconnect_with_password: { args: { accountId: Id; password: string }; answer: null };
  remove_account: { args: { accountId: Id }; answer: null };
  list_folders: { args: { accountId: Id }; answer: FolderRow[] };
  /** `before` is left out for the first page. */
  list_conversations: { args: { view: View; unreadOnly: boolean; before?: Cursor }; answer: ConversationRow[] };
  get_conversation: { args: { id: Id }; answer: MessageDetail[] };
  set_read: { args: { id: Id; read: boolean }; answer: null };
  set_flagged: { args: { id: Id; flagged: boolean }; answer: null };
  mark_folder_read: { args: { folderId: Id }; answer: null };
  move_to_role: { args: { id: Id; view: View; role: Role }; answer: Moved };
  move_to_folder: { args: { id: Id; view: View; to: Id }; answer: Moved };
  /** The record `move_to_role` or `move_to_folder` answered, passed back as received. */
  undo_move: { args: { moved: Moved }; answer: null };
  snooze: { args: { id: Id; view: View; until: Seconds }; answer: Snoozed };
  undo_snooze: { args: { snoozed: Snoozed }; answer: boolean };
  send_mail: { args: { draft: Draft }; answer: Id };
  cancel_send: { args: { op: Id }; answer: boolean };
  list_scheduled: { args: NoArgs; answer: ScheduledSend[] };
  save_draft: {
    args: { id: Id | null; accountId: Id; subject: string; recipients: string; payload: string };
    answer: Id;
  };
  list_drafts: { args: NoArgs; answer: DraftRow[] };
  delete_draft: { args: { id: Id }; answer: null };
  suggest_people: { args: { query: string; accountId: Id | null }; answer: Person[] };
  search: { args: { query: string }; answer: ConversationRow[] };
  undo_save: { args: NoArgs; answer: null };
  account_notifications: { args: { accountId: Id }; answer: boolean };
  set_account_notifications: { args: { accountId: Id; on: boolean }; answer: null };
  autostart_enabled: { args: NoArgs; answer: boolean };
  update_state: { args: NoArgs; answer: UpdateState };
  check_for_updates: { args: NoArgs; answer: UpdateState };
  restart_to_update: { args: NoArgs; answer: null };
  choose_mail_app: { args: NoArgs; answer: string };
  set_autostart: { args: { on: boolean }; answer: null };
  get_setting: { args: { key: string }; answer: string | null };
  /** A null `value` removes the setting. */
  set_setting: { args: { key: string; value: string | null }; answer: null };
  list_masked: { args: { accountId: Id }; answer: MaskedAddress[] };
  refresh_masked: { args: { accountId: Id }; answer: MaskedAddress[] };
  create_masked: { args: { accountId: Id; description: string }; answer: MaskedAddress };
  set_masked_state: { args: { accountId: Id; id: string; to: MaskedState }; answer: null };
  save_attachment: { args: { id: Id }; answer: string };
  raw_message: { args: { id: Id }; answer: RawMessage };
  storage_use: { args: NoArgs; answer: StorageUse };
  clear_storage: { args: { what: StorageKind }; answer: null };
  save_raw_message: { args: { id: Id }; answer: string };
  unsubscribe: { args: { messageId: Id }; answer: UnsubscribeOutcome };
  sync_now: { args: NoArgs; answer: null };
  ai_status: { args: NoArgs; answer: AiStatus };
  ai_set_feature: { args: { feature: AiFeature; on: boolean }; answer: null };
  ai_remove_downloads: { args: NoArgs; answer: null };
  ai_set_gpu: { args: { on: boolean }; answer: null };
  ai_set_gpu_card: { args: { card: string | null }; answer: null };
  /** Null when search by meaning can't answer. */
  search_meaning: { args: { query: string }; answer: ConversationRow[] | null };
  ai_summarise: { args: { conversationId: Id; token: number; onPiece: PieceChannel }; answer: string };
  ai_draft_reply: {
    args: { conversationId: Id; instruction: string | null; token: number; onPiece: PieceChannel };
    answer: string;
  };
  ai_cancel: { args: { token: number }; answer: null };
  ai_draft_new: {
    args: { accountId: Id; to: Person[]; subject: string; notes: string; token: number; onPiece: PieceChannel };
    answer: DraftedEmail;
  };
  ai_warm: { args: NoArgs; answer: null };
  one_time_code: { args: { messageId: Id }; answer: OneTimeCode | null };
  remote_images: { args: NoArgs; answer: RemoteImages };
  /** For each address, in order; null for one that may be asked for. */
  remote_image_refusals: { args: { urls: string[] }; answer: (ImageRefusal | null)[] };

  // Called through the shell's invocation directly, not through `BackendApi`.
  take_pending_open: { args: NoArgs; answer: Id | null };
  take_pending_compose: { args: NoArgs; answer: PendingCompose | null };
  set_open_conversation: { args: { id: Id | null }; answer: null };
  update_ready: { args: NoArgs; answer: UpdateReady | null };
  trust_sender: { args: { messageId: Id }; answer: null };
}

/** The commands the page calls through the shell's invocation itself. */
export type DirectCommand =
  | "take_pending_open"
  | "take_pending_compose"
  | "set_open_conversation"
  | "update_ready"
  | "trust_sender";
