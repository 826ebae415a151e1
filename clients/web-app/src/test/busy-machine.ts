// Waits for what the whole application shows in jsdom. On a machine busy with other work one step
// may take seconds: everything renders in one thread, and a route change is a React transition that
// other updates may hold back (React finishes one after 5 s at the latest). What a test checks is
// what shows, not how soon.
export const BUSY_MACHINE = { timeout: 15_000 };
