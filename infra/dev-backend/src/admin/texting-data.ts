// Texting sender registrations of the development back-end, and how a carrier moves them along:
// submitted → in review → approved (or rejected when the business name asks for it).
import { TEXTING_REGISTRATION_UPDATED } from "../../../../clients/web-app/src/contracts/api/realtime.schemas";
import {
  type Registration,
  type RegistrationFields,
  registrationSchema,
} from "../../../../clients/web-app/src/contracts/api/texting.schemas";
import type { Store } from "../store/store";

export interface RegistrationRecord extends RegistrationFields {
  id: string;
  workspaceId: string;
  status: Registration["status"];
  numberIds: string[];
  rejection: Registration["rejection"];
  createdAt: number;
  updatedAt: number;
  submittedAt: number | null;
  // When each number was cleared by this registration.
  clearedAt: Map<string, number>;
}

const KEY = "admin.texting";

export function registrations(store: Store): Map<string, RegistrationRecord> {
  let found = store.extensions.get(KEY) as Map<string, RegistrationRecord> | undefined;
  if (!found) {
    found = new Map();
    store.extensions.set(KEY, found);
  }
  return found;
}

export function emptyFields(): RegistrationFields {
  return { businessName: "", taxId: "", website: "", contactEmail: "", useCase: null, description: "", sampleMessages: [], optInDescription: "" };
}

export function toRegistration(record: RegistrationRecord): Registration {
  const { workspaceId: _w, clearedAt: _c, createdAt, updatedAt, submittedAt, ...rest } = record;
  const iso = (ms: number) => new Date(ms).toISOString();
  return registrationSchema.parse({ ...rest, createdAt: iso(createdAt), updatedAt: iso(updatedAt), submittedAt: submittedAt === null ? null : iso(submittedAt) });
}

// Numbers an approved registration clears, by number id.
export function clearedNumberIds(store: Store, workspaceId: string): Map<string, { registrationId: string; clearedAt: number }> {
  const cleared = new Map<string, { registrationId: string; clearedAt: number }>();
  for (const record of registrations(store).values()) {
    if (record.workspaceId !== workspaceId || record.status !== "approved") continue;
    for (const numberId of record.numberIds) cleared.set(numberId, { registrationId: record.id, clearedAt: record.clearedAt.get(numberId) ?? record.updatedAt });
  }
  return cleared;
}

// The field a submission is refused for, with the reason.
export function firstProblem(record: RegistrationFields & { numberIds: string[] }): { field: string; message: string } | null {
  if (record.businessName.trim() === "") return { field: "businessName", message: "Enter the legal business name." };
  if (!/^https:\/\/[^\s.]+\.[^\s]+$/.test(record.website.trim())) return { field: "website", message: "Enter the business website, starting with https://." };
  if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(record.contactEmail.trim())) return { field: "contactEmail", message: "Enter a contact email address." };
  if (record.useCase === null) return { field: "useCase", message: "Choose what the texts are for." };
  if (record.description.trim().length < 20) return { field: "description", message: "Describe the texts in at least 20 characters." };
  const samples = record.sampleMessages.filter((m) => m.trim() !== "");
  if (samples.length < 2) return { field: "sampleMessages", message: "Give two sample messages." };
  if (!samples.some((m) => /\bSTOP\b/i.test(m))) return { field: "sampleMessages", message: "One sample message must say how to opt out (STOP)." };
  if (record.optInDescription.trim().length < 10) return { field: "optInDescription", message: "Describe how people agree to receive texts." };
  if (record.numberIds.length === 0) return { field: "numberIds", message: "Choose at least one number to register." };
  return null;
}

function publish(store: Store, record: RegistrationRecord): void {
  store.bus.publish(`company:${record.workspaceId}`, { type: TEXTING_REGISTRATION_UPDATED, payload: { registrationId: record.id, status: record.status } });
}

// One step of the carrier's review. The numbers of an approved registration are cleared for it
// and leave any other registration that had them.
export function advance(store: Store, record: RegistrationRecord): RegistrationRecord {
  const now = store.now();
  if (record.status === "submitted") {
    record.status = "in_review";
  } else if (record.status === "in_review") {
    if (/reject/i.test(record.businessName)) {
      record.status = "rejected";
      record.rejection = { field: "businessName", reason: "The business name doesn't match the tax records for this tax ID." };
    } else {
      record.status = "approved";
      for (const other of registrations(store).values()) {
        if (other === record || other.workspaceId !== record.workspaceId) continue;
        other.numberIds = other.numberIds.filter((id) => !record.numberIds.includes(id));
      }
      record.numberIds.forEach((id) => record.clearedAt.set(id, now));
    }
  } else {
    return record;
  }
  record.updatedAt = now;
  publish(store, record);
  return record;
}
