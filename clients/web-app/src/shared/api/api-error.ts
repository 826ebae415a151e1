import { PRODUCT_NAME } from "../brand/config";

// A non-2xx reply of the web API. `code` is the body's `error` when that is a string.
export class ApiError extends Error {
  readonly status: number;
  readonly code: string | undefined;
  readonly body: unknown;

  constructor(status: number, body: unknown, statusText = "") {
    const code = errorCodeOf(body);
    super(apiErrorMessage({ status, code, body, statusText }));
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.body = body;
  }
}

export function isApiError(error: unknown): error is ApiError {
  return error instanceof ApiError;
}

function errorCodeOf(body: unknown): string | undefined {
  if (typeof body !== "object" || body === null) return undefined;
  const code = (body as { error?: unknown }).error;
  return typeof code === "string" ? code : undefined;
}

function stringField(body: unknown, key: string): string | undefined {
  if (typeof body !== "object" || body === null) return undefined;
  const value = (body as Record<string, unknown>)[key];
  return typeof value === "string" && value !== "" ? value : undefined;
}

const INVALID_INPUT = "That didn't go through — some of the information wasn't valid. Please try again.";

// Every code the web API answers with a text of its own.
export const ERROR_CODE_TEXTS: Readonly<Record<string, string>> = {
  insufficient_scope: "You don't have permission to do that yet. Ask an admin for access.",
  invalid_body: INVALID_INPUT,
  invalid_params: INVALID_INPUT,
  invalid_query: INVALID_INPUT,
  invalid_request: INVALID_INPUT,
  call_session_not_completed: "This call hasn't finished yet. Try again once it has ended.",
  invalid_wrapup: "The wrap-up is missing required answers. Check the form and try again.",
  wrapup_call_in_progress: "You are still on this call. Finish it, then save the wrap-up.",
  wrapup_form_not_resolved: "The wrap-up form for this call couldn't be found. Ask an admin to check the queue's wrap-up settings.",
  wrapup_state_unavailable: "The wrap-up for this call isn't available right now. Try again in a moment.",
  wrapup_obligation_completed: "This wrap-up has already been completed.",
  idempotency_key_conflict: "This request was already sent with different details. Refresh and try again.",
  not_authenticated: "Your session expired. Please sign in again.",
  no_workspace_access: `You don't have access to this ${PRODUCT_NAME} workspace. Ask an admin to invite you.`,
  rate_limited: "Too many attempts. Wait a few minutes and try again.",
  service_misconfigured: `${PRODUCT_NAME} isn't set up correctly for this workspace yet. Contact support.`,
  invalid_google_credential: "Google sign-in didn't work. Try again.",
  email_taken: "An account with this email already exists. Sign in instead.",
  signup_disabled: "New workspaces can't be created right now.",
  alias_matches_sign_in_email: "This address is already your sign-in email.",
  invalid_phone: "That phone number isn't valid. Check it and try again.",
  invalid_emails: "One or more email addresses aren't valid. Check them and try again.",
  user_principal_required: "Sign in as a person to do this; an app connection can't.",
  profile_not_found: "Your profile couldn't be found. Sign out and sign in again.",
  protected_number: "This number is protected and can't be changed here.",
  number_not_owned: "This number doesn't belong to your workspace.",
  number_not_cleared: "This number isn't cleared for texting yet.",
  opted_out: "This recipient opted out. They must text START before you can send again.",
  provider_adapter_unavailable: "The phone provider isn't reachable right now. Try again in a moment.",
  messaging_encryption_unavailable: "Messages can't be protected right now, so nothing was sent. Try again in a moment.",
  thread_mismatch: "This message doesn't belong to this conversation. Refresh and try again.",
  invalid_parties: "The sender or recipient of this message isn't valid.",
  idempotency_conflict: "This request is already being processed. Wait a moment and refresh.",
  provider_unsupported: "The phone provider doesn't support this.",
  provider_account_missing: "This workspace has no phone provider account yet. Ask an admin to set one up.",
  provider_account_mismatch: "This number belongs to another phone provider account.",
  clearance_provider_mismatch: "This number was cleared with another phone provider.",
  tenant_inactive: "This workspace is no longer active.",
  membership_inactive: "Your membership in this workspace is no longer active. Ask an admin to restore it.",
  idempotency_body_deleted: "This request can't be repeated because its details were removed.",
  confirm_existing_expiry_required: "Confirm when the current registration ends before replacing it.",
  not_admin: "Only workspace admins can do that.",
  message_in_flight: "This message is still being sent. Try again once it has gone out.",
  registration_field_rejected: "The texting registration was rejected. Check the highlighted details and submit again.",
};

export interface ApiErrorParts {
  status: number;
  code: string | undefined;
  body: unknown;
  statusText?: string;
}

// What a person reads when the reply has no text for them: never its code or status line, which
// stay on the error (`code`, `status`) for logs.
export const REQUEST_FAILED_TEXT = "That didn't go through. Try again in a moment.";

// The text shown for an API failure.
export function apiErrorMessage({ code, body }: ApiErrorParts): string {
  if (code === "phone_number_already_owned") return phoneNumberOwnedMessage(body);
  if (code !== undefined && Object.prototype.hasOwnProperty.call(ERROR_CODE_TEXTS, code)) {
    return ERROR_CODE_TEXTS[code] as string;
  }
  return stringField(body, "message") ?? REQUEST_FAILED_TEXT;
}

function phoneNumberOwnedMessage(body: unknown): string {
  const number = stringField(body, "phoneNumber") ?? stringField(body, "number");
  const contactId = stringField(body, "contactId");
  if (number && contactId) return `Phone number ${number} is already owned by another contact (${contactId}).`;
  if (number) return `Phone number ${number} is already owned by another contact.`;
  return "This phone number is already owned by another contact.";
}
