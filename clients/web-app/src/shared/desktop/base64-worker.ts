// The worker half of base64-parts.ts: encodes each block the page posts and posts its text back,
// in the order the blocks came.

import { base64EncodeBlock } from "./base64";
import type { BlockReply, BlockRequest } from "./base64-parts";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<BlockRequest>) => void) | null;
  postMessage(reply: BlockReply): void;
};

scope.onmessage = (event) => {
  scope.postMessage({ index: event.data.index, text: base64EncodeBlock(event.data.bytes) });
};
