// Requests from outside the page (a notification, a mail link, a second start), taken from the back end's slots.
import { watch } from "vue";
import { native as shellNative } from "../bridge";
import type { NativeBridge } from "../bridge/native";
import type { Id, PendingCompose } from "../bridge/types";
import { useComposeStore, type ComposeRequest } from "./stores/compose";
import { ALL_INBOXES, ALL_INBOXES_LABEL, useListStore } from "./stores/list";
import { useReaderStore } from "./stores/reader";

/** The composer's request for a pending compose: bare addresses, empty texts for what is missing. */
export function composeRequestOf(pending: PendingCompose): ComposeRequest {
  const people = (list: string[]) => list.map((email) => ({ name: null, email }));
  return {
    to: people(pending.to),
    cc: people(pending.cc),
    bcc: people(pending.bcc),
    subject: pending.subject ?? "",
    text: pending.body ?? "",
  };
}

/**
 * Carries out what waits in the back end's slots, now and whenever it announces a new one, and tells the
 * back end which conversation is shown. Runs once, after the page has started; nothing outside the shell.
 */
export async function runPendingRequests(native: NativeBridge | undefined = shellNative): Promise<void> {
  if (!native) return;
  const list = useListStore();
  const reader = useReaderStore();
  const compose = useComposeStore();

  watch(
    () => list.shownId,
    (id) => void native.invoke("set_open_conversation", { id }).catch(() => {}),
    { immediate: true },
  );

  const openStep = async () => {
    const id = await native.invoke<Id | null>("take_pending_open");
    if (id === null) return;
    if (!list.holds(id)) await list.open(ALL_INBOXES, ALL_INBOXES_LABEL);
    await reader.select(id);
  };
  const composeStep = async () => {
    const pending = await native.invoke<PendingCompose | null>("take_pending_compose");
    if (pending !== null) compose.startCompose(composeRequestOf(pending));
  };
  // A failed request is dropped; the next one still comes through.
  const quietly = (step: () => Promise<void>) => () => void step().catch(() => {});

  await Promise.all([
    native.listen("open-conversation", quietly(openStep)),
    native.listen("compose-requested", quietly(composeStep)),
  ]);
  await openStep();
  await composeStep();
}
