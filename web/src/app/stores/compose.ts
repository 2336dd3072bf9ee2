// Writing: the composer's request, sending with Undo, the drafts and scheduled sends, and what the
// composer keeps on the back end as it goes (drafts, staged attachments, suggested people).
import { defineStore } from "pinia";
import { ref } from "vue";
import { backend } from "../../bridge";
import type * as T from "../../bridge/types";
import { shortDateTime } from "../format";
import { useAccountsStore } from "./accounts";
import { UNDO, useUiStore } from "./ui";

/** What opens the composer and how it starts; every field may be absent. */
export interface ComposeRequest {
  accountId?: T.Id;
  from?: string | null;
  to?: T.Person[];
  cc?: T.Person[];
  bcc?: T.Person[];
  subject?: string;
  html?: string;
  text?: string;
  attachments?: T.StagedFile[];
  replyTo?: T.Id | null;
  draftId?: T.Id;
  resumed?: boolean;
  sendAt?: T.Seconds | null;
}

export const TOO_LATE_SENT = "Too late, it's already sent";
export const NO_ACCOUNT_TO_WRITE = "Add an account first: messages are written from one.";

const ignore = () => {};

export const useComposeStore = defineStore("compose", () => {
  const ui = useUiStore();
  const accounts = useAccountsStore();

  /** The composer is open while not null; the record says how it starts. */
  const composing = ref<ComposeRequest | null>(null);
  const drafts = ref<T.DraftRow[]>([]);
  const scheduled = ref<T.ScheduledSend[]>([]);

  async function loadUnsent(): Promise<void> {
    const [d, s] = await Promise.all([backend.listDrafts(), backend.listScheduled()]);
    drafts.value = d;
    scheduled.value = s;
  }
  const reloadUnsent = () => void loadUnsent().catch(ignore);

  async function send(draft: T.Draft): Promise<void> {
    const op = await backend.sendMail({ draft });
    reloadUnsent();
    const text = draft.sendAt ? `Sends ${shortDateTime(draft.sendAt)}` : "Sending…";
    ui.showToast(text, UNDO, async () => {
      ui.toast = null;
      let stopped: boolean;
      try {
        stopped = await backend.cancelSend({ op });
      } catch (failure) {
        ui.showToast(String(failure));
        return;
      }
      if (stopped) {
        composing.value = { ...draft, resumed: true } as ComposeRequest;
        reloadUnsent();
      } else {
        ui.showToast(TOO_LATE_SENT);
      }
    });
  }

  function startCompose(request: ComposeRequest = {}): void {
    composing.value = request;
  }

  /** "New message": a message is sent from an account, so with none the user is told to add one first. */
  function startNewMessage(): void {
    if (accounts.accounts.length === 0) ui.showToast(NO_ACCOUNT_TO_WRITE);
    else startCompose({});
  }

  function openDraft(row: T.DraftRow): void {
    const saved = JSON.parse(row.payload) as ComposeRequest;
    startCompose({ ...saved, resumed: true, draftId: row.id });
  }

  async function discardDraft(id: T.Id): Promise<void> {
    await backend.deleteDraft({ id });
    await loadUnsent();
  }

  /** Deletes a draft without reloading the lists, for a caller that reloads them itself. */
  async function deleteDraft(id: T.Id): Promise<void> {
    await backend.deleteDraft({ id });
  }

  async function cancelScheduled(send: Pick<T.ScheduledSend, "id">): Promise<void> {
    const stopped = await backend.cancelSend({ op: send.id });
    if (!stopped) ui.showToast(TOO_LATE_SENT);
    await loadUnsent();
  }

  /** Keeps the message as a draft; answers its id, a new one the first time. */
  const saveDraft = (draft: Parameters<typeof backend.saveDraft>[0]) => backend.saveDraft(draft);

  const stageAttachment = (file: File): Promise<T.StagedFile> => backend.stageAttachment(file);

  /** People to offer for what was typed; none when the back end can't say. */
  const suggestPeople = (query: string, accountId: T.Id | null): Promise<T.Person[]> =>
    backend.suggestPeople({ query, accountId }).catch(() => [] as T.Person[]);

  return {
    composing, drafts, scheduled, loadUnsent, send, startCompose, startNewMessage, openDraft, discardDraft,
    deleteDraft, cancelScheduled, saveDraft, stageAttachment, suggestPeople,
  };
});

export type ComposeStore = ReturnType<typeof useComposeStore>;
