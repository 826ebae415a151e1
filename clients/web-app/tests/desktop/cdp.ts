// A small client of the DevTools protocol for the desktop program's page. Playwright's
// connectOverCDP needs browser-context management, which Qt WebEngine does not offer; the page
// target's own protocol is enough to drive it like a person: real mouse clicks and typed text.

interface Pending {
  resolve(value: unknown): void;
  reject(error: Error): void;
}

type Listener = (params: Record<string, unknown>) => void;

export class CdpSession {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly listeners = new Map<string, Set<Listener>>();

  private constructor(private readonly socket: WebSocket) {
    socket.addEventListener("message", (event) => {
      const message = JSON.parse(String(event.data)) as { id?: number; result?: unknown; error?: { message: string }; method?: string; params?: Record<string, unknown> };
      if (message.id !== undefined) {
        const waiting = this.pending.get(message.id);
        this.pending.delete(message.id);
        if (message.error) waiting?.reject(new Error(message.error.message));
        else waiting?.resolve(message.result);
      } else if (message.method) {
        this.listeners.get(message.method)?.forEach((listener) => listener(message.params ?? {}));
      }
    });
    socket.addEventListener("close", () => {
      for (const waiting of this.pending.values()) waiting.reject(new Error("DevTools connection closed"));
      this.pending.clear();
    });
  }

  // The first page target whose address starts with `urlPrefix`.
  static async connect(devtools: string, urlPrefix: string): Promise<CdpSession> {
    const targets = (await (await fetch(`${devtools}/json/list`)).json()) as { type: string; url: string; webSocketDebuggerUrl: string }[];
    const target = targets.find((t) => t.type === "page" && t.url.startsWith(urlPrefix));
    if (!target) throw new Error(`no page at ${urlPrefix} among ${targets.map((t) => t.url).join(", ")}`);
    const socket = new WebSocket(target.webSocketDebuggerUrl);
    await new Promise<void>((resolve, reject) => {
      socket.addEventListener("open", () => resolve(), { once: true });
      socket.addEventListener("error", () => reject(new Error("could not reach the page's DevTools socket")), { once: true });
    });
    return new CdpSession(socket);
  }

  send<T = Record<string, unknown>>(method: string, params: Record<string, unknown> = {}): Promise<T> {
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  on(method: string, listener: Listener): () => void {
    let set = this.listeners.get(method);
    if (!set) this.listeners.set(method, (set = new Set()));
    set.add(listener);
    return () => set.delete(listener);
  }

  once(method: string, timeoutMs = 30_000): Promise<Record<string, unknown>> {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        stop();
        reject(new Error(`no ${method} within ${timeoutMs} ms`));
      }, timeoutMs);
      const stop = this.on(method, (params) => {
        clearTimeout(timer);
        stop();
        resolve(params);
      });
    });
  }

  close(): void {
    this.socket.close();
  }
}

// In-page helpers: find elements the way a person names them (role and accessible name).
const FINDERS = `
  window.__cdpName = (el) => (el.getAttribute("aria-label") || el.textContent || "").replace(/\\s+/g, " ").trim();
  window.__cdpFind = (kind, name, scope) => {
    const root = scope ? document.querySelector(scope) : document;
    if (!root) return null;
    const selector = { button: "button,[role=button]", link: "a[href]", heading: "h1,h2,h3,h4,h5,h6" }[kind];
    if (kind === "label") {
      const label = [...root.querySelectorAll("label")].find((l) => window.__cdpName(l) === name);
      return label ? document.getElementById(label.htmlFor) : null;
    }
    if (kind === "text") {
      // The innermost element holding the whole text (a name in a <bdi> splits it between elements).
      const holds = (e) => (e.textContent || "").includes(name);
      return [...root.querySelectorAll("body *")].find((e) => holds(e) && ![...e.children].some(holds)) || null;
    }
    return [...root.querySelectorAll(selector)].find((e) => window.__cdpName(e) === name && e.getClientRects().length > 0) || null;
  };
`;

export class DesktopPage {
  readonly problems: string[] = [];

