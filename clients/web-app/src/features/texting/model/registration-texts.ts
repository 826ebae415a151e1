import type { Registration, RegistrationFields, RegistrationStatus } from "@/contracts/api/texting.schemas";

export const STATUS_LABELS: Record<RegistrationStatus, string> = {
  draft: "Draft",
  submitted: "Submitted",
  in_review: "In review",
  approved: "Approved",
  rejected: "Rejected",
};

export const STATUS_TEXTS: Record<RegistrationStatus, string> = {
  draft: "Not sent yet. Fill in the details, choose the numbers, and submit it for review.",
  submitted: "Sent to the carriers. Review usually starts within a day.",
  in_review: "The carriers are reviewing your business and messages.",
  approved: "Approved: its numbers can send texts.",
  rejected: "The carriers refused it. Correct the details below and submit again.",
};

export const USE_CASE_LABELS: Record<NonNullable<RegistrationFields["useCase"]>, string> = {
  customer_care: "Customer care",
  appointments: "Appointment reminders",
  account_notifications: "Account notifications",
  marketing: "Marketing",
};

export const FIELD_LABELS: Record<keyof RegistrationFields | "numberIds", string> = {
  businessName: "Legal business name",
  taxId: "Tax ID (EIN)",
  website: "Website",
  contactEmail: "Contact email",
  useCase: "What the texts are for",
  description: "Describe the texts",
  sampleMessages: "Sample messages",
  optInDescription: "How people agree to texts",
  numberIds: "Numbers",
};

export function statusTone(status: RegistrationStatus): "plain" | "accent" | "success" | "danger" {
  return status === "approved" ? "success" : status === "rejected" ? "danger" : status === "draft" ? "plain" : "accent";
}

export function isEditable(registration: Pick<Registration, "status">): boolean {
  return registration.status === "draft" || registration.status === "rejected";
}

export function registrationTitle(registration: Pick<Registration, "businessName">): string {
  return registration.businessName.trim() || "Untitled registration";
}

// The form holds two sample messages; what is sent drops the empty ones.
export function sampleMessagesOf(form: readonly string[]): string[] {
  return form.map((m) => m.trim()).filter((m) => m !== "");
}

export function sampleSlots(messages: readonly string[]): [string, string] {
  return [messages[0] ?? "", messages[1] ?? ""];
}

// Which field a refusal names, when it names one this form has.
export function rejectedField(body: unknown): keyof typeof FIELD_LABELS | null {
  if (typeof body !== "object" || body === null) return null;
  const field = (body as { field?: unknown }).field;
  return typeof field === "string" && Object.prototype.hasOwnProperty.call(FIELD_LABELS, field) ? (field as keyof typeof FIELD_LABELS) : null;
}
