// The sample mailbox the demo back end answers from: fictional accounts, people and conversations.
import type { AccountSummary, MaskedAddress, Person } from "./types";
import jonas from "../page/portraits/jonas.jpg";
import leo from "../page/portraits/leo.jpg";
import maya from "../page/portraits/maya.jpg";
import priya from "../page/portraits/priya.jpg";
import ruth from "../page/portraits/ruth.jpg";
import tom from "../page/portraits/tom.jpg";

/** Where the samples need an address or a link of no real place. */
export const PLACEHOLDER_DOMAIN = "example.com";

export const USER_FULL_NAME = "Sam Carter";

export interface SampleFolder {
  key: string;
  label: string;
}

export interface SampleAccount extends Pick<AccountSummary, "label" | "address" | "service" | "glyph" | "hue" | "chroma"> {
  key: string;
  signInNeeded?: boolean;
  folders: SampleFolder[];
}

export const SAMPLE_ACCOUNTS: SampleAccount[] = [
  { key: "personal", label: "Personal", address: "sam@samcarter.example", service: "fastmail", glyph: "home", hue: 255, chroma: 0.15, folders: [] },
  {
    key: "work",
    label: "Brightworks",
    address: "sam.carter@brightworks.example",
    service: "fastmail",
    glyph: "briefcase",
    hue: 160,
    chroma: 0.12,
    folders: [
      { key: "inbox", label: "Inbox" },
      { key: "drafts", label: "Drafts" },
      { key: "sent", label: "Sent" },
      { key: "clients", label: "Clients" },
      { key: "invoices", label: "Invoices" },
    ],
  },
  { key: "tinyloom", label: "Tinyloom", address: "hello@tinyloom.example", service: "fastmail", glyph: "water", hue: 295, chroma: 0.15, folders: [] },
  { key: "club", label: "Riverside CC", address: "club@riversidecc.example", service: "google", glyph: "bicycle", hue: 25, chroma: 0.16, folders: [] },
  { key: "old", label: "Old mail", address: "samcarter@oldmail.example", service: "google", glyph: "archive", hue: 70, chroma: 0.13, signInNeeded: true, folders: [] },
];

// A small drawn portrait kept inline, so one sample picture needs no file of its own.
const SAM_PORTRAIT =
  "data:image/svg+xml," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64"><rect width="64" height="64" fill="#d9e2f2"/>' +
      '<path d="M8 64q2-17 24-19 22 2 24 19z" fill="#3b5fa8"/><ellipse cx="32" cy="28" rx="13" ry="15" fill="#f1cdb0"/>' +
      '<path d="M19 26q0-14 13-14t13 14q-3-8-13-8t-13 8z" fill="#5a3b22"/></svg>',
  );

export const PEOPLE = {
  you: { name: "You", email: "sam.carter@brightworks.example", photo: SAM_PORTRAIT },
  maya: { name: "Maya Okafor", email: "maya.okafor@brightworks.example", photo: maya },
  tom: { name: "Tom Lindqvist", email: "tom.lindqvist@brightworks.example", photo: tom },
  ruth: { name: "Ruth Carter", email: "ruth.carter@samcarter.example", photo: ruth },
  priya: { name: "Priya Nair", email: "priya@riversidecc.example", photo: priya },
  jonas: { name: "Jonas Weber", email: "jonas.weber@riversidecc.example", photo: jonas },
  leo: { name: "Leo Martins", email: "leo@martinsbakery.example", photo: leo },
} satisfies Record<string, Person>;

export const ORGANISATIONS = {
  codeforge: { name: "Codeforge", email: "notifications@codeforge.example", logo: { glyph: "github", colour: "#24292f" } },
  northrail: { name: "Northrail", email: "tickets@northrail.example", logo: { glyph: "train", colour: "#c8102e" } },
  paystream: { name: "Paystream", email: "payouts@paystream.example", logo: { glyph: "receipt", colour: "#635bff" } },
  helpdesk: { name: "Brightworks IT", email: "helpdesk@brightworks.example", logo: { glyph: "shield", colour: "#0f766e" } },
  letter: { name: "The Weekly Spoke", email: "editor@weeklyspoke.example", logo: { glyph: "news", colour: "#d97706" } },
} satisfies Record<string, Person>;

/** A paragraph is a text or a numbered list of item texts. */
export type Paragraph = string | string[];

