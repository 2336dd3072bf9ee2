// The add-account dialog's rules: its wording, the first colour it offers, and the server form.
import type { AccountSummary, MailServers, Service } from "../../bridge/types";
import { ACCOUNT_COLOURS, type AccountColour } from "../accounts";

export type Step = "choose" | "waiting" | "password" | "confirm" | "servers" | "name";
export type Encryption = "starttls" | "tls";

export const SIGN_IN_SERVICES = ["google", "fastmail"] as const;

export const ENCRYPTIONS: { value: Encryption; label: string }[] = [
  { value: "starttls", label: "STARTTLS" },
  { value: "tls", label: "SSL/TLS" },
];

export function serviceName(service: Service): string {
  return service === "google" ? "Google" : service === "fastmail" ? "Fastmail" : "your email provider";
}

export interface Wording {
  step: Step;
  reconnecting: AccountSummary | null;
  service: Service;
  /** The domain of the typed address, for the question about servers outside it. */
  domain: string;
}

export function dialogTitle({ step, reconnecting, service }: Wording): string {
  if (reconnecting) return `Sign in to ${reconnecting.label} again`;
  switch (step) {
    case "name":
      return "Name this account";
    case "password":
      return "Add an email account";
    case "confirm":
      return "Check these servers";
    case "servers":
      return "Server settings";
    case "waiting":
      return `Sign in to ${serviceName(service)}`;
    default:
      return "Add an account";
  }
}

export function dialogDescription({ step, reconnecting, domain }: Wording): string {
  if (reconnecting?.service === "imap") return `Enter the password for ${reconnecting.address}.`;
  if (reconnecting)
    return `${serviceName(reconnecting.service)} needs you to sign in to ${reconnecting.address} again. Your mail stays on this computer.`;
  switch (step) {
    case "waiting":
      return "Finish signing in in the new window.";
    case "name":
      return "Choose how it looks in your sidebar.";
    case "password":
      return "Many providers need an app password here, not your usual one.";
    case "confirm":
      return `These servers aren't part of ${domain}. Your password goes to them only if you say so.`;
    case "servers":
      return "Your provider's help pages list these as IMAP and SMTP settings.";
    default:
      return "Your mail stays on this computer.";
  }
}

/** The first colour no account has yet; when all are taken, one by the number of accounts. */
export function defaultColour(accounts: Pick<AccountSummary, "hue">[]): AccountColour {
  const taken = new Set(accounts.map((a) => a.hue));
  return ACCOUNT_COLOURS.find((c) => !taken.has(c.hue)) ?? ACCOUNT_COLOURS[accounts.length % ACCOUNT_COLOURS.length];
}

/** The colour of the set with this hue, else the first. */
export function colourOfHue(hue: number): AccountColour {
  return ACCOUNT_COLOURS.find((c) => c.hue === hue) ?? ACCOUNT_COLOURS[0];
}

export function parseServerUrl(url: string): { scheme: string; host: string; port: string } {
  const cut = url.indexOf("://");
  const scheme = cut >= 0 ? url.slice(0, cut) : "";
  const rest = cut >= 0 ? url.slice(cut + 3) : url;
  const colon = rest.indexOf(":");
  return colon >= 0
    ? { scheme, host: rest.slice(0, colon), port: rest.slice(colon + 1) }
    : { scheme, host: rest, port: "" };
}

export interface ServerForm {
  incomingHost: string;
  incomingPort: string;
  outgoingHost: string;
  outgoingPort: string;
  encryption: Encryption;
  username: string;
}

export function formFromServers(servers: MailServers): ServerForm {
  const incoming = parseServerUrl(servers.imap);
  const outgoing = parseServerUrl(servers.smtp);
  const tls = outgoing.scheme === "smtps";
  return {
    incomingHost: incoming.host,
    incomingPort: incoming.port || "993",
    outgoingHost: outgoing.host,
    outgoingPort: outgoing.port || (tls ? "465" : "587"),
    encryption: tls ? "tls" : "starttls",
    username: servers.username,
  };
}

/** What follows the first "@", as typed; empty without one. */
export function typedDomain(address: string): string {
  const at = address.indexOf("@");
  return at >= 0 ? address.slice(at + 1) : "";
}

export function guessedForm(address: string): ServerForm {
  const domain = typedDomain(address).trim();
  return {
    incomingHost: domain ? `imap.${domain}` : "",
    incomingPort: "993",
    outgoingHost: domain ? `smtp.${domain}` : "",
    outgoingPort: "587",
    encryption: "starttls",
    username: address.trim(),
  };
}

export function serversFromForm(form: ServerForm, address: string): MailServers {
  const tls = form.encryption === "tls";
  const incomingPort = form.incomingPort.trim() || "993";
  const outgoingPort = form.outgoingPort.trim() || (tls ? "465" : "587");
  return {
    imap: `imaps://${form.incomingHost.trim()}:${incomingPort}`,
    smtp: `${tls ? "smtps" : "smtp+starttls"}://${form.outgoingHost.trim()}:${outgoingPort}`,
    username: form.username.trim() || address.trim(),
  };
}

/** The hosts of found servers, each once, for the question before a password goes to them. */
export function serverHosts(servers: MailServers): string[] {
  return [...new Set([parseServerUrl(servers.imap).host, parseServerUrl(servers.smtp).host])];
}

export const CANCELLED = "cancelled";

/** The sentence of a failure; the bridge rejects with the back end's sentence itself. */
export function failureText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}
