// The page against the real program and the cloud stand-in, headless in Debian's Chromium: a
// real call across origins, the update flow (the button's answers, an update whose package the
// program refuses, a mandatory one, one it installs and restarts into, after which the page starts
// over with the restarted program, as after a restart asked for in a workspace), the install's claim
// that a tab lets go when it goes, and the page's addresses from the program's environment.
// Every check runs its own program from its own copy of the staged installation.
//   node update_page_test.mjs <stage folder> <driver folder> <work folder> <artifact folder> <vrex-sign> <cloud-standin> <render-sim>
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

import { createChecks } from './checks.mjs';
import {
  answerCommand, clearToasts, failCommand, holdCommand, holdToasts, openBench, recordToasts, screenshot, signInThroughForm, toasts, toastsShown, visible, waitUntil,
} from './harness.mjs';

const [stage, driver, work, artifacts, vrexSign, cloudStandin, renderSim] = process.argv.slice(2);
const { check, record, finish } = createChecks();

// ---- a loopback update server: a manifest and a package signed with a key of its own -----------

function sign(folder, file) {
  const secret = path.join(folder, 'other.key');
  const generate = spawnSync(vrexSign, ['generate', secret, path.join(folder, 'other.pub')], { encoding: 'utf8' });
  assert.equal(generate.status, 0, generate.stderr);
  const signed = spawnSync(vrexSign, ['sign', '--version', '0.2.0', '--target', `linux-${process.arch === 'x64' ? 'x86_64' : process.arch}`, secret, file],
    { encoding: 'utf8' });
  assert.equal(signed.status, 0, signed.stderr);
  return signed.stdout.trim();
}

const ACCOUNT = { email: 'operator@example.com', password: 'pw-123456', userId: '42', nickName: '操作员', userName: 'operator' };
// A project whose workspace has mosquitto, render-sim and the demo's two simulated cameras.
const BROKER = { username: 'vrex-broker', password: 'broker-secret' };
const PROJECT = { projectId: 7, projectName: '展厅 七', status: 1, createTime: '2026-12-01 10:00:00' };
const DEMO_CAMERAS = fileURLToPath(new URL('../../../camera_plugins/kelo/scenarios/demo.json', import.meta.url));

// The cloud stand-in with one account and, when asked, a release of 3 MiB signed with a key of
// the test's own (so the program, which trusts only the release key, must refuse it), kept in the
// check's folder; the page's service and update addresses are the stand-in's. An installable
// release is a package of one note in the plug-ins' folder, which the program installs beside the
// plug-ins once the check has put the test's key into the installation's update-keys folder
// (trustReleaseKey). With a workspace, the account has PROJECT, whose broker, render-sim and
// cameras are there.
const RELEASE_NOTE = 'plugins/UPDATE-NOTE.txt';
const PLUGIN_FILES = ['plugins/Dunmore/DunmorePlugin.so', 'plugins/KeloCamera/KeloCameraPlugin.so', 'plugins/KeloCamera/libMvCameraControl.so'];
const withCloud = ({ release = false, force = false, installable = false, workspace = false } = {}) => ({
  ...(workspace ? { env: { COMPUTERNAME: 'abc', VREX_MVS_SCENARIO: DEMO_CAMERAS } } : {}),
  peers: {
    ...(workspace ? {
      broker: { users: { [BROKER.username]: BROKER.password } },
      renderSim: ({ broker }) => ({ port: broker.port, ...BROKER, businessUser: ACCOUNT.userId, project: String(PROJECT.projectId) }),
    } : {}),
    cloud: ({ folder, broker }) => {
      const config = { accounts: [ACCOUNT], projects: workspace ? [PROJECT] : [] };
      if (workspace) config.mqtt = { brokerUrl: broker.url, ...BROKER };
      if (release) {
        const packageFile = path.join(folder, 'release.tar.gz');
        if (installable) {
          const files = path.join(folder, 'release');
          mkdirSync(path.dirname(path.join(files, RELEASE_NOTE)), { recursive: true });
          writeFileSync(path.join(files, RELEASE_NOTE), 'installed by the update check\n');
          const packed = spawnSync('tar', ['-czf', packageFile, '-C', files, RELEASE_NOTE], { encoding: 'utf8' });
          assert.equal(packed.status, 0, packed.stderr);
        } else {
          writeFileSync(packageFile, randomBytes(3 * 1024 * 1024));
        }
        config.release = { version: '0.2.0', notes: '修复若干问题', pub_date: '2026-12-01T00:00:00Z', signature: sign(folder, packageFile), package: packageFile, force };
      }
      return config;
    },
  },
  config: ({ cloud }) => ({ env: 'prod', VITE_API_BASE_URL_PROD: cloud.api, VITE_UPDATE_BASE_URL_PROD: cloud.api + '/' }),
});

