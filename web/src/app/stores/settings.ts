// What the user has set: the two display settings the mail views draw with, and what the settings
// dialog shows and changes (per-account texts and notifications, start-up, the email-app choice,
// storage, updates).
import { defineStore } from "pinia";
import { ref } from "vue";
import { backend, native } from "../../bridge";
import type * as T from "../../bridge/types";

export const CHECK_FAILED = "Couldn't check for updates. Check your internet.";

export const signatureKey = (id: T.Id) => `signature:${id}`;
export const yourNameKey = (id: T.Id) => `your-name:${id}`;

/** A setting's value to store: empty after trimming removes the row. */
export const settingValue = (text: string): string | null => text.trim() || null;

/**
 * Whether remote pictures load without asking, from the `block_images` setting: "on" never, "off"
 * always, and unset only through an image proxy, since otherwise the senders' servers would see
 * every opening.
 */
export function imagesLoadByThemselves(blockImages: string | null, proxied: boolean): boolean {
  if (blockImages === "on") return false;
  if (blockImages === "off") return true;
  return proxied;
}

export const useSettingsStore = defineStore("settings", () => {
  const senderPhotos = ref(false);
  const loadImages = ref(true);
  // Without an image proxy the pictures come from the senders' servers, which then learn of each opening.
  const imagesProxied = ref(true);
  const autostart = ref(false);
  /** Whether each account's new mail is announced, by account id; an account not asked yet counts as on. */
  const notifications = ref<Record<T.Id, boolean>>({});
  const update = ref<T.UpdateState>({ state: "idle" });
  const version = ref("");

  /** The display settings, read once at start; a failed read counts as no value. */
  async function loadDisplaySettings(): Promise<void> {
    // All three requests go out at once, so the start waits for one round trip, not three.
    const photos = backend.getSetting({ key: "sender_photos" }).catch(() => null);
    const images = backend.getSetting({ key: "block_images" }).catch(() => null);
    const route = backend.remoteImages().catch(() => ({ proxied: false }));
    senderPhotos.value = (await photos) !== null;
    imagesProxied.value = (await route).proxied;
    loadImages.value = imagesLoadByThemselves(await images, imagesProxied.value);
  }

  async function setSenderPhotos(on: boolean): Promise<void> {
    senderPhotos.value = on;
    await backend.setSetting({ key: "sender_photos", value: on ? "on" : null });
  }

  async function setLoadImages(on: boolean): Promise<void> {
    loadImages.value = on;
    // Without a proxy, leaving the setting out means "off", so turning them on is written down.
    await backend.setSetting({ key: "block_images", value: on ? (imagesProxied.value ? null : "off") : "on" });
  }

  // ---- The settings dialog ----

  /** What the dialog shows from the back end each time it opens; a failed read shows the default. */
  async function loadForDialog(accountIds: T.Id[]): Promise<void> {
    autostart.value = await backend.autostartEnabled().catch(() => false);
    update.value = await backend.updateState().catch((): T.UpdateState => ({ state: "idle" }));
    const answers = await Promise.all(
      accountIds.map(async (id) => [id, await backend.accountNotifications({ accountId: id }).catch(() => true)] as const),
    );
    notifications.value = Object.fromEntries(answers);
  }

  let shellHeard = false;
  /** The program's version and the update state the shell announces, asked for once. */
  function followShell(): void {
    if (shellHeard) return;
    shellHeard = true;
    native?.appVersion().then(
      (v) => (version.value = v),
      () => {},
    );
    void native?.listen<T.UpdateState>("update-state", (event) => (update.value = event.payload));
  }

  async function setAccountNotifications(accountId: T.Id, on: boolean): Promise<void> {
    await backend.setAccountNotifications({ accountId, on });
    notifications.value = { ...notifications.value, [accountId]: on };
  }

  async function setAutostart(on: boolean): Promise<void> {
    await backend.setAutostart({ on });
    autostart.value = on;
  }

  /** The sentence that tells the user what to do next. */
  const chooseMailApp = (): Promise<string> => backend.chooseMailApp();

  /** An account's signature and the name its sent mail carries; a failed read fails the whole. */
  async function accountTexts(accountId: T.Id): Promise<{ signature: string; yourName: string }> {
    const signature = (await backend.getSetting({ key: signatureKey(accountId) })) ?? "";
    const yourName = (await backend.getSetting({ key: yourNameKey(accountId) })) ?? "";
    return { signature, yourName };
  }

  async function saveAccountTexts(accountId: T.Id, texts: { signature: string; yourName: string }): Promise<void> {
    await backend.setSetting({ key: signatureKey(accountId), value: settingValue(texts.signature) });
    await backend.setSetting({ key: yourNameKey(accountId), value: settingValue(texts.yourName) });
  }

  /** The signature a new message starts with; none when it can't be read. */
  const signatureOf = (accountId: T.Id): Promise<string | null> =>
    backend.getSetting({ key: signatureKey(accountId) }).catch(() => null);

  /** What is kept on this computer; null when it can't be worked out. */
  const storageUse = (): Promise<T.StorageUse | null> => backend.storageUse().catch(() => null);

  async function clearStorage(what: T.StorageKind): Promise<void> {
    await backend.clearStorage({ what });
  }

  async function checkForUpdates(): Promise<void> {
    update.value = { state: "checking" };
    try {
      update.value = await backend.checkForUpdates();
    } catch {
      update.value = { state: "failed", reason: CHECK_FAILED, checkedAt: Math.floor(Date.now() / 1000) };
    }
  }

  async function restartToUpdate(): Promise<void> {
    await backend.restartToUpdate();
  }

  return {
    senderPhotos, loadImages, imagesProxied, autostart, notifications, update, version,
    loadDisplaySettings, setSenderPhotos, setLoadImages, loadForDialog, followShell, setAccountNotifications,
    setAutostart, chooseMailApp, accountTexts, saveAccountTexts, signatureOf, storageUse, clearStorage,
    checkForUpdates, restartToUpdate,
  };
});

export type SettingsStore = ReturnType<typeof useSettingsStore>;
