// One idempotency key per answer given: a retry of the same answers (after a lost reply) repeats
// the key, so the back-end answers it once; changed answers are a new request with a new key.
export class IdempotencyKeys {
  private last: { body: string; key: string } | null = null;

  constructor(private readonly newKey: () => string = () => crypto.randomUUID()) {}

  keyFor(body: unknown): string {
    const text = JSON.stringify(body);
    if (this.last?.body !== text) this.last = { body: text, key: this.newKey() };
    return this.last.key;
  }
}
