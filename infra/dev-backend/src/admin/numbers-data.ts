// The administration side of the workspace's numbers: type, primary and protected flags, inbound
// route, emergency address and purchases, kept beside the store's number records.
import type { InboundRoute, NumberType, PostalAddress, Purchase } from "../../../../clients/web-app/src/contracts/api/numbers.schemas";
import type { NumberRecord, Store } from "../store/store";

export interface NumberAdmin {
  type: NumberType;
  primary: boolean;
  protected: boolean;
  inbound: InboundRoute;
  emergency: { address: PostalAddress; updatedAt: number } | null;
}

export interface PurchaseRecord extends Omit<Purchase, "createdAt" | "completedAt"> {
  workspaceId: string;
  createdAt: number;
  completedAt: number | null;
}

interface NumbersData {
  byNumber: Map<string, NumberAdmin>;
  initialised: Set<string>;
  purchases: Map<string, PurchaseRecord>;
  // Numbers bought or released, so that a search never offers them.
  taken: Set<string>;
}

const KEY = "admin.numbers";

export function numbersData(store: Store): NumbersData {
  let data = store.extensions.get(KEY) as NumbersData | undefined;
  if (!data) {
    data = { byNumber: new Map(), initialised: new Set(), purchases: new Map(), taken: new Set() };
    store.extensions.set(KEY, data);
  }
  return data;
}

// The workspace's numbers; the first time, its owner's number becomes the primary, protected one
// (the main line the workspace brought with it).
export function workspaceNumbers(store: Store, workspaceId: string): NumberRecord[] {
  const data = numbersData(store);
  const numbers = [...store.numbers.values()].filter((n) => n.workspaceId === workspaceId);
  if (!data.initialised.has(workspaceId)) {
    data.initialised.add(workspaceId);
    const main = numbers.find((n) => n.assignedUserId && store.users.get(n.assignedUserId)?.roles.includes("owner"));
    if (main) Object.assign(numberAdmin(store, main), { primary: true, protected: true });
  }
  return numbers;
}

export function numberAdmin(store: Store, number: NumberRecord): NumberAdmin {
  const data = numbersData(store);
  let admin = data.byNumber.get(number.id);
  if (!admin) {
    admin = {
      type: number.e164.startsWith("+18") ? "toll_free" : "local",
      primary: false,
      protected: false,
      inbound: { mode: "assignee" },
      emergency: null,
    };
    data.byNumber.set(number.id, admin);
  }
  return admin;
}
