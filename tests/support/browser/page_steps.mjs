// Plays a list of steps against a page in headless Debian chromium and prints one JSON line
// with what each step read: what tests use to click through a served page (the agent's
// overview, say) and check what it shows, without a driver of their own.
//
//   node page_steps.mjs STEPS.json [--timeout MS]
//
// STEPS.json:
//   { "baseUrl": "http://127.0.0.1:PORT",        relative step URLs are resolved against it
//     "locale": "de-DE",                          navigator.language and Accept-Language
//     "colorScheme": "light" | "dark",
//     "viewport": { "width": 1280, "height": 800 },
//     "steps": [ STEP, ... ] }
//
// A STEP has one action; "timeout" (ms, default 10000) bounds its wait:
//   { "goto": URL }                         load a page (until its load event)
//   { "reload": true }
//   { "wait": CSS, "text"?: TEXT, "state"?: "visible" | "hidden" | "attached" | "detached" }
//                                           the first match (showing TEXT when given) reaches
//                                           the state, visible by default
//   { "click": CSS, "text"?: TEXT }         click the first visible match
//   { "select": CSS, "value": VALUE }       choose an option of a <select>
//   { "read": CSS }                         -> the first match's innerText
//   { "readAll": CSS }                      -> every match's innerText
//   { "eval": EXPRESSION }                  -> the expression's value in the page, as JSON
//   { "fetch": URL, "method"?: M, "body"?: TEXT }
//                                           a request from outside the page (to steer a stub)
//                                           -> { "status", "body" }
//   { "screenshot": FILE.png }
//   { "colorScheme": "light" | "dark" }     switch the preferred colour scheme
//   { "viewport": { "width", "height" } }   resize the page
//   { "sleep": MS }
//
// Stdout holds one line: {"ok", "results": [value or null per step], "elapsedMs",
// "consoleErrors", "pageErrors"}, plus "failedStep" (its index) and "error" on failure, when a
// screenshot is saved beside the steps file as failure.png. Exit 0 when every step passed, 1
// when one failed, 2 on bad arguments. playwright-core comes from NODE_PATH or
// scripts/browser_driver.sh, as for open_page.mjs; KESTRIX_CHROMIUM and KESTRIX_CHROMIUM_SANDBOX
// work the same way.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const here = path.dirname(fileURLToPath(import.meta.url));
const defaultStepTimeout = 10000;

function usage(message) {
  process.stderr.write(`page_steps: ${message}\nusage: node page_steps.mjs STEPS.json [--timeout MS]\n`);
  process.exit(2);
}