const trustReleaseKey = ({ folder, program }) => {
  mkdirSync(path.join(program.tree, 'update-keys'), { recursive: true });
  copyFileSync(path.join(folder, 'other.pub'), path.join(program.tree, 'update-keys', 'test-release.pub'));
};

// Signs in through the page against the stand-in, as the login flow does.
const signIn = (page) => page.evaluate(async (account) => {
  const answer = await apiRequest('/api/auth/login', { method: 'POST', body: { email: account.email, password: account.password }, skipAuth: true });
  state.token = answer.data.token;
  state.user = answer.data;
  return state.token;
}, ACCOUNT);

let bench;
try {
  bench = await openBench({ name: 'update page test', ms: 540_000, stage, driver, work, artifacts, tools: { cloud: cloudStandin, renderSim } });

  await check('a real call to the cloud stand-in crosses origins: the login answers, a wrong password is its message', async () => {
    await bench.withProgram(withCloud(), async ({ page, cloud }) => {
      await holdToasts(page);
      const refused = await page.evaluate(async () => {
        try {
          await apiRequest('/api/auth/login', { method: 'POST', body: { email: 'operator@example.com', password: 'wrong' }, skipAuth: true });
          return 'resolved';
        } catch (error) {
          return error.message;
        }
      });
      assert.notEqual(refused, 'resolved');
      assert.doesNotMatch(refused, /无法连接云端服务/);
      assert.deepEqual(await toasts(page), [refused]);
      const token = await signIn(page);
      assert.ok(token.length > 8);
      assert.equal(await page.evaluate(() => state.user.user.nickName), '操作员');
      const logins = (await cloud.requests()).filter((r) => r.path === '/api/auth/login' && r.method === 'POST');
      assert.equal(logins.length, 2);
      assert.match(logins[0].headers.Origin, /^http:\/\/127\.0\.0\.1:\d+$/);
    });
  });

  await check('the update button: four toasts; the silent check shows none', async () => {
    const cases = [
      // [config, token, answer of check_app_update, toast]
      [{ env: 'prod' }, 'tok', null, '当前环境未配置更新地址'],
      [{ env: 'prod', VITE_UPDATE_BASE_URL_PROD: 'http://127.0.0.1:9' }, '', null, '请先登录后再检查更新'],
      [{ env: 'prod', VITE_UPDATE_BASE_URL_PROD: 'http://127.0.0.1:9' }, 'tok', { fail: 'offline' }, '检查更新失败：offline'],
      [{ env: 'prod', VITE_UPDATE_BASE_URL_PROD: 'http://127.0.0.1:9' }, 'tok', { value: null }, '当前已是最新版本'],
    ];
    // One program serves a page of each case's own; the program is not asked for the update.
    await bench.withProgram({ config: cases[0][0] }, async ({ page: first, newPage }) => {
      for (const [index, [config, token, answer, toast]] of cases.entries()) {
        const page = index === 0 ? first : await newPage({ config });
        await holdToasts(page);
        const seen = answer && answer.fail ? await failCommand(page, 'check_app_update', answer.fail)
          : await answerCommand(page, 'check_app_update', { value: null });
        await page.evaluate((t) => { state.token = t; }, token);
        await page.evaluate(() => checkForUpdate({ silent: true }));
        await new Promise((resolve) => setTimeout(resolve, 200));
        assert.deepEqual(await toasts(page), [], 'silent: ' + toast);
        await page.evaluate(() => switchScreen('project'));
        await page.click('#checkUpdateBtn');
        await waitUntil(async () => (await toasts(page)).length > 0, 'the toast ' + toast);
        assert.deepEqual(await toasts(page), [toast]);
        if (answer) {
          assert.equal(seen.length, 2);
          assert.deepEqual(JSON.parse(seen[1]), { endpoint: 'http://127.0.0.1:9/api/app/version/pc-camera/latest', authToken: 'tok' });
        }
        assert.equal(await visible(page, '#updateConfirmModal'), false);
        await clearToasts(page);
      }
      // A release found: the question opens on "稍后", which installs nothing, and Space on it
      // gives the keyboard back to the update button.
      const offered = await newPage({ config: cases[3][0] });
      await answerCommand(offered, 'check_app_update', { value: { version: '0.2.0', body: '修复若干问题' } });
      await offered.evaluate(() => { state.token = 'tok'; switchScreen('project'); });
      await offered.click('#checkUpdateBtn');
      await waitUntil(() => visible(offered, '#updateConfirmModal'), 'the update question');
      assert.equal(await offered.evaluate(() => document.activeElement.id), 'updateLaterBtn');
      await offered.keyboard.press('Space');
      await waitUntil(async () => !(await visible(offered, '#updateConfirmModal')), 'the answered update question');
      assert.equal(await offered.evaluate(() => document.activeElement.id), 'checkUpdateBtn');
    });
  });

  await check('"立即更新": the program stops its work, progress reaches 100 %, the foreign signature is refused, a restart is offered and restarts', async () => {
    await bench.withProgram(withCloud({ release: true }), async ({ page, program, cloud }) => {
      const token = await signIn(page);
      await recordToasts(page);
      await page.evaluate(() => {
        window.__percents = [];
        new MutationObserver(() => window.__percents.push(Number(document.getElementById('updateProgressPercent').textContent)))
          .observe(document.getElementById('updateProgressPercent'), { childList: true, characterData: true, subtree: true });
        checkForUpdate({ silent: true });
      });
      await page.waitForSelector('#updateConfirmModal:not(.hidden)');
      assert.equal(await page.textContent('#updateConfirmMessage'), '发现新版本 v0.2.0\n\n更新内容：\n修复若干问题');
      await page.click('#updateNowBtn');
      await program.waitForLog('Camera cleanup completed during prepare_for_update.');
      await page.waitForSelector('#appConfirmModal:not(.hidden)', { timeout: 30_000 });
      const after = await page.evaluate(() => ({
        percents: window.__percents,
        progressHidden: document.getElementById('updateProgressModal').classList.contains('hidden'),
        confirmHidden: document.getElementById('updateConfirmModal').classList.contains('hidden'),
        nowDisabled: document.getElementById('updateNowBtn').disabled,
        offer: [document.getElementById('appConfirmTitle').textContent, document.getElementById('appConfirmOkBtn').textContent],
      }));
      assert.ok(after.percents.some((p) => p > 0 && p < 100), 'progress between: ' + after.percents);
      assert.equal(Math.max(...after.percents), 100);
      assert.equal(after.progressHidden, true);
      assert.equal(after.confirmHidden, true);
      assert.equal(after.nowDisabled, true, 'the button waits for the answer to the offer');
      // The reason is told in the offer to restart, and no toast stands beside the notice.
      assert.deepEqual(await toastsShown(page), []);
      assert.deepEqual(after.offer, ['更新未完成', '立即重启']);
      const question = '更新失败：更新包签名校验未通过，已拒绝安装，程序保持原样。请联系管理员确认更新来源。\n\n更新前已停止相机、MQTT 与采集管线。是否立即重启应用以恢复？';
      assert.equal(await page.textContent('#appConfirmMessage'), question);
      // The open question reads whole in the language switched to, and back.
      const asked = () => page.evaluate(() => [els.appConfirmTitle.textContent, els.appConfirmMessage.textContent, els.appConfirmOkBtn.textContent]);
      await page.evaluate(() => AppI18n.setLanguage('en-US'));
      const english = ['Update not completed', 'Update failed: The update package failed its signature check and was not installed, so the program ' +
        'is unchanged. Ask your administrator to confirm the update source.\n\nThe cameras, MQTT and the capture pipeline were stopped ' +
        'for the update. Restart the app now to bring them back?', 'Restart now'];
      await waitUntil(async () => JSON.stringify(await asked()) === JSON.stringify(english), 'the question in English')
        .catch(async (error) => { throw new Error(error.message + ': ' + JSON.stringify(await asked())); });
      await page.evaluate(() => AppI18n.setLanguage('zh-CN'));
      await waitUntil(async () => JSON.stringify(await asked()) === JSON.stringify(['更新未完成', question, '立即重启']), 'the question in Chinese again');
      const fetched = await cloud.requests();
      // The check and the install's own check, each with the login token as it is.
      const manifests = fetched.filter((r) => r.path.endsWith('/latest'));
      assert.ok(manifests.length >= 2, 'manifest requests ' + manifests.length);
      for (const request of manifests) assert.equal(request.headers.Authorization, token);
      assert.ok(fetched.some((r) => r.path === '/api/app/version/pc-camera/package'));

      // The offer restarts the program, on the same address: the open page finds it again, starts
      // over with it and says so.
      const before = program.urls().length;
      await page.click('#appConfirmOkBtn');
      await program.waitForOutput(() => program.urls().length > before, 'the restarted program');
      assert.equal(program.exited, null);
      assert.equal(program.url, program.urls()[0]);
      await program.waitForLog('Restarting the application after a failed update');
      await waitUntil(async () => (await toastsShown(page)).includes('程序已重新启动'), 'the page finding its restarted program', 60_000);
      assert.deepEqual(await page.evaluate(() => [state.screen, state.token]), ['login', '']);
      assert.equal(await visible(page, '#restartNotice'), false);
    });
  });

  // The restarted program holds none of the sessions and cameras the page showed: after an update
  // installed from the project list, after a workspace was visited, and after a restart asked for
  // inside a workspace, the page starts over on its address and says why; the project's cameras
  // then connect again.
  await check('after an installed update and after a restart asked for in a workspace the page starts over on its address and says why; the cameras connect again', async () => {
    await bench.withProgram(withCloud({ release: true, installable: true, workspace: true }), async (run) => {
      const { page, program } = run;
      trustReleaseKey(run);
      const plugins = PLUGIN_FILES.map((file) => readFileSync(path.join(program.tree, file)));
      const address = program.url;
      await recordToasts(page);
      // Every sign-in is offered the release; declined, the project list is there to click.
      const enterProject = async () => {
        await page.waitForSelector('#updateConfirmModal:not(.hidden)');
        await page.click('#updateLaterBtn');
        await page.click('#projectList .project-item');
        await waitUntil(() => page.evaluate(() => state.screen === 'workspace' && state.devices.length > 0 && state.isConnected &&
          !state.cameraActionBusy), 'the project\'s camera connected', 60_000);
      };
      await signInThroughForm(page, ACCOUNT, 1);
      await enterProject();
      await page.click('#changeProjectBtn');
      await waitUntil(() => page.evaluate(() => state.screen === 'project'), 'the project list again');
      await page.evaluate(() => checkForUpdate({ silent: true }));
      await page.waitForSelector('#updateConfirmModal:not(.hidden)');
      await page.click('#updateNowBtn');
      await program.waitForOutput(() => program.urls().length > 1, 'the program restarted by the update', 60_000);
      assert.equal(program.exited, null);
      assert.deepEqual([...new Set(program.urls())], [address]);
      assert.ok(existsSync(path.join(program.tree, RELEASE_NOTE)), 'the package was installed');
      PLUGIN_FILES.forEach((file, index) => assert.ok(readFileSync(path.join(program.tree, file)).equals(plugins[index]), file + ' is kept'));
      await waitUntil(async () => (await toastsShown(page)).includes('更新完成，程序已重新启动'), 'the update done', 90_000);
      assert.deepEqual(await page.evaluate(() => [state.screen, state.token, location.href]), ['login', '', address]);
      assert.equal(await visible(page, '#programUnreachable'), false);
      await screenshot(page, artifacts, 'update-installed-restarted.png');

      await signInThroughForm(page, ACCOUNT, 1);
      await enterProject();
      assert.deepEqual((await toastsShown(page)).filter((text) => text.includes('失败')), []);

      await page.evaluate(() => els.restartNotice.classList.remove('hidden'));
      await page.click('#restartNoticeBtn');
      await program.waitForOutput(() => program.urls().length > 2, 'the program restarted from the workspace', 60_000);
      await waitUntil(async () => (await toastsShown(page)).includes('程序已重新启动'), 'the restart said', 90_000);
      assert.deepEqual(await page.evaluate(() => [state.screen, state.token, state.devices.length]), ['login', '', 0]);
      assert.equal(await visible(page, '#restartNotice'), false);
      assert.equal(await page.evaluate(() => invoke('last_list_devices_trace')), 'source=sdk_direct');
    });
  });

  // The update's clean-up stopped the cameras in that program, and only a restart brings them back:
  // every open page says so and offers it (not only the one that installed), a camera action says
  // that an update holds the station, and after "稍后" the program keeps it so rather than restart.
  await check('a mandatory update found by the silent check installs without asking; after "稍后" the page and every other page keep offering the restart', async () => {
    await bench.withProgram(withCloud({ release: true, force: true }), async ({ page, program, newPage }) => {
      const other = await newPage();
      await signIn(page);
      await recordToasts(page);
      await page.evaluate(() => {
        window.__progressShown = false;
        new MutationObserver(() => {
          if (!document.getElementById('updateProgressModal').classList.contains('hidden')) window.__progressShown = true;
        }).observe(document.getElementById('updateProgressModal'), { attributes: true });
        checkForUpdate({ silent: true });
      });
      await page.waitForSelector('#appConfirmModal:not(.hidden)', { timeout: 30_000 });
      const seen = await page.evaluate(() => ({
        progressShown: window.__progressShown,
        confirmHidden: document.getElementById('updateConfirmModal').classList.contains('hidden'),
      }));
      assert.equal(seen.progressShown, true);
      assert.equal(seen.confirmHidden, true);
      const shown = await toastsShown(page);
      assert.deepEqual(shown, ['发现强制更新版本 v0.2.0，即将自动升级']);
      assert.match(await page.textContent('#appConfirmMessage'), /^更新失败：/);
      await program.waitForLog('Camera cleanup completed during prepare_for_update.');
      // Declined: no restart, and the page keeps saying that only a restart helps, above every
      // screen, in either language.
      await page.click('#appConfirmCancelBtn');
      await program.waitForLog('AppUpdate: the page whose update failed keeps the station stopped until the program is restarted.');
      assert.equal(program.urls().length, 1);
      const notice = () => page.evaluate(() => {
        const box = document.getElementById('restartNotice');
        const header = document.querySelector(`#${state.screen}Screen .screen-header`);
        return {
          shown: !box.classList.contains('hidden'),
          text: box.querySelector('.page-notice-text').textContent,
          button: document.getElementById('restartNoticeBtn').textContent,
          aboveHeader: !header || box.getBoundingClientRect().bottom <= header.getBoundingClientRect().top + 0.5,
        };
      });
      assert.deepEqual(await notice(), {
        shown: true, text: '更新未完成，相机、MQTT 与采集管线已停止，只有重启应用才能恢复。', button: '立即重启', aboveHeader: true,
      });
      await page.evaluate(() => switchScreen('workspace'));
      await page.evaluate(() => AppI18n.setLanguage('en-US'));
      assert.deepEqual(await notice(), {
        shown: true, aboveHeader: true, button: 'Restart now',
        text: 'Update not completed. The cameras, MQTT and the capture pipeline are stopped; only a restart of the app brings them back.',
      });
      await screenshot(page, artifacts, 'update-failed-restart-notice-en.png');
      // The other page says it too, and its camera action is refused as held by the update.
      await waitUntil(() => visible(other, '#restartNotice'), 'the other page offering the restart');
      assert.deepEqual(await other.evaluate(() => [els.restartNotice.textContent.trim().split(/\s*\n\s*/), state.screen]),
        [['更新未完成，相机、MQTT 与采集管线已停止，只有重启应用才能恢复。', '立即重启'], 'login']);
      assert.equal(await other.evaluate(() => vrexCamera.connectCamera('kelo_KC2401001').then(() => 'connected', getErrorMessage)),
        '更新占用着工作站，相机已为更新停止：更新完成后程序会自动重新启动；若更新未完成，请重启应用以恢复相机。');
      // Offered again: the notice's button restarts the program.
      await page.click('#restartNoticeBtn');
      await program.waitForOutput(() => program.urls().length > 1, 'the restarted program');
      assert.equal(program.exited, null);
    });
  });

  // The claim that a tab's update takes (prepare_for_update) waits for that tab's install; a tab
  // that goes before it (closed, or loaded again) lets it go within seconds, long before the claim's
  // bound of a minute, so that another install may hold the installation. A tab that goes lets go of
  // no claim but its own. The update's clean-up stopped the cameras for good in that program, so it
  // restarts on its address to give them back, and the tab loaded again starts over with it and says
  // that the update did not take place.
  await check('a tab that goes lets go of the install\'s claim it took, and of no other tab\'s; the program restarts to give its cameras back, and the tab says so', async () => {
    await bench.withProgram({}, async ({ page: first, newPage, program }) => {
      // The claim is the installation folder's lock, as any other install would try it.
      const installationHeld = () => spawnSync('flock', ['--nonblock', program.tree, 'true']).status !== 0;
      const pagesGone = () => program.log().split('Page: a page of the program went').length - 1;
      // A tab's update as "立即更新" runs it, up to its install, which waits on its way.
      const updateUpToTheInstall = async (page) => {
        const install = await holdCommand(page, 'download_and_install_update');
        await page.evaluate(() => { runUpdateInstall('http://127.0.0.1:9/api/app/version/pc-camera/latest').catch(() => {}); });
        await waitUntil(() => install.calls === 1, 'the install on its way');
      };
      const second = await newPage();
      // Every toast of the first tab, whichever of its loads showed it.
      const said = [];
      await first.exposeFunction('__toastSaid', (text) => { said.push(text); });
      await first.addInitScript(() => new MutationObserver((changes) => {
        for (const change of changes) {
          for (const node of change.addedNodes) {
            const message = node.classList && node.classList.contains('toast') && node.querySelector('.toast-message');
            if (message) window.__toastSaid(message.textContent);
          }
        }
      }).observe(document, { childList: true, subtree: true }));
      await updateUpToTheInstall(first);
      assert.ok(program.log().includes('Camera cleanup completed during prepare_for_update.'));
      assert.equal(installationHeld(), true, 'the first tab\'s claim holds the installation');

      // The second tab's update while the first tab's claim waits, and the second tab closed.
      await updateUpToTheInstall(second);
      await program.waitForLog('AppUpdate: nothing is stopped for an update that cannot be installed now.');
      const before = pagesGone();
      await second.close();
      await waitUntil(() => pagesGone() > before, 'the program seeing the second tab go');
      assert.equal(installationHeld(), true, 'the first tab\'s claim was let go when the second tab went');

      // The first tab loaded again: its claim is let go within seconds, by a restart on the same address.
      assert.equal(program.urls().length, 1);
      await first.reload();
      await waitUntil(() => !installationHeld(), 'the installation let go after the first tab went', 10_000);
      assert.ok(program.log().includes('AppUpdate: the page that prepared the update went before its install began'));
      await program.waitForOutput(() => program.urls().length > 1, 'the program restarted to give its cameras back', 30_000);
      assert.equal(program.exited, null);
      assert.deepEqual([...new Set(program.urls())], [program.urls()[0]]);
      await waitUntil(() => said.includes('更新未进行：程序已重新启动，相机与后台服务已恢复可用'),
        'the tab saying that the update did not take place', 60_000);
      assert.equal(await first.evaluate(() => state.screen), 'login');
      // Loaded again with its install on its way, the tab never said that the update was done.
      assert.deepEqual(said.filter((text) => text.includes('更新完成')), []);
    });
  });

  await check('the program\'s environment sets the page\'s addresses; a failed update check reads in the page\'s language', async () => {
    // No release: the stand-in answers the update check with 204, a free port answers nothing.
    const env = ({ cloud }) => ({ ZANTHORE_PAGE_ENV: 'prod', ZANTHORE_API_BASE_URL_PROD: cloud.api, ZANTHORE_UPDATE_BASE_URL_PROD: cloud.api });
    await bench.withProgram({ ...withCloud(), config: null, env }, async ({ page, cloud }) => {
      const config = await page.evaluate(() => ({ ...appConfig() }));
      assert.equal(config.env, 'prod');
      assert.equal(config.VITE_API_BASE_URL_PROD, cloud.api);
      assert.equal(config.VITE_UPDATE_BASE_URL_PROD, cloud.api);
      assert.equal(config.VITE_API_BASE_URL_TEST, 'https://test-api.zanthore.invalid', 'the built-in settings stay');
      await signIn(page);
      await holdToasts(page);
      await page.evaluate(() => switchScreen('project'));
      await page.click('#checkUpdateBtn');
      await waitUntil(async () => (await toasts(page)).length > 0, 'the toast');
      assert.deepEqual(await toasts(page), ['当前已是最新版本']);
      await clearToasts(page);
      await page.evaluate(() => { APP_CONFIG = Object.freeze({ ...APP_CONFIG, VITE_UPDATE_BASE_URL_PROD: 'http://127.0.0.1:9' }); });
      for (const [language, toast] of [['zh-CN', '检查更新失败：无法获取更新信息，请检查网络连接后重试。'],
        ['en-US', 'Failed to check for updates: Could not get the update information. Check the network connection and try again.']]) {
        await page.evaluate((next) => AppI18n.setLanguage(next), language);
        await page.click('#checkUpdateBtn');
        await waitUntil(async () => (await toasts(page)).length > 0, 'the toast in ' + language);
        assert.deepEqual(await toasts(page), [toast]);
        await clearToasts(page);
      }
    });
  });
} catch (error) {
  record('set-up', false);
  console.error(error && error.stack ? error.stack : error);
} finally {
  if (bench) await bench.close();
}
finish();
