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
