import { API_BASE_URL } from "@/shared/api/build-settings";
import { type HttpClient, createHttpClient } from "@/shared/api/http-client";

// The application's HTTP client, signed in as a seeded user of the in-process back-end.
export async function signedInClient(user: { email: string; password: string }): Promise<HttpClient> {
  const reply = await fetch(`${API_BASE_URL}/auth/login`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ email: user.email, password: user.password }),
  });
  const { accessToken } = (await reply.json()) as { accessToken: string };
  return createHttpClient({ baseUrl: API_BASE_URL, tokens: { accessToken: () => accessToken } });
}

/** The error a request failed with (the test fails when it did not). */
export async function failure(request: Promise<unknown>): Promise<Error> {
  try {
    await request;
  } catch (error) {
    return error as Error;
  }
  throw new Error("the request did not fail");
}
