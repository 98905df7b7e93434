// The named checks of a browser test: each runs, a failure is printed with its stack and the
// run goes on; the summary ends with the plain "N passed, N failed" line and the exit code.
export function createChecks() {
  const results = [];
  function finish() {
    const failed = results.filter(([, ok]) => !ok).length;
    for (const [name, ok] of results) console.log((ok ? 'ok   ' : 'FAIL ') + name);
    console.log(`${results.length - failed} passed, ${failed} failed`);
    process.exit(failed === 0 && results.length > 0 ? 0 : 1);
  }
  return {
    async check(name, body) {
      try {
        await body();
        results.push([name, true]);
      } catch (error) {
        results.push([name, false]);
        console.error('FAILED ' + name + ': ' + (error && error.stack ? error.stack : error));
      }
    },
    record(name, ok) {
      results.push([name, ok]);
    },
    finish,
    // Checks that could not run yet: printed, and the run ends as skipped (exit 77) unless a
    // check that ran failed.
    finishWaiting(waiting) {
      if (waiting.length === 0 || results.some(([, ok]) => !ok)) finish();
      for (const [name] of results) console.log('ok   ' + name);
      for (const line of waiting) console.log('WAIT ' + line);
      console.log(`${results.length} passed, 0 failed, ${waiting.length} waiting`);
      process.exit(77);
    },
  };
}
