// Signs the running program in as a player does: opens its page in headless Chromium, clicks the
// sign-in button, follows the new tab through Google's authorisation page (the test Google at
// argv[2]) back to the program's /oauth/callback page, and waits until the page shows the account
// signed in. Prints one JSON line with what it saw; exits 1 on any failure.
//   node signin.mjs http://127.0.0.1:GOOGLE_PORT
import {BASE, launchBrowser} from "../web/harness.mjs";

const google = process.argv[2] || "";

async function main() {
  const {context, close} = await launchBrowser();
  const seen = {auth: false, callback: "", callbackText: "", signedIn: false, email: ""};
  try {
    context.on("request", (r) => {
      const u = r.url();
      if (google && u.startsWith(google + "/o/oauth2/v2/auth")) seen.auth = true;
    });
    const page = context.pages()[0] || (await context.newPage());
    await page.goto(BASE + "/", {timeout: 60000});
    const button = page.locator("#gIn");
    await button.waitFor({state: "visible", timeout: 60000});
    const tab = context.waitForEvent("page", {timeout: 60000});
    await button.click();
    const consent = await tab;
    await consent.waitForURL(/\/oauth\/callback/, {timeout: 60000});
    await consent.waitForLoadState("load", {timeout: 60000});
    seen.callback = consent.url().split("?")[0];
    seen.callbackText = (await consent.locator("body").innerText({timeout: 30000})).trim();
    // The page polls the program's state: the sign-out button replaces the sign-in one.
    await page.locator("#gOut").waitFor({state: "visible", timeout: 60000});
    const state = await (await page.request.get(BASE + "/api/state")).json();
    seen.signedIn = !!(state.google && state.google.signedIn);
    seen.email = (state.google && state.google.email) || "";
  } finally {
    await close();
  }
  console.log(JSON.stringify(seen));
  if (!seen.auth || !seen.signedIn) process.exit(1);
}

main().catch((e) => {
  console.error(String(e && e.stack || e));
  process.exit(1);
});
