// Origins of the web API and of the real-time service. They are build settings: the shipped build
// uses the production names of the content policy; the local profile points both at loopback.
declare const __VELMARA_API_ORIGIN__: string;
declare const __VELMARA_REALTIME_ORIGIN__: string;

export const API_BASE_URL: string = __VELMARA_API_ORIGIN__;
export const REALTIME_ORIGIN: string = __VELMARA_REALTIME_ORIGIN__;