export interface SampleAttachment {
  name: string;
  size: string;
  kind: "pdf" | "sheet";
}

export interface SampleMessage {
  from: Person;
  preview: string;
  body: Paragraph[];
  attachments?: SampleAttachment[];
}

export interface SampleConversation {
  account: string;
  subject: string;
  snippet: string;
  time: string;
  day: "Today" | "Yesterday";
  unread: boolean;
  flagged: boolean;
  messages: SampleMessage[];
}

export const SAMPLE_CONVERSATIONS: SampleConversation[] = [
  {
    account: "work",
    subject: "Q3 launch plan: sign-off needed",
    snippet: "Attached the final plan and the budget sheet. Can you sign off by Friday?",
    time: "09:41",
    day: "Today",
    unread: false,
    flagged: true,
    messages: [
      {
        from: PEOPLE.maya,
        preview: "Here's the first cut of the launch plan for the third quarter.",
        body: [
          "Hi Sam,",
          "Here's the first cut of the launch plan for the third quarter. The big question is whether we move the beta a fortnight earlier.",
          "Maya",
        ],
      },
      {
        from: PEOPLE.tom,
        preview: "Moving the beta is fine by engineering if we drop the export feature.",
        body: [
          "Moving the beta is fine by engineering if we drop the export feature from the first release.",
          "Everything else still fits.",
          "Tom",
        ],
      },
      {
        from: PEOPLE.you,
        preview: "Happy to drop export. Let's keep the launch date.",
        body: ["Happy to drop export for now. Let's keep the launch date and move the beta.", "Sam"],
      },
      {
        from: PEOPLE.maya,
        preview: "Attached the final plan and the budget sheet. Can you sign off by Friday?",
        body: [
          "Attached the final plan and the budget sheet. Three things changed since the last version:",
          ["The beta starts on the 2nd.", "Export moves to the autumn release.", "Two more weeks of design time."],
          "Can you sign off by Friday?",
          "Maya",
        ],
        attachments: [
          { name: "Q3 launch plan.pdf", size: "2.4 MB", kind: "pdf" },
          { name: "Q3 budget.csv", size: "38 KB", kind: "sheet" },
        ],
      },
    ],
  },
  {
    account: "personal",
    subject: "Sunday lunch?",
    snippet: "Your dad wants to try the new place by the river. One o'clock suit you?",
    time: "09:12",
    day: "Today",
    unread: true,
    flagged: false,
    messages: [
      {
        from: PEOPLE.ruth,
        preview: "Your dad wants to try the new place by the river. One o'clock suit you?",
        body: [
          "Hello love,",
          "Your dad wants to try the new place by the river on Sunday. One o'clock suit you? Bring a jumper, they seat people outside.",
          "Mum x",
        ],
      },
    ],
  },
  {
    account: "tinyloom",
    subject: "[tinyloom/web] Review requested on #212",
    snippet: "jonasw requested your review on: Speed up the pattern preview",
    time: "08:57",
    day: "Today",
    unread: true,
    flagged: false,
    messages: [
      {
        from: ORGANISATIONS.codeforge,
        preview: "jonasw requested your review on: Speed up the pattern preview",
        body: [
          "jonasw requested your review on tinyloom/web#212: Speed up the pattern preview.",
          "The preview now draws only the rows on screen, which takes the first paint from 900 ms to 120 ms on the big sample.",
          "Reply to this email directly or view it on Codeforge.",
        ],
      },
    ],
  },
  {
    account: "old",
    subject: "Your e-ticket: London to York",
    snippet: "Your booking is confirmed. Show the attached ticket on your phone.",
    time: "08:30",
    day: "Today",
    unread: true,
    flagged: false,
    messages: [
      {
        from: ORGANISATIONS.northrail,
        preview: "Your booking is confirmed. Show the attached ticket on your phone.",
        body: [
          "Your booking is confirmed.",
          "Departs London King's Cross at 10:03, arrives York at 11:55. Coach C, seat 42.",
          "Show the attached ticket on your phone or print it out.",
        ],
        attachments: [{ name: "E-ticket NR7Q2K.pdf", size: "184 KB", kind: "pdf" }],
      },
    ],
  },
  {
    account: "club",
    subject: "Club kit order closes Friday",
    snippet: "Sizes so far are in the sheet. I'll add the juniors tonight.",
    time: "08:05",
    day: "Today",
    unread: true,
    flagged: false,
    messages: [
      {
        from: PEOPLE.priya,
        preview: "The kit order closes on Friday. Please add your sizes.",
        body: ["Hi all,", "The kit order closes on Friday. Please add your sizes to the sheet by then.", "Priya"],
      },
      {
        from: PEOPLE.jonas,
        preview: "Sizes so far are in the sheet. I'll add the juniors tonight.",
        body: ["Sizes so far are in the sheet. I'll add the juniors tonight.", "Jonas"],
      },
    ],
  },
  {
    account: "work",
    subject: "Design review moved to 14:00",
    snippet: "The room was double-booked, so we're in the small one upstairs at two.",
    time: "07:48",
    day: "Today",
    unread: true,
    flagged: false,
    messages: [
      {
        from: PEOPLE.tom,
        preview: "The room was double-booked, so we're in the small one upstairs at two.",
        body: ["Morning,", "The room was double-booked, so we're in the small one upstairs at two.", "Tom"],
      },
    ],
  },
  {
    account: "tinyloom",
    subject: "Your payout is on its way",
    snippet: "£412.60 will reach your bank account in 2 working days.",
    time: "07:14",
    day: "Today",
    unread: false,
    flagged: false,
    messages: [
      {
        from: ORGANISATIONS.paystream,
        preview: "£412.60 will reach your bank account in 2 working days.",
        body: ["A payout of £412.60 is on its way.", "It will reach your bank account ending 0417 in 2 working days."],
      },
    ],
  },
  {
    account: "tinyloom",
    subject: "Question about the pattern limit",
    snippet: "Is there a limit on how many patterns a shop can keep? We're at 180.",
    time: "Yesterday",
    day: "Yesterday",
    unread: true,
    flagged: false,
    messages: [
      {
        from: PEOPLE.leo,
        preview: "Is there a limit on how many patterns a shop can keep? We're at 180.",
        body: [
          "Hello,",
          "Is there a limit on how many patterns a shop can keep? We're at 180 and the page has become slow.",
          "Thanks, Leo",
        ],
      },
    ],
  },
  {
    account: "club",
    subject: "Draft annual accounts",
    snippet: "Here are the draft accounts for the AGM. Comments welcome before the 20th.",
    time: "Yesterday",
    day: "Yesterday",
    unread: false,
    flagged: true,
    messages: [
      {
        from: PEOPLE.priya,
        preview: "Here are the draft accounts for the AGM. Comments welcome before the 20th.",
        body: ["Hi Sam,", "Here are the draft accounts for the AGM. Comments welcome before the 20th.", "Priya"],
        attachments: [{ name: "Accounts 2025 draft.csv", size: "22 KB", kind: "sheet" }],
      },
    ],
  },
  {
    account: "work",
    subject: "Your password expires in 5 days",
    snippet: "Change it from the staff portal before it runs out.",
    time: "Yesterday",
    day: "Yesterday",
    unread: false,
    flagged: false,
    messages: [
      {
        from: ORGANISATIONS.helpdesk,
        preview: "Change it from the staff portal before it runs out.",
        body: ["Your network password expires in 5 days.", "Change it from the staff portal before it runs out."],
      },
    ],
  },
  {
    account: "old",
    subject: "The Weekly Spoke: autumn routes",
    snippet: "Five quiet routes for the autumn, and how to keep your chain clean.",
    time: "Yesterday",
    day: "Yesterday",
    unread: false,
    flagged: false,
    messages: [
      {
        from: ORGANISATIONS.letter,
        preview: "Five quiet routes for the autumn, and how to keep your chain clean.",
        body: [
          "This week: five quiet routes for the autumn.",
          ["The river loop", "Three bridges", "The old railway path", "Windmill hill", "The long way home"],
          "And how to keep your chain clean when the lanes turn to mud.",
        ],
      },
    ],
  },
];

export function sampleMaskedAddresses(): MaskedAddress[] {
  return [
    {
      id: "m1",
      email: `quiet.fern42@${PLACEHOLDER_DOMAIN}`,
      state: "enabled",
      description: "Newsletters",
      forDomain: "",
      createdAt: null,
      lastMessageAt: null,
    },
    {
      id: "m2",
      email: `brave.otter17@${PLACEHOLDER_DOMAIN}`,
      state: "disabled",
      description: "",
      forDomain: "shop.example",
      createdAt: null,
      lastMessageAt: null,
    },
  ];
}
