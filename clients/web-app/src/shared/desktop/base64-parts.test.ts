import { describe, expect, it, vi } from "vitest";
import { BASE64_BLOCK, base64EncodeBlock, base64Length } from "./base64";
import { type BlockReply, type BlockRequest, type StartWorker, base64Parts } from "./base64-parts";

// A stand-in for the encoding worker: answers each block on a later task, as a worker would;
// `failAfter` blocks answered, it reports an error instead (as a worker that ran out of memory).
function fakeWorker(failAfter = Infinity) {
  const seen = { started: 0, inFlight: 0, mostInFlight: 0, terminated: false };
  const start: StartWorker = () => {
    seen.started += 1;
    let answered = 0;
    const worker = {
      onmessage: null as ((event: MessageEvent<BlockReply>) => void) | null,
      onerror: null as ((event: ErrorEvent) => void) | null,
      onmessageerror: null,
      postMessage(request: BlockRequest) {
        seen.inFlight += 1;
        seen.mostInFlight = Math.max(seen.mostInFlight, seen.inFlight);
        setTimeout(() => {
          seen.inFlight -= 1;
          if (seen.terminated) return;
          if (answered++ >= failAfter) {
            worker.onerror?.({ preventDefault() {}, message: "out of memory" } as ErrorEvent);
            return;
          }
          worker.onmessage?.({ data: { index: request.index, text: base64EncodeBlock(request.bytes) } } as MessageEvent<BlockReply>);
        }, 0);
      },
      terminate() {
        seen.terminated = true;
      },
    };
    return worker as unknown as Worker;
  };
  return { start, seen };
}

async function collect(parts: AsyncIterable<string>): Promise<string[]> {
  const all: string[] = [];
  for await (const part of parts) all.push(part);
  return all;
}

const body = Uint8Array.from({ length: 4 * BASE64_BLOCK + 2 }, (_, i) => (i * 7919 + (i >> 9)) % 256);
const expected = Buffer.from(body).toString("base64");

describe("base64Parts", () => {
  it.each([
    ["in the page, without a worker", () => null],
    ["in a worker", () => fakeWorker().start],
    ["in the page after the worker fails on the third block", () => fakeWorker(2).start],
    ["in the page when the worker cannot start", (): StartWorker => () => { throw new Error("refused by policy"); }],
  ])("gives the body's Base64 text block by block %s", async (_name, worker) => {
    const parts = await collect(base64Parts(body, worker()));
    expect(parts.join("")).toBe(expected);
    expect(parts.length).toBe(5);
    expect(parts.slice(0, 4).every((part) => part.length === (BASE64_BLOCK / 3) * 4)).toBe(true);
    expect(base64Length(body.length)).toBe(expected.length);
  });

  it("keeps only a few blocks at the worker and ends it with the body", async () => {
    const { start, seen } = fakeWorker();
    await collect(base64Parts(body, start));
    expect(seen.started).toBe(1);
    expect(seen.mostInFlight).toBeLessThanOrEqual(4);
    expect(seen.terminated).toBe(true);
  });

  it("ends the worker when the parts are no longer wanted", async () => {
    const { start, seen } = fakeWorker();
    const parts = base64Parts(body, start);
    await parts.next();
    await parts.return(undefined);
    expect(seen.terminated).toBe(true);
  });

  it("starts no worker for a body of one block", async () => {
    const start = vi.fn(fakeWorker().start);
    const small = body.subarray(0, 1000);
    expect((await collect(base64Parts(small, start))).join("")).toBe(Buffer.from(small).toString("base64"));
    expect(await collect(base64Parts(new Uint8Array(0), start))).toEqual([]);
    expect(start).not.toHaveBeenCalled();
  });
});
