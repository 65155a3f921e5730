// Helpers of the permissions, storage and search page tests, on top of the shared harness.
import {launch, openPage, startService} from "./harness.mjs";

// A service over a home filled by `fill(home)`, and Chromium showing the page `name`.
export async function openOn(fill, name) {
  const service = await startService(fill);
  const browser = await launch(service);
  await openPage(browser, service);
  await visit(browser.page, name);
  return {service, browser, page: browser.page, home: service.home};
}

// Shows a page through the navigation.
export async function visit(page, name) {
  await page.click(`.nav-button[data-page="${name}"]`);
  await page.locator(`#page-${name}`).waitFor({state: "visible"});
}

// Records the JSON bodies posted to a path.
export function recordPosts(page, pathname) {
  const bodies = [];
  page.on("request", (request) => {
    if (request.method() === "POST" && new URL(request.url()).pathname === pathname) bodies.push(request.postDataJSON());
  });
  return bodies;
}
