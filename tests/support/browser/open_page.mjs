// Opens a page in headless Debian chromium, waits until it shows a text or an element,
// saves a screenshot and prints one JSON line: what end-to-end tests use to see that a
// served page (code-server's workbench, say) really renders in a browser.
//
//   node open_page.mjs URL (--text TEXT | --selector CSS) [--within CSS]
//                      [--screenshot FILE.png] [--timeout MS]
//
// --text waits for a visible element showing TEXT (a substring, case-sensitive), inside the
// first element matching --within when given; --selector waits for a visible CSS match.
// The timeout covers everything from the browser's start to the screenshot (a first run's
// install of the driver comes before it). Exit 0 when
// found, 1 when not (or the page or browser failed), 2 on bad arguments. Stdout holds only
// the JSON line; the driver's installer logs to stderr.
//
// playwright-core comes from NODE_PATH when it is there, else from scripts/browser_driver.sh,
// which installs it once into the peers cache (KESTRIX_TEST_PEERS_DIR) and prints its folder.
// KESTRIX_CHROMIUM names another browser binary than /usr/bin/chromium.
// The page is 1280 × 800 pixels.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const here = path.dirname(fileURLToPath(import.meta.url));

function usage(message) {
  process.stderr.write(
    `open_page: ${message}\n` +
      "usage: node open_page.mjs URL (--text TEXT | --selector CSS) [--within CSS]" +
      " [--screenshot FILE.png] [--timeout MS]\n",
  );
  process.exit(2);
}

function parseArguments() {
  let parsed;
  try {
    parsed = parseArgs({
      allowPositionals: true,
      options: {
        text: { type: "string" },
        selector: { type: "string" },
        within: { type: "string" },
        screenshot: { type: "string" },
        timeout: { type: "string", default: "30000" },
      },
    });
  } catch (error) {
    usage(error.message);
  }
  const { values, positionals } = parsed;
  if (positionals.length !== 1) usage("exactly one URL expected");
  if ((values.text === undefined) === (values.selector === undefined)) {
    usage("give one of --text and --selector");
  }
  const timeout = Number(values.timeout);
  if (!Number.isInteger(timeout) || timeout <= 0) usage(`bad --timeout ${values.timeout}`);
  return { url: positionals[0], ...values, timeout };
}

function loadPlaywright() {
  const require = createRequire(import.meta.url);
  try {
    return require("playwright-core");
  } catch (error) {
    if (error.code !== "MODULE_NOT_FOUND") throw error;
  }
  const installer = path.resolve(here, "../../../scripts/browser_driver.sh");
  const packageDir = execFileSync(installer, { stdio: ["ignore", "pipe", "inherit"] })
    .toString()
    .trim();
  return require(packageDir);
}

const options = parseArguments();
const result = { ok: false, url: options.url, title: "", elapsedMs: 0 };
const consoleErrors = [];
let started = Date.now();
let browser;
let watchdog;

function waitedFor() {
  const what = options.text !== undefined ? `text ${JSON.stringify(options.text)}` : options.selector;
  return options.within ? `${what} within ${options.within}` : what;
}

function finish(error) {
  result.elapsedMs = Date.now() - started;
  if (error) {
    result.ok = false;
    const message = String(error.message ?? error);
    result.error = `${message.split("\n")[0]} (waiting for ${waitedFor()})`;
    // The rest (Playwright's call log, the browser's own output) helps whoever reads the log.
    process.stderr.write(`open_page: ${message}\n`);
    result.consoleErrors = consoleErrors.slice(0, 20);
  }
  process.stdout.write(JSON.stringify(result) + "\n");
}

try {
  const { chromium } = loadPlaywright();
  started = Date.now();
  // A browser that hangs past every Playwright timeout must not hang the test that called us.
  watchdog = setTimeout(() => {
    finish(new Error(`gave up after ${options.timeout} ms and a grace period`));
    process.exit(1);
  }, options.timeout + 15000);
  const deadline = started + options.timeout;
  const remaining = () => Math.max(1, deadline - Date.now());

  // Chromium's sandbox refuses to run as root, and needs user namespaces, which a chroot or
  // some containers deny (KESTRIX_CHROMIUM_SANDBOX=0 there); elsewhere it stays on.
  const isRoot = typeof process.getuid === "function" && process.getuid() === 0;
  const sandbox = !isRoot && process.env.KESTRIX_CHROMIUM_SANDBOX !== "0";
  browser = await chromium.launch({
    executablePath: process.env.KESTRIX_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    chromiumSandbox: sandbox,
    timeout: remaining(),
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("console", (message) => {
    if (message.type() === "error") consoleErrors.push(message.text());
  });
  page.on("pageerror", (error) => consoleErrors.push(String(error.message ?? error)));

  let failure;
  try {
    // Only the response is awaited: the wait below decides when the page is ready, and a
    // page whose scripts load slowly fails there, with the text it did not find.
    await page.goto(options.url, { waitUntil: "commit", timeout: remaining() });
    const scope = options.within ? page.locator(options.within).first() : page;
    const target =
      options.text !== undefined ? scope.getByText(options.text) : scope.locator(options.selector);
    await target.filter({ visible: true }).first().waitFor({ state: "visible", timeout: remaining() });
  } catch (error) {
    failure = error;
  }
  result.url = page.url();
  result.title = await page.title().catch(() => "");
  // A screenshot of a failed wait shows what the page had instead, so it is taken either way.
  if (options.screenshot) {
    try {
      mkdirSync(path.dirname(path.resolve(options.screenshot)), { recursive: true });
      await page.screenshot({ path: options.screenshot, timeout: Math.max(5000, remaining()) });
      result.screenshot = path.resolve(options.screenshot);
    } catch (error) {
      failure ??= error;
    }
  }
  if (failure) throw failure;
  result.ok = true;
  finish();
} catch (error) {
  finish(error);
} finally {
  clearTimeout(watchdog);
  await browser?.close().catch(() => {});
}
process.exit(result.ok ? 0 : 1);
