// The accounts: their summaries and folders, their sending addresses and From choices, signing
// in, changing and removing them, masked addresses, and asking the back end to check them all now.
import { defineStore } from "pinia";
import { computed, ref, toRaw } from "vue";
import { backend } from "../../bridge";
import type * as T from "../../bridge/types";
import { matchesSendingAddress, parseSenderChoice, senderChoiceValue } from "../format";
import { useChangesStore } from "./changes";
import { useUiStore } from "./ui";

/** The refresh indicator stays on at least this long after the back end answered. */
export const REFRESH_HOLD_MS = 800;

/** One From choice of the composer. */
export interface SenderChoice {
  value: string;
  email: string;
  name: string | null;
  maskedFor: string | null;
  group: string;
}

const ignore = () => {};
export const wait = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

/** The one summary of every account's sync state that the title bar shows. */
export function syncSummaryOf(accounts: T.AccountSummary[]): string {
  if (accounts.length === 0) return "";
  const any = (status: T.SyncState) => accounts.some((a) => a.status === status);
  if (any("sign-in-needed")) return "Sign-in needed";
  if (any("syncing")) return "Syncing";
  if (any("offline")) return "Can't sync right now";
  return "Up to date";
}

/** Whether two rows hold the same values, field by field. */
function sameRow<R extends object>(a: R, b: R): boolean {
  const keys = Object.keys(a) as (keyof R)[];
  return keys.length === Object.keys(b).length && keys.every((key) => a[key] === b[key]);
}

/**
 * The fresh rows with every unchanged one kept as the object it was, and the old list itself when
 * nothing changed: what is drawn from a kept row is not drawn again.
 */
function keepUnchanged<R extends { id: T.Id }>(old: readonly R[] | undefined, fresh: R[]): R[] {
  if (!old) return fresh;
  const before = new Map(old.map((row) => [row.id, row]));
  let same = old.length === fresh.length;
  const rows = fresh.map((row, i) => {
    const was = before.get(row.id);
    if (was && sameRow(was, row)) {
      if (old[i] !== was) same = false;
      return was;
    }
    same = false;
    return row;
  });
  return same ? (old as R[]) : rows;
}

export const useAccountsStore = defineStore("accounts", () => {
  const ui = useUiStore();
  const changes = useChangesStore();

  const accounts = ref<T.AccountSummary[]>([]);
  /** Filled per account on demand; only accounts whose folders were asked for have an entry. */
  const folders = ref<Record<T.Id, T.FolderRow[]>>({});
  const addresses = ref<Record<T.Id, T.SendingAddress[]>>({});
  const refreshing = ref(false);

  const accountOf = (id: T.Id) => accounts.value.find((a) => a.id === id) ?? null;
  const totalUnread = computed(() => accounts.value.reduce((sum, a) => sum + a.unread, 0));
  const syncSummary = computed(() => syncSummaryOf(accounts.value));
  const syncDetail = computed(() => {
    const offline = accounts.value.find((a) => a.status === "offline");
    return (offline ?? accounts.value.find((a) => a.statusDetail))?.statusDetail ?? undefined;
  });

  async function reload(): Promise<void> {
    accounts.value = await backend.listAccounts();
  }

  async function loadFolders(accountId: T.Id): Promise<void> {
    const answer = await backend.listFolders({ accountId });
    const old = toRaw(folders.value)[accountId];
    const rows = keepUnchanged(old, answer);
    if (rows !== old) folders.value = { ...folders.value, [accountId]: rows };
  }

  /** The folders of every account whose folders are on screen, without waiting; failures keep them. */
  function reloadShownFolders(): void {
    for (const id of Object.keys(folders.value)) void loadFolders(Number(id)).catch(ignore);
  }

  async function refresh(): Promise<void> {
    if (refreshing.value) return;
    refreshing.value = true;
    try {
      await backend.syncNow();
    } finally {
      await wait(REFRESH_HOLD_MS);
      refreshing.value = false;
    }
  }

  // ---- Sending addresses ----

  async function loadAddresses(): Promise<void> {
    const lists = await Promise.all(
      accounts.value.map(async (a) => [a.id, await backend.sendingAddresses({ accountId: a.id }).catch(() => [])] as const),
    );
    addresses.value = Object.fromEntries(lists);
  }

  const senderChoices = computed<SenderChoice[]>(() =>
    accounts.value.flatMap((account) => {
      const known = addresses.value[account.id] ?? [{ email: account.address, name: null }];
      return known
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
    return { value, email, name: null, maskedFor: null, group: accountOf(accountId)?.label ?? "" };
  }

  function isOwnAddress(accountId: T.Id, address: string): boolean {
    const account = accountOf(accountId);
    if (!account) return false;
    if (address.toLowerCase() === account.address.toLowerCase()) return true;
    return matchesSendingAddress(addresses.value[accountId] ?? [], address);
  }

  // ---- Adding, changing and removing ----

  async function added(id: T.Id): Promise<T.AccountSummary | null> {
    await changes.changed("account-added");
    void loadAddresses();
    return accountOf(id);
  }

  const addAccount = async (service: T.SignInService, details: T.AccountDetails) =>
    added(await backend.addAccount({ service, details }));

  const addPasswordAccount = async (
    details: T.AccountDetails,
    address: string,
    password: string,
    servers: T.MailServers,
  ) => added(await backend.addPasswordAccount({ details, address, password, servers }));

  /** Where the mail of an address is served, as far as the back end can find out. */
  const findMailServers = (address: string): Promise<T.DiscoveryAnswer> => backend.findMailServers({ address });

  async function updateAccount(id: T.Id, details: T.AccountDetails): Promise<void> {
    await backend.updateAccount({ accountId: id, details });
    await reload();
  }

  async function removeAccount(id: T.Id): Promise<void> {
    await backend.removeAccount({ accountId: id });
    await changes.changed("account-removed");
  }

  async function reconnect(id: T.Id): Promise<void> {
    await backend.reconnectAccount({ accountId: id });
    await reload();
  }

  async function reconnectWithPassword(id: T.Id, password: string): Promise<void> {
    await backend.reconnectWithPassword({ accountId: id, password });
    await reload();
  }

  function askToReconnect(account: T.AccountSummary): void {
    ui.reconnecting = account;
    ui.addingAccount = true;
  }

  async function cancelSignIn(): Promise<void> {
    await backend.cancelSignIn();
  }

  // ---- Masked addresses ----

  const listMasked = (accountId: T.Id): Promise<T.MaskedAddress[]> => backend.listMasked({ accountId });
  /** The list as the server has it now. */
  const refreshMasked = (accountId: T.Id): Promise<T.MaskedAddress[]> => backend.refreshMasked({ accountId });
  const createMasked = (accountId: T.Id, description: string): Promise<T.MaskedAddress> =>
    backend.createMasked({ accountId, description });
  async function setMaskedState(accountId: T.Id, maskedId: string, state: T.MaskedState): Promise<void> {
    await backend.setMaskedState({ accountId, id: maskedId, to: state });
  }

  return {
    accounts, folders, addresses, refreshing, accountOf, totalUnread, syncSummary, syncDetail, senderChoices,
    reload, loadFolders, reloadShownFolders, refresh, loadAddresses, senderChoice, isOwnAddress, addAccount,
    addPasswordAccount, findMailServers, updateAccount, removeAccount, reconnect, reconnectWithPassword,
    askToReconnect, cancelSignIn, listMasked, refreshMasked, createMasked, setMaskedState,
  };
});

export type AccountsStore = ReturnType<typeof useAccountsStore>;
