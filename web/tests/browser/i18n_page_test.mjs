// The language layer in Debian's Chromium, on a fixture page that loads i18n.js alone: switching
// restores every source, skipped subtrees keep their names whatever writes them, later texts are
// translated, and each application is announced once.
//   node i18n_page_test.mjs <driver folder with playwright-core> <artifact folder>
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

import { createChecks } from './checks.mjs';
import { BROWSER_PROGRAM } from './harness.mjs';

const [driver, artifacts] = process.argv.slice(2);
const { chromium } = createRequire(path.join(path.resolve(driver), 'package.json'))('playwright-core');
const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '..', '..');
const overall = setTimeout(() => {
  console.error('i18n page test: timed out');
  process.exit(1);
}, 100_000);
mkdirSync(artifacts, { recursive: true });

const files = {
  '/fixture.html': [path.join(here, 'i18n-fixture.html'), 'text/html; charset=utf-8'],
  '/i18n.js': [path.join(webDir, 'i18n.js'), 'text/javascript; charset=utf-8'],
};
const server = http.createServer((request, response) => {
  const file = files[new URL(request.url, 'http://127.0.0.1').pathname];
  if (!file) {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { 'Content-Type': file[1] }).end(readFileSync(file[0]));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const fixtureUrl = `http://127.0.0.1:${server.address().port}/fixture.html`;

const { check, record, finish } = createChecks();

// Every text node and translated attribute of the body, in document order.
function snapshot() {
  const out = [];
  const walk = (node, where) => {
    if (node.nodeType === Node.TEXT_NODE) out.push([where, node.data]);
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    for (const name of ['placeholder', 'title', 'aria-label', 'alt']) {
      if (node.hasAttribute(name)) out.push([where + '@' + name, node.getAttribute(name)]);
    }
    node.childNodes.forEach((child, index) => walk(child, where + '/' + index));
  };
  walk(document.body, 'body');
  return out;
}

// A fresh page in a browser whose language is Chinese, with the language events recorded from
// the start.
async function openFixture(browser) {
  const context = await browser.newContext({ locale: 'zh-CN' });
  await context.addInitScript(() => {
    window.__languageEvents = [];
    document.addEventListener('app-language-changed', (event) => window.__languageEvents.push(event.detail.language));
  });
  const page = await context.newPage();
  page.setDefaultTimeout(10_000);
  await page.goto(fixtureUrl);
  await page.waitForFunction(() => window.__languageEvents.length === 1);
  return { context, page };
}

// Runs a write in the page and lets the observer see it.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

let browser;
try {
  browser = await chromium.launch({
    executablePath: BROWSER_PROGRAM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
    timeout: 30_000,
  });

  await check('zh -> en -> zh restores every text node and attribute', async () => {
    const { context, page } = await openFixture(browser);
    const chinese = await page.evaluate(snapshot);
    await page.click('button[data-language="en-US"]');
    assert.equal(await page.textContent('#title'), 'Projects');
    assert.equal(await page.textContent('#status'), 'Capture progress 42%');
    assert.equal(await page.textContent('#mixed'), 'Version Checking Refresh list');
    assert.equal(await page.getAttribute('#email', 'placeholder'), 'Enter your email');
    assert.equal(await page.getAttribute('#email', 'aria-label'), 'Account');
    assert.equal(await page.getAttribute('#email', 'title'), '');
    assert.equal(await page.getAttribute('#badge', 'alt'), 'Live preview');
    assert.equal(await page.getAttribute('#mixed span', 'title'), 'Refresh list');
    assert.equal(await page.textContent('#spaces'), '   ');
    // No visible Chinese is left but the switcher's own name and the skipped names.
    const leftovers = await page.evaluate(() => {
      const han = /\p{Script=Han}/u;
      const found = [];
      const walk = (node) => {
        if (node.nodeType === Node.ELEMENT_NODE && node.hasAttribute('data-i18n-skip')) return;
        if (node.nodeType === Node.TEXT_NODE && han.test(node.data)) found.push(node.data.trim());
        node.childNodes.forEach(walk);
      };
      walk(document.body);
      return found;
    });
    assert.deepEqual(leftovers, ['中文']);
    await page.click('button[data-language="zh-CN"]');
    assert.deepEqual(await page.evaluate(snapshot), chinese);
    await page.evaluate(() => AppI18n.setLanguage('en-US'));
    await page.evaluate(() => AppI18n.setLanguage('zh-CN'));
    assert.deepEqual(await page.evaluate(snapshot), chinese);
    await context.close();
  });

  await check('a skipped subtree keeps its names beside translated texts, also when a script rewrites them', async () => {
    const { context, page } = await openFixture(browser);
    await page.evaluate(() => AppI18n.setLanguage('en-US'));
    assert.equal(await page.textContent('#title'), 'Projects');
    assert.equal(await page.textContent('#project-a-name'), '项目 A');
    assert.equal(await page.textContent('#project-a em'), '相机与投影');
    assert.equal(await page.textContent('#project-b'), '项目 B · Connected');
    const rewritten = await page.evaluate(async () => {
      document.querySelector('#project-a-name').textContent = '相机与投影';
      document.querySelector('#project-a em').firstChild.data = '项目 C';
      const added = document.createElement('b');
      added.textContent = '上传中';
      document.querySelector('#project-a').appendChild(added);
      document.querySelector('#project-b span').textContent = '采集进度 7%';
      const item = document.createElement('li');
      item.setAttribute('data-i18n-skip', '');
      item.innerHTML = '<span title="项目名称">项目 D</span>';
      document.querySelector('#projects').appendChild(item);
      await new Promise((resolve) => setTimeout(resolve, 0));
      return {
        name: document.querySelector('#project-a-name').textContent,
        em: document.querySelector('#project-a em').textContent,
        added: added.textContent,
        b: document.querySelector('#project-b').textContent,
        item: item.textContent,
        itemTitle: item.firstChild.getAttribute('title'),
      };
    });
    assert.deepEqual(rewritten, { name: '相机与投影', em: '项目 C', added: '上传中', b: '采集进度 7% · Connected', item: '项目 D', itemTitle: '项目名称' });
    // A new application leaves them alone too.
    await page.evaluate(() => AppI18n.applyLanguage());
    assert.equal(await page.textContent('#project-a-name'), '相机与投影');
    assert.equal(await page.textContent('#title'), 'Projects');
    await context.close();
  });

  await check('later texts and nodes are translated; attribute changes wait for the next application', async () => {
    const { context, page } = await openFixture(browser);
    await page.evaluate(() => AppI18n.setLanguage('en-US'));
    const later = await page.evaluate(async () => {
      document.querySelector('#toast').textContent = '已退出登录';
      document.querySelector('#status').firstChild.data = '采集进度 50%';
      const field = document.createElement('input');
      field.id = 'password';
      field.setAttribute('placeholder', '请输入密码');
      document.body.appendChild(field);
      document.querySelector('#email').setAttribute('placeholder', '请输入密码');
      await new Promise((resolve) => setTimeout(resolve, 0));
      return {
        toast: document.querySelector('#toast').textContent,
        status: document.querySelector('#status').textContent,
        field: field.getAttribute('placeholder'),
        email: document.querySelector('#email').getAttribute('placeholder'),
        events: window.__languageEvents.length,
      };
    });
    assert.deepEqual(later, { toast: 'Signed out', status: 'Capture progress 50%', field: 'Enter your password', email: '请输入密码', events: 2 });
    // The next application writes the attribute from its first source.
    await page.evaluate(() => AppI18n.applyLanguage());
    assert.equal(await page.getAttribute('#email', 'placeholder'), 'Enter your email');
    await page.evaluate(() => AppI18n.setLanguage('zh-CN'));
    assert.equal(await page.textContent('#toast'), '已退出登录');
    assert.equal(await page.textContent('#status'), '采集进度 50%');
    assert.equal(await page.getAttribute('#password', 'placeholder'), '请输入密码');
    // In Chinese a later text stays as written.
    await page.evaluate(async () => {
      document.querySelector('#toast').textContent = '上传中';
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    assert.equal(await page.textContent('#toast'), '上传中');
    await context.close();
  });

  await check('one "app-language-changed" per application, the first included; lang, "active" and "aria-pressed"', async () => {
    const { context, page } = await openFixture(browser);
    const marks = () => page.evaluate(() => ({
      lang: document.documentElement.getAttribute('lang'),
      buttons: Array.from(document.querySelectorAll('[data-language]'),
        (b) => [b.getAttribute('data-language'), b.classList.contains('active'), b.getAttribute('aria-pressed')]),
      events: window.__languageEvents.slice(),
    }));
    assert.deepEqual(await marks(), {
      lang: 'zh-CN', buttons: [['zh-CN', true, 'true'], ['en-US', false, 'false']], events: ['zh-CN'],
    });
    await page.click('button[data-language="en-US"]');
    assert.deepEqual(await marks(), {
      lang: 'en-US', buttons: [['zh-CN', false, 'false'], ['en-US', true, 'true']], events: ['zh-CN', 'en-US'],
    });
    await page.evaluate(() => AppI18n.setLanguage('en-US'));
    await page.evaluate(() => AppI18n.setLanguage('de-DE'));
    await page.evaluate(() => AppI18n.applyLanguage());
    assert.deepEqual((await marks()).events, ['zh-CN', 'en-US', 'en-US', 'en-US']);
    // The choice is kept for the next start.
    await page.reload();
    await page.waitForFunction(() => window.__languageEvents.length === 1);
    assert.deepEqual(await marks(), {
      lang: 'en-US', buttons: [['zh-CN', false, 'false'], ['en-US', true, 'true']], events: ['en-US'],
    });
    assert.equal(await page.textContent('#title'), 'Projects');
    await page.screenshot({ path: path.join(artifacts, 'i18n-fixture-en.png') });
    await context.close();
  });
} catch (error) {
  record('set-up', false);
  console.error(error && error.stack ? error.stack : error);
} finally {
  if (browser) await browser.close().catch(() => {});
  server.close();
}

clearTimeout(overall);
finish();
