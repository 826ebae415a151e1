import { isApiError } from "./api-error";

/** The text to show for a failed request: the API's own text, else the screen's fallback. */
export function errorText(error: unknown, fallback: string): string {
  return isApiError(error) ? error.message : fallback;
}
