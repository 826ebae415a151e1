// The active call as the WebRTC phone keeps it; the reported record is derived from it.

import type { CustomHeader } from "../telephony/leg-arming";
import type { ActiveCall } from "../telephony/types";

export interface ActiveRecord extends ActiveCall {
  ordinal: number;
  sdkCallId?: string;
  sdkHeaders?: CustomHeader[];
}
