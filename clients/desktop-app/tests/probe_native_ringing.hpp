#pragma once
// Test probe only: line services whose call cores find an inbound call ringing as soon as they
// start, so that the native call core sits in Ringing without a SIP peer (the reload guard's case).

namespace velmara::bridge {
struct BridgeOptions;
}

namespace velmara::probe {

// Makes every call core of the bridge ring at once (call id "probe-native-call"); the line needs
// no configuration.
void ring_native_call_core(bridge::BridgeOptions& options);

}  // namespace velmara::probe
