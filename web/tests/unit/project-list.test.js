'use strict';
// The project list's paging decisions.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page-context.js');

const { projectList } = loadPage();

test('the constants', () => {
  assert.deepEqual([projectList.PROJECT_LIST_SCROLL_THRESHOLD_PX, projectList.PROJECT_LIST_AUTO_FILL_MAX_ROUNDS], [80, 20]);
});

test('overflow needs more than one pixel', () => {
  const cases = [[600, 865, true], [865, 865, false], [865, 864, false], [865, 866, false], [865, 867, true], [0, 0, false]];
  for (const [client, scroll, expected] of cases) assert.equal(projectList.hasScrollableOverflow(client, scroll), expected, `${client},${scroll}`);
});

test('a scroll near the end loads the next page unless a request is out or nothing is left', () => {
  const base = { clientHeight: 600, scrollHeight: 865, hasMore: true, loading: false };
  const cases = [
    [{ scrollTop: 0 }, false], [{ scrollTop: 184 }, false], [{ scrollTop: 185 }, true], [{ scrollTop: 265 }, true],
    [{ scrollTop: 265, loading: true }, false], [{ scrollTop: 265, hasMore: false }, false],
  ];
  for (const [change, expected] of cases) assert.equal(projectList.shouldLoadMoreOnScroll({ ...base, ...change }), expected, JSON.stringify(change));
  assert.equal(projectList.shouldLoadMoreOnScroll({ ...base, scrollTop: 0 }, 300), true);
});

test('auto fill: a list that does not overflow, after a page that added something, for at most 20 rounds', () => {
  const base = { clientHeight: 865, scrollHeight: 865, hasMore: true, loading: false, addedLastPage: 10, rounds: 0 };
  const cases = [
    [{}, true], [{ addedLastPage: 0 }, false], [{ rounds: 19 }, true], [{ rounds: 20 }, false], [{ clientHeight: 0, scrollHeight: 0 }, false],
    [{ scrollHeight: 866 }, true], [{ scrollHeight: 900 }, false], [{ hasMore: false }, false], [{ loading: true }, false],
    [{ addedLastPage: undefined, rounds: undefined }, false],
  ];
  for (const [change, expected] of cases) assert.equal(projectList.shouldAutoFill({ ...base, ...change }), expected, JSON.stringify(change));
  assert.equal(projectList.shouldAutoFill({ ...base, rounds: 5 }, 5), false);
});
