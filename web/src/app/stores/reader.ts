// The reader: the shown conversation's messages, opening a conversation and moving through the list's
// selection, and what is done to the selected conversation (moves with Undo, flags, marks) and to the
// shown messages (attachments, source, unsubscribing, sign-in codes).
import { defineStore } from "pinia";
import { computed, ref, watch } from "vue";
import { backend, native } from "../../bridge";
import type * as T from "../../bridge/types";
import { shortDateTime } from "../format";
import { useAccountsStore } from "./accounts";
import { useChangesStore } from "./changes";
import { useListStore } from "./list";
import { UNDO, useUiStore } from "./ui";

export const TOO_LATE_BACK = "Too late, it's already back";

const ignore = () => {};

export const useReaderStore = defineStore("reader", () => {
  const ui = useUiStore();
  const accounts = useAccountsStore();
  const list = useListStore();
  const changes = useChangesStore();

  const messages = ref<T.MessageDetail[]>([]);
  // The reader closes with the list's selection, at once, whichever store closed it.
  watch(
    () => list.shownId,
    (id) => {
      if (id === null) messages.value = [];
    },
    { flush: "sync" },
  );

  const selected = computed(() => list.visible.find((r) => r.id === list.selectedId) ?? null);
  const shown = computed(() => list.visible.find((r) => r.id === list.shownId) ?? null);
  const selectedAccount = computed(() => {
    const row = shown.value ?? selected.value;
    return row ? accounts.accountOf(row.accountId) : null;
  });
  const position = computed(() => list.positionOf(list.selectedId));

  async function select(id: T.Id, options: { remember?: boolean } = {}): Promise<void> {
    if ((options.remember ?? true) && id !== list.selectedId) list.record();
    list.selectedId = id;
    const answer = await backend.getConversation({ id });
    if (list.selectedId !== id) return;
    messages.value = answer;
    list.shownId = id;
    // Showing a conversation is what marks it read.
    const row = list.visible.find((r) => r.id === id);
    if (row && row.unreadCount > 0) {
      await backend.setRead({ id, read: true });
      list.showRead(row);
      await changes.changed("read");
    }
  }

  async function selectNeighbour(step: 1 | -1): Promise<void> {
    const rows = list.visible;
    const at = rows.findIndex((r) => r.id === list.selectedId);
    let candidate = at + step >= 0 ? rows[at + step] : undefined;
    if (!candidate && list.selectedId === null) candidate = rows[0];
    if (candidate) await select(candidate.id);
  }

  /** The shown conversation again; a failure or an empty answer keeps what is on screen. */
  async function reloadShown(): Promise<void> {
    const id = list.shownId;
    if (id === null) return;
    const answer = await backend.getConversation({ id }).catch(() => [] as T.MessageDetail[]);
    if (answer.length > 0 && list.shownId === id && list.selectedId === id) messages.value = answer;
  }

  // ---- Moving the selected conversation ----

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
    const row = selected.value;
    if (!row) return;
    const rows = list.visible;
    const at = rows.findIndex((r) => r.id === row.id);
    const neighbour = rows[at + 1] ?? rows[at - 1] ?? null;
    const view = JSON.parse(JSON.stringify(list.view)) as T.View;

    let answer: R;
    try {
      answer = await move(row.id, view);
    } catch (failure) {
      ui.showToast(String(failure));
      return;
    }
    list.drop(row.id);
    // Offered at once: the reload and the neighbour's reading may wait behind a busy back end.
    ui.showToast(sentence(), UNDO, async () => {
      ui.toast = null;
      try {
        const late = await undo(answer);
        if (late) ui.showToast(late);
      } catch (failure) {
        ui.showToast(String(failure));
      }
      await changes.changed("conversations").catch(ignore);
    });
    await changes.changed("conversations").catch(ignore);
    if (neighbour) await select(neighbour.id, { remember: false }).catch(ignore);
    else list.clearSelection();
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
    const row = selected.value;
    if (!row) return;
    await backend.setFlagged({ id: row.id, flagged: !row.flagged });
    await changes.changed("conversations");
  }

  async function markUnread(): Promise<void> {
    const id = list.selectedId;
    if (id === null) return;
    await backend.setRead({ id, read: false });
    // The reader closes, but the row stays highlighted so that the keys go on acting on it.
    list.closeReader();
    await changes.changed("conversations");
  }

  // ---- The shown messages ----

  async function saveAttachment(id: T.Id): Promise<void> {
    let name: string;
    try {
      name = await backend.saveAttachment({ id });
    } catch (failure) {
      ui.showToast(String(failure));
      return;
    }
    ui.showToast(`Saved ${name} to Downloads`, UNDO, async () => {
      try {
        await backend.undoSave();
        ui.showToast(`Removed ${name} from Downloads`);
      } catch (failure) {
        ui.showToast(String(failure));
      }
    });
  }

  /** A sign-in code in the message, if the back end finds one; none when it can't tell. */
  const oneTimeCode = (messageId: T.Id): Promise<T.OneTimeCode | null> =>
    backend.oneTimeCode({ messageId }).catch(() => null);

  const rawMessage = (messageId: T.Id): Promise<T.RawMessage> => backend.rawMessage({ id: messageId });
  /** The name under which the message's source was saved in Downloads. */
  const saveRawMessage = (messageId: T.Id): Promise<string> => backend.saveRawMessage({ id: messageId });
  const unsubscribe = (messageId: T.Id): Promise<T.UnsubscribeOutcome> => backend.unsubscribe({ messageId });

  /** The message's sender is one the user trusts; only the desktop program keeps that. */
  async function trustSender(messageId: T.Id): Promise<void> {
    if (!native) throw "Trusting a sender needs the app.";
    await native.invoke("trust_sender", { messageId });
  }

  // Going back or forward to a conversation opens it here.
  list.reopenWith((id) => select(id, { remember: false }));

  return {
    messages, selected, shown, selectedAccount, position, select,
    selectNeighbour, reloadShown, archive, trash, reportSpam, moveToFolder, snooze, toggleFlag, markUnread,
    saveAttachment, oneTimeCode, rawMessage, saveRawMessage, unsubscribe, trustSender,
  };
});

export type ReaderStore = ReturnType<typeof useReaderStore>;