  constructor(readonly cdp: CdpSession) {
    cdp.on("Runtime.consoleAPICalled", (p) => {
      const type = String(p.type);
      if (type === "error" || type === "warning") {
        const args = (p.args as { value?: unknown; description?: string }[]).map((a) => a.value ?? a.description ?? "").join(" ");
        this.problems.push(`console ${type}: ${args}`);
      }
    });
    cdp.on("Runtime.exceptionThrown", (p) => this.problems.push(`exception: ${JSON.stringify(p.exceptionDetails)}`));
    cdp.on("Log.entryAdded", (p) => {
      const entry = p.entry as { level: string; source: string; text: string; url?: string };
      // With the address, so that a failed request says which.
      const where = entry.url ? ` (${entry.url})` : "";
      if (entry.level === "error" || entry.source === "security") this.problems.push(`log ${entry.source} ${entry.level}: ${entry.text}${where}`);
    });
  }

  static async open(devtools: string, urlPrefix: string): Promise<DesktopPage> {
    const cdp = await CdpSession.connect(devtools, urlPrefix);
    await cdp.send("Runtime.enable");
    await cdp.send("Log.enable");
    await cdp.send("Page.enable");
    await cdp.send("Page.addScriptToEvaluateOnNewDocument", { source: FINDERS });
    await cdp.send("Runtime.evaluate", { expression: FINDERS });
    return new DesktopPage(cdp);
  }

  async evaluate<T>(expression: string): Promise<T> {
    const reply = await this.cdp.send<{ result: { value?: unknown }; exceptionDetails?: { text: string; exception?: { description?: string } } }>(
      "Runtime.evaluate",
      { expression, awaitPromise: true, returnByValue: true },
    );
    if (reply.exceptionDetails) throw new Error(`page: ${reply.exceptionDetails.exception?.description ?? reply.exceptionDetails.text}`);
    return reply.result.value as T;
  }

  async waitFor(expression: string, what: string, timeoutMs = 15_000): Promise<void> {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (await this.evaluate<boolean>(`Boolean(${expression})`).catch(() => false)) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`timed out waiting for ${what}`);
  }

  waitForElement(kind: string, name: string, scope?: string, timeoutMs?: number): Promise<void> {
    return this.waitFor(`window.__cdpFind(${JSON.stringify(kind)}, ${JSON.stringify(name)}, ${JSON.stringify(scope ?? null)})`, `${kind} "${name}"`, timeoutMs);
  }

  async navigate(url: string): Promise<void> {
    const loaded = this.cdp.once("Page.loadEventFired");
    await this.cdp.send("Page.navigate", { url });
    await loaded;
  }

  async reload(): Promise<void> {
    const loaded = this.cdp.once("Page.loadEventFired");
    await this.cdp.send("Page.reload");
    await loaded;
  }

  // A real mouse click in the middle of the element.
  async click(kind: string, name: string, scope?: string): Promise<void> {
    await this.waitForElement(kind, name, scope);
    const box = await this.evaluate<{ x: number; y: number }>(
      `(() => { const e = window.__cdpFind(${JSON.stringify(kind)}, ${JSON.stringify(name)}, ${JSON.stringify(scope ?? null)});
        e.scrollIntoView({ block: "center" }); const r = e.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`,
    );
    for (const type of ["mouseMoved", "mousePressed", "mouseReleased"]) {
      await this.cdp.send("Input.dispatchMouseEvent", { type, x: box.x, y: box.y, button: "left", clickCount: 1 });
    }
  }

  // Types into the field with this label, as a keyboard would.
  async fill(label: string, text: string): Promise<void> {
    await this.waitForElement("label", label);
    await this.evaluate(`(() => { const e = window.__cdpFind("label", ${JSON.stringify(label)}); e.focus(); e.select(); })()`);
    await this.cdp.send("Input.insertText", { text });
  }

  async screenshot(): Promise<Buffer> {
    const { data } = await this.cdp.send<{ data: string }>("Page.captureScreenshot", { format: "png" });
    return Buffer.from(data, "base64");
  }
}
