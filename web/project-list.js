// Paging decisions of the project list: when a scroll reaches the end, and when a page that does
// not fill the list must be followed by the next one because no scroll bar (and so no scroll
// event) can appear. Pure; published as the global `projectList`.
(function (global) {
  'use strict';

  const PROJECT_LIST_SCROLL_THRESHOLD_PX = 80;
  const PROJECT_LIST_AUTO_FILL_MAX_ROUNDS = 20;
  const OVERFLOW_TOLERANCE_PX = 1;

  const number = (value) => {
    const parsed = Number(value);
    return Number.isFinite(parsed) ? parsed : 0;
  };

  function hasScrollableOverflow(clientHeight, scrollHeight) {
    return number(scrollHeight) - number(clientHeight) > OVERFLOW_TOLERANCE_PX;
  }

  function shouldLoadMoreOnScroll({ scrollTop, clientHeight, scrollHeight, hasMore, loading } = {}, threshold = PROJECT_LIST_SCROLL_THRESHOLD_PX) {
    if (loading || !hasMore) return false;
    return number(scrollTop) + number(clientHeight) >= number(scrollHeight) - threshold;
  }

  function shouldAutoFill({ clientHeight, scrollHeight, hasMore, loading, addedLastPage = 0, rounds = 0 } = {}, maxRounds = PROJECT_LIST_AUTO_FILL_MAX_ROUNDS) {
    if (loading || !hasMore) return false;
    if (!(number(addedLastPage) > 0) || number(rounds) >= maxRounds) return false;
    if (!(number(clientHeight) > 0 && number(scrollHeight) > 0)) return false;
    return !hasScrollableOverflow(clientHeight, scrollHeight);
  }

  global.projectList = Object.freeze({
    PROJECT_LIST_SCROLL_THRESHOLD_PX,
    PROJECT_LIST_AUTO_FILL_MAX_ROUNDS,
    hasScrollableOverflow,
    shouldLoadMoreOnScroll,
    shouldAutoFill,
  });
})(typeof window !== 'undefined' ? window : globalThis);
