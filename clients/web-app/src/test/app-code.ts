import { type AppServices, type AppServicesOptions, createAppServices } from "@/app/services";

// Tests that render the whole application load every screen's and part's code first: in the
// page it comes when a screen is first shown, which under Vitest means compiling it mid-test.
export async function loadAppCode(): Promise<void> {
  const modules = await Promise.all([import("@/app/screens"), import("@/app/parts")]);
  // And what the real-time connection brings with it.
  await Promise.all([import("@/shared/realtime/realtime-client"), import("@/shared/realtime/subscription-token"), import("@/app/realtime-refresh")]);
  const lazy = modules.flatMap((m) => Object.values(m) as unknown[]);
  await Promise.all(lazy.map((part) => (part as { preload?: () => Promise<unknown> }).preload?.()));
}

// The application's single instances for a test that renders it: no line starts in these tests,
// so nothing waits for one to answer.
export function testAppServices(options: AppServicesOptions): AppServices {
  return { ...createAppServices(options), lineAnswered: Promise.resolve() };
}
