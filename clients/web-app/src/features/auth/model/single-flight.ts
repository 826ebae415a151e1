// Lets one sign-in action (password, Google, sign-up) run at a time; a second request while one
// runs is ignored.
export class SingleFlight {
  private running: string | null = null;

  get current(): string | null {
    return this.running;
  }

  async run<T>(kind: string, action: () => Promise<T>): Promise<{ ran: true; value: T } | { ran: false }> {
    if (this.running !== null) return { ran: false };
    this.running = kind;
    try {
      return { ran: true, value: await action() };
    } finally {
      this.running = null;
    }
  }
}
