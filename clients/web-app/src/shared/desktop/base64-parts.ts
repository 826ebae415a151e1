// The Base64 text of a large body in parts of one block each, in order. A worker encodes the
// blocks off the page's main thread while the parts already made are on their way to the host,
// so encoding and handing over overlap instead of adding up. Where no worker runs (or one fails),
// the page encodes the remaining blocks itself: the text is the same either way.

import { BASE64_BLOCK, base64EncodeBlock } from "./base64";

export interface BlockRequest {
  index: number;
  bytes: Uint8Array;
}
export interface BlockReply {
  index: number;
  text: string;
}

// Blocks given to the worker ahead of the part being handed over: enough to keep it busy, few
// enough that little text waits in the page (a block's text is 1 MiB).
const AHEAD = 3;

export type StartWorker = () => Worker;

export function startBase64Worker(): Worker {
  return new Worker(new URL("./base64-worker.ts", import.meta.url), { type: "module" });
}

// One worker's blocks in flight: each request resolves with its text, or with null once the
// worker has failed.
class BlockWorker {
  private readonly waiting = new Map<number, (text: string | null) => void>();
  private failed = false;

  constructor(private readonly worker: Worker) {
    worker.onmessage = (event: MessageEvent<BlockReply>) => this.settle(event.data.index, event.data.text);
    worker.onerror = (event) => {
      event.preventDefault();
      this.fail();
    };
    worker.onmessageerror = () => this.fail();
  }

  encode(index: number, bytes: Uint8Array): Promise<string | null> {
    if (this.failed) return Promise.resolve(null);
    return new Promise((resolve) => {
      this.waiting.set(index, resolve);
      // A copy of the block alone, handed over: a view would carry the whole body's buffer along.
      const request: BlockRequest = { index, bytes: bytes.slice() };
      this.worker.postMessage(request, [request.bytes.buffer]);
    });
  }

  close(): void {
    this.worker.terminate();
    this.fail();
  }

  private settle(index: number, text: string | null): void {
    const resolve = this.waiting.get(index);
    this.waiting.delete(index);
    resolve?.(text);
  }

  private fail(): void {
    this.failed = true;
    for (const index of [...this.waiting.keys()]) this.settle(index, null);
  }
}

function open(startWorker: StartWorker | null): BlockWorker | null {
  if (!startWorker) return null;
  try {
    return new BlockWorker(startWorker());
  } catch {
    return null;
  }
}

export async function* base64Parts(
  body: Uint8Array,
  startWorker: StartWorker | null = typeof Worker === "undefined" ? null : startBase64Worker,
): AsyncGenerator<string, void, undefined> {
  const count = Math.ceil(body.length / BASE64_BLOCK);
  const block = (index: number) => body.subarray(index * BASE64_BLOCK, (index + 1) * BASE64_BLOCK);
  // One block is encoded sooner than a worker starts.
  const worker = count > 1 ? open(startWorker) : null;
  try {
    const asked: Array<Promise<string | null>> = [];
    for (let index = 0; index < count; index += 1) {
      while (worker && asked.length < Math.min(count, index + 1 + AHEAD)) asked.push(worker.encode(asked.length, block(asked.length)));
      const text = worker ? await asked[index] : null;
      asked[index] = Promise.resolve(null);
      yield text ?? base64EncodeBlock(block(index));
    }
  } finally {
    worker?.close();
  }
}
