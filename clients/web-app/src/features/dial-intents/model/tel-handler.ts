// Browsers only: asks the browser to open tel: links on web pages at this page's /dial address.
// The browser itself asks the user to confirm; what it answers is not reported back.

export const TEL_HANDLER_FAILED = "[click-to-dial] tel: handler not registered";

type HandlerNavigator = Pick<Navigator, "registerProtocolHandler">;

export function telHandlerAddress(origin: string): string {
  return `${origin}/dial?to=%s`;
}

export function registerTelHandler(nav: Partial<HandlerNavigator>, origin: string, log: Pick<Console, "warn"> = console): boolean {
  try {
    if (typeof nav.registerProtocolHandler !== "function") throw new Error("registerProtocolHandler is not available");
    nav.registerProtocolHandler("tel", telHandlerAddress(origin));
    return true;
  } catch (error) {
    log.warn(TEL_HANDLER_FAILED, error);
    return false;
  }
}
