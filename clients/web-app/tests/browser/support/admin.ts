import { type AppPage, shown } from "./app";

// Checks the open screen with axe and saves it in both themes (the current one first), returning
// to the theme it started in. The header's theme switch is used unless a modal dialog covers it;
// then the page's theme attribute is set as the switch would.
export async function screenshotBothThemes(app: AppPage, name: string): Promise<void> {
  const page = app.page;
  const themeOf = () => page.evaluate(() => document.documentElement.getAttribute("data-theme") ?? "light");
  const first = await themeOf();
  const second = first === "dark" ? "light" : "dark";
  await page.evaluate(() => document.fonts.ready);
  await app.expectAccessible();
  await app.screenshot(`${name}-${first}`);
  const modal = await page.evaluate(() => document.querySelector("dialog[open]") !== null);
  const switchTo = async (theme: string) => {
    if (modal) await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    else await page.getByRole("button", { name: `Switch to ${theme} theme` }).click();
  };
  await switchTo(second);
  await app.expectAccessible();
  await app.screenshot(`${name}-${second}`);
  await switchTo(first);
  if (!modal) await shown(page.getByRole("button", { name: `Switch to ${second} theme` }));
}

// The toast or notice with this text.
export function note(app: AppPage, text: string | RegExp) {
  return shown(app.page.getByText(text).first());
}
