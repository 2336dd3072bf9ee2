// The mail store's operations that change mail, accounts and settings: moves with Undo, flags, sending, drafts, accounts.
import { computed } from "vue";
import { backend } from "../../bridge";
import type * as T from "../../bridge/types";
import { matchesSendingAddress, parseSenderChoice, senderChoiceValue, shortDateTime } from "../format";
import type { ComposeRequest, MailState } from "./mail";

/** One From choice of the composer. */
export interface SenderChoice {
  value: string;
  email: string;
  name: string | null;
  maskedFor: string | null;
  group: string;
}

export const TOO_LATE_BACK = "Too late, it's already back";
export const TOO_LATE_SENT = "Too late, it's already sent";
export const NO_ACCOUNT_TO_WRITE = "Add an account first: messages are written from one.";
const UNDO = "Undo";

const ignore = () => {};

export function mailActions(core: MailState) {
  const { state, derived, operations, inner } = core;
  const { showToast } = operations;

  /**
   * Moves the selected conversation away, then offers Undo. The move is what the user asked for: once it
   * has succeeded, a failing reload or selection afterwards never takes the Undo away.
   * `undo` answers a sentence to show when the undo came too late, else nothing.
   */
  async function moveSelected<R>(
    sentence: () => string,
    move: (id: T.Id, view: T.View) => Promise<R>,
    undo: (answer: R) => Promise<string | null>,
  ): Promise<void> {
    const row = derived.selected.value;
    if (!row) return;
    const list = derived.visible.value;
    const at = list.findIndex((r) => r.id === row.id);
    const neighbour = list[at + 1] ?? list[at - 1] ?? null;
    const view = JSON.parse(JSON.stringify(state.view.value)) as T.View;

    let answer: R;
    try {
      answer = await move(row.id, view);
    } catch (failure) {
      showToast(String(failure));
      return;
    }
    state.conversations.value = state.conversations.value.filter((r) => r.id !== row.id);
    await inner.reloadListAndAccounts().catch(ignore);
    if (neighbour) await operations.select(neighbour.id, { remember: false }).catch(ignore);
    else inner.clearSelection();

    showToast(sentence(), UNDO, async () => {
      state.toast.value = null;
      try {
        const late = await undo(answer);
        if (late) showToast(late);
      } catch (failure) {
        showToast(String(failure));
      }
      await inner.reloadListAndAccounts().catch(ignore);
    });
  }

  const undoMove = async (moved: T.Moved) => {
    await backend.undoMove({ moved });
    return null;
  };
  const toRole = (role: T.Role) => (id: T.Id, view: T.View) => backend.moveToRole({ id, view, role });

  const archive = () => moveSelected(() => "Archived", toRole("archive"), undoMove);
  const trash = () => moveSelected(() => "Deleted", toRole("trash"), undoMove);
  const reportSpam = () => moveSelected(() => "Moved to spam", toRole("spam"), undoMove);
  const moveToFolder = (folder: Pick<T.FolderRow, "id" | "name">) =>
    moveSelected(() => `Moved to ${folder.name}`, (id, view) => backend.moveToFolder({ id, view, to: folder.id }), undoMove);
  const snooze = (until: T.Seconds) =>
    moveSelected(
      () => `Snoozed until ${shortDateTime(until)}`,
      (id, view) => backend.snooze({ id, view, until }),
      async (snoozed) => ((await backend.undoSnooze({ snoozed })) ? null : TOO_LATE_BACK),
    );

  async function toggleFlag(): Promise<void> {
    const row = derived.selected.value;
    if (!row) return;
    await backend.setFlagged({ id: row.id, flagged: !row.flagged });
    await inner.reloadListAndAccounts();
  }

  async function markUnread(): Promise<void> {
    const id = state.selectedId.value;
    if (id === null) return;
    await backend.setRead({ id, read: false });
    inner.clearSelection();
    await inner.reloadListAndAccounts();
  }

  async function markFolderRead(folderId: T.Id): Promise<void> {
    await backend.markFolderRead({ folderId });
    await inner.reloadListAndAccounts();
    for (const id of Object.keys(state.folders.value)) void operations.loadFolders(Number(id)).catch(ignore);
  }

  // ---- Sending and drafts ----

  const reloadUnsent = () => void operations.loadUnsent().catch(ignore);

  async function send(draft: T.Draft): Promise<void> {
    const op = await backend.sendMail({ draft });
    reloadUnsent();
    const text = draft.sendAt ? `Sends ${shortDateTime(draft.sendAt)}` : "Sending…";
    showToast(text, UNDO, async () => {
      state.toast.value = null;
      let stopped: boolean;
      try {
        stopped = await backend.cancelSend({ op });
      } catch (failure) {
        showToast(String(failure));
        return;
      }
      if (stopped) {
        state.composing.value = { ...draft, resumed: true } as ComposeRequest;
        reloadUnsent();
      } else {
        showToast(TOO_LATE_SENT);
      }
    });
  }

  function startCompose(request: ComposeRequest = {}): void {
    state.composing.value = request;
  }

  /** "New message": a message is sent from an account, so with none the user is told to add one first. */
  function startNewMessage(): void {
    if (state.accounts.value.length === 0) showToast(NO_ACCOUNT_TO_WRITE);
    else startCompose({});
  }

  function openDraft(row: T.DraftRow): void {
    const saved = JSON.parse(row.payload) as ComposeRequest;
    startCompose({ ...saved, resumed: true, draftId: row.id });
  }

  async function discardDraft(id: T.Id): Promise<void> {
    await backend.deleteDraft({ id });
    await operations.loadUnsent();
  }

  async function cancelScheduled(send: Pick<T.ScheduledSend, "id">): Promise<void> {
    const stopped = await backend.cancelSend({ op: send.id });
    if (!stopped) showToast(TOO_LATE_SENT);
    await operations.loadUnsent();
  }

  async function saveAttachment(id: T.Id): Promise<void> {
    let name: string;
    try {
      name = await backend.saveAttachment({ id });
    } catch (failure) {
      showToast(String(failure));
      return;
    }
    showToast(`Saved ${name} to Downloads`, UNDO, async () => {
      try {
        await backend.undoSave();
        showToast(`Removed ${name} from Downloads`);
      } catch (failure) {
        showToast(String(failure));
      }
    });
  }

  // ---- Accounts ----

  async function added(id: T.Id): Promise<T.AccountSummary | null> {
    await inner.reloadListAndAccounts();
    void loadAddresses();
    return operations.accountOf(id);
  }

  const addAccount = async (service: T.SignInService, details: T.AccountDetails) =>
    added(await backend.addAccount({ service, details }));

  const addPasswordAccount = async (
    details: T.AccountDetails,
    address: string,
    password: string,
    servers: T.MailServers,
  ) => added(await backend.addPasswordAccount({ details, address, password, servers }));

  async function updateAccount(id: T.Id, details: T.AccountDetails): Promise<void> {
    await backend.updateAccount({ accountId: id, details });
    await inner.reloadAccounts();
  }

  async function removeAccount(id: T.Id): Promise<void> {
    await backend.removeAccount({ accountId: id });
    inner.clearSelection();
    await inner.reloadListAndAccounts();
  }

  async function reconnect(id: T.Id): Promise<void> {
    await backend.reconnectAccount({ accountId: id });
    await inner.reloadAccounts();
  }

  async function reconnectWithPassword(id: T.Id, password: string): Promise<void> {
    await backend.reconnectWithPassword({ accountId: id, password });
    await inner.reloadAccounts();
  }

  function askToReconnect(account: T.AccountSummary): void {
    state.reconnecting.value = account;
    state.addingAccount.value = true;
  }

  async function cancelSignIn(): Promise<void> {
    await backend.cancelSignIn();
  }

  // ---- Sending addresses ----

  async function loadAddresses(): Promise<void> {
    const lists = await Promise.all(
      state.accounts.value.map(async (a) => [a.id, await backend.sendingAddresses({ accountId: a.id }).catch(() => [])] as const),
    );
    state.addresses.value = Object.fromEntries(lists);
  }

  const senderChoices = computed<SenderChoice[]>(() =>
    state.accounts.value.flatMap((account) => {
      const list = state.addresses.value[account.id] ?? [{ email: account.address, name: null }];
      return list
        .filter((a) => !a.email.startsWith("*@"))
        .map((a) => ({
          value: senderChoiceValue(account.id, a.email),
          email: a.email,
          name: a.name,
          maskedFor: a.maskedFor ?? null,
          group: account.label,
        }));
    }),
  );

  function senderChoice(value: string): SenderChoice {
    const found = senderChoices.value.find((c) => c.value === value);
    if (found) return found;
    const { accountId, email } = parseSenderChoice(value);
    return { value, email, name: null, maskedFor: null, group: operations.accountOf(accountId)?.label ?? "" };
  }

  function isOwnAddress(accountId: T.Id, address: string): boolean {
    const account = operations.accountOf(accountId);
    if (!account) return false;
    if (address.toLowerCase() === account.address.toLowerCase()) return true;
    return matchesSendingAddress(state.addresses.value[accountId] ?? [], address);
  }

  // ---- Display settings ----

  async function setSenderPhotos(on: boolean): Promise<void> {
    state.senderPhotos.value = on;
    await backend.setSetting({ key: "sender_photos", value: on ? "on" : null });
  }

  async function setLoadImages(on: boolean): Promise<void> {
    state.loadImages.value = on;
    // Without a proxy, leaving the setting out means "off", so turning them on is written down.
    await backend.setSetting({ key: "block_images", value: on ? (state.imagesProxied.value ? null : "off") : "on" });
  }

  return {
    archive, trash, reportSpam, moveToFolder, snooze, toggleFlag, markUnread, markFolderRead, send, startCompose, startNewMessage,
    openDraft, discardDraft, cancelScheduled, saveAttachment, addAccount, addPasswordAccount, updateAccount,
    removeAccount, reconnect, reconnectWithPassword, askToReconnect, cancelSignIn, loadAddresses, senderChoices,
    senderChoice, isOwnAddress, setSenderPhotos, setLoadImages,
  };
}
