// What follows an action that changed mail. The stores whose actions change mail sit below the mail
// store, which knows every store a change reaches: it puts its reload here when it is made (the page's
// entry makes it first), and their actions wait for it without importing the stores above them.
import { defineStore } from "pinia";

/** What an action changed; the mail store chooses from it what to fetch again. */
export type MailChange =
  /** A conversation shown, and so read. */
  | "read"
  /** Conversations moved, flagged or marked, or a move taken back. */
  | "conversations"
  /** Every conversation of a folder marked read. */
  | "folder-read"
  | "account-added"
  | "account-removed";

export type Reload = (change: MailChange) => Promise<void>;

export const useChangesStore = defineStore("changes", () => {
  let reload: Reload = () => Promise.reject(new Error("Mail changed before the mail store was made"));

  /** The reload every change waits for from now on. */
  function reloadWith(next: Reload): void {
    reload = next;
  }

  const changed = (change: MailChange): Promise<void> => reload(change);

  return { reloadWith, changed };
});
