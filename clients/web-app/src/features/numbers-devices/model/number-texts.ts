import { isolated } from "@/shared/text/outside-text";
import type { AvailableNumber, InboundRoute, Money, NumberType, Purchase, WorkspaceNumber } from "@/contracts/api/numbers.schemas";

export const NUMBER_TYPE_LABELS: Record<NumberType, string> = {
  local: "Local",
  toll_free: "Toll-free",
  mobile: "Mobile",
};

export function moneyText(money: Money): string {
  return money.currency === "USD" ? `$${money.amount}` : `${money.amount} ${money.currency}`;
}

// What a number does with inbound calls, in a sentence.
export function inboundText(number: Pick<WorkspaceNumber, "inbound" | "assignedUserName">, agentName?: (id: string) => string | undefined): string {
  return inboundRouteText(number.inbound, number.assignedUserName, agentName);
}

export function inboundRouteText(inbound: InboundRoute, assignee: string | null, agentName?: (id: string) => string | undefined): string {
  switch (inbound.mode) {
    case "assignee":
      return assignee ? `Rings ${isolated(assignee)}` : "Rings nobody (unassigned)";
    case "call-handling":
      return "Follows its call handling in Numbers";
    case "voice-agent": {
      const agent = agentName?.(inbound.agentId);
      return `Answered by ${agent === undefined ? "a voice agent" : isolated(agent)}`;
    }
  }
}

export function placeText(number: Pick<AvailableNumber, "locality" | "region" | "country">): string {
  return [number.locality, number.region, number.country].filter(Boolean).join(", ");
}

// The price of buying these numbers, for the confirmation.
export function purchaseCost(numbers: readonly AvailableNumber[]): { upfront: string; monthly: string } | null {
  if (numbers.length === 0) return null;
  const currency = numbers[0]?.upfrontPrice.currency;
  if (numbers.some((n) => n.upfrontPrice.currency !== currency || n.monthlyPrice.currency !== currency)) return null;
  const cents = (m: Money) => Math.round(Number(m.amount) * 100);
  const sum = (pick: (n: AvailableNumber) => Money) => numbers.reduce((total, n) => total + cents(pick(n)), 0);
  const text = (total: number) => moneyText({ amount: (total / 100).toFixed(2), currency: currency ?? "USD" });
  return { upfront: text(sum((n) => n.upfrontPrice)), monthly: text(sum((n) => n.monthlyPrice)) };
}

export function purchaseStatusText(purchase: Purchase): string {
  const count = purchase.numbers.length;
  const noun = count === 1 ? "number" : "numbers";
  switch (purchase.status) {
    case "pending":
      return `Buying ${count} ${noun}…`;
    case "completed":
      return `Bought ${count} ${noun}`;
    case "failed":
      return `Buying ${count} ${noun} failed`;
  }
}

// The search form's optional filters: blank fields are left out; an area code keeps its digits.
export interface SearchForm {
  country: string;
  type: NumberType;
  region: string;
  locality: string;
  areaCode: string;
  contains: string;
  limit: number;
}

export function searchQueryOf(form: SearchForm) {
  const text = (value: string) => (value.trim() === "" ? undefined : value.trim());
  return {
    country: form.country,
    type: form.type,
    region: text(form.region),
    locality: text(form.locality),
    areaCode: text(form.areaCode.replace(/[^0-9]/g, "")),
    contains: text(form.contains.replace(/[^0-9A-Za-z]/g, "")),
    limit: form.limit,
  };
}