function parseArguments() {
  let parsed;
  try {
    parsed = parseArgs({ allowPositionals: true, options: { timeout: { type: "string", default: "120000" } } });
  } catch (error) {
    usage(error.message);
  }
  const { values, positionals } = parsed;
  if (positionals.length !== 1) usage("exactly one steps file expected");
  const timeout = Number(values.timeout);
  if (!Number.isInteger(timeout) || timeout <= 0) usage(`bad --timeout ${values.timeout}`);
  let plan;
  try {
    plan = JSON.parse(readFileSync(positionals[0], "utf8"));
  } catch (error) {
    usage(`cannot read ${positionals[0]}: ${error.message}`);
  }
  if (!Array.isArray(plan.steps)) usage("the steps file has no steps list");
  return { file: path.resolve(positionals[0]), plan, timeout };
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

function describe(step) {
  return JSON.stringify(step);
}

function locate(page, step, selector) {
  const all = page.locator(selector);
  return step.text !== undefined ? all.filter({ hasText: step.text }) : all;
}

async function play(page, step, baseUrl) {
  const timeout = step.timeout ?? defaultStepTimeout;
  const resolve = (url) => new URL(url, baseUrl).href;
  if (step.goto !== undefined) {
    await page.goto(resolve(step.goto), { waitUntil: "load", timeout });
    return null;
  }
  if (step.reload) {
    await page.reload({ waitUntil: "load", timeout });
    return null;
  }
  if (step.wait !== undefined) {
    await locate(page, step, step.wait).first().waitFor({ state: step.state ?? "visible", timeout });
    return null;
  }
  if (step.click !== undefined) {
    await locate(page, step, step.click).filter({ visible: true }).first().click({ timeout });
    return null;
  }
  if (step.select !== undefined) {
    await page.locator(step.select).first().selectOption(step.value, { timeout });
    return null;
  }
  if (step.read !== undefined) {
    const target = page.locator(step.read).first();
    await target.waitFor({ state: "attached", timeout });
    return await target.innerText({ timeout });
  }
  if (step.readAll !== undefined) {
    return await page.locator(step.readAll).allInnerTexts();
  }
  if (step.eval !== undefined) {
    return await page.evaluate(step.eval);
  }
  if (step.fetch !== undefined) {
    const response = await fetch(resolve(step.fetch), {
      method: step.method ?? "GET",
      body: step.body,
      signal: AbortSignal.timeout(timeout),
    });
    return { status: response.status, body: await response.text() };
  }
  if (step.screenshot !== undefined) {
    mkdirSync(path.dirname(path.resolve(step.screenshot)), { recursive: true });
    await page.screenshot({ path: step.screenshot, fullPage: true, timeout });
    return path.resolve(step.screenshot);
  }
  if (step.colorScheme !== undefined) {
    await page.emulateMedia({ colorScheme: step.colorScheme });
    return null;
  }
  if (step.viewport !== undefined) {
    await page.setViewportSize(step.viewport);
    return null;
  }
  if (step.sleep !== undefined) {
    await new Promise((done) => setTimeout(done, step.sleep));
    return null;
  }
  throw new Error(`unknown step ${describe(step)}`);
}

const options = parseArguments();
const { plan } = options;
const result = { ok: false, results: [], elapsedMs: 0, consoleErrors: [], pageErrors: [] };
let started = Date.now();
let browser;
let watchdog;

function finish(error, failedStep) {
  result.elapsedMs = Date.now() - started;
  if (error) {
    result.ok = false;
    result.failedStep = failedStep;
    result.error = String(error.message ?? error).split("\n")[0];
    process.stderr.write(`page_steps: step ${failedStep}: ${error.message ?? error}\n`);
  }
  process.stdout.write(JSON.stringify(result) + "\n");
}

let current = -1;
let page;
try {
  const { chromium } = loadPlaywright();
  started = Date.now();
  watchdog = setTimeout(() => {
    finish(new Error(`gave up after ${options.timeout} ms and a grace period`), current);
    process.exit(1);
  }, options.timeout + 15000);

  const isRoot = typeof process.getuid === "function" && process.getuid() === 0;
  const sandbox = !isRoot && process.env.KESTRIX_CHROMIUM_SANDBOX !== "0";
  browser = await chromium.launch({
    executablePath: process.env.KESTRIX_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    chromiumSandbox: sandbox,
    timeout: options.timeout,
  });
  const context = await browser.newContext({
    viewport: plan.viewport ?? { width: 1280, height: 800 },
    locale: plan.locale ?? "en-US",
    colorScheme: plan.colorScheme ?? "light",
  });
  page = await context.newPage();
  page.on("console", (message) => {
    if (message.type() === "error") result.consoleErrors.push(message.text());
  });
  page.on("pageerror", (error) => result.pageErrors.push(String(error.message ?? error)));

  for (current = 0; current < plan.steps.length; ++current) {
    result.results.push(await play(page, plan.steps[current], plan.baseUrl));
  }
  result.ok = true;
  finish();
} catch (error) {
  if (page) {
    await page
      .screenshot({ path: path.join(path.dirname(options.file), "failure.png"), fullPage: true, timeout: 5000 })
      .catch(() => {});
  }
  finish(error, current);
} finally {
  clearTimeout(watchdog);
  await browser?.close().catch(() => {});
}
process.exit(result.ok ? 0 : 1);
