import { type Router, json } from "../router";
import { publicUser } from "./auth";

export function registerAccountRoutes(router: Router): void {
  router.get("/features", (ctx) => {
    const { workspace } = ctx.auth();
    return json({ features: { ...workspace.features } });
  });

  router.get("/v1/me", (ctx) => {
    const { user, workspace } = ctx.auth();
    return json({ user: publicUser(user), workspace: { id: workspace.id, name: workspace.name } });
  });
}
