// The named checks of a browser test: each runs, a failure is printed with its stack and the
// run goes on; the summary ends with the plain "N passed, N failed" line and the exit code.
export function createChecks() {
  const results = [];
  const waiting = [];
  let missing = [];
  function finish() {
    const failed = results.filter(([, ok]) => !ok).length;
    for (const [name, ok] of results) console.log((ok ? 'ok   ' : 'FAIL ') + name);
    console.log(`${results.length - failed} passed, ${failed} failed`);
    process.exit(failed === 0 && results.length > 0 ? 0 : 1);
  }
  async function check(name, body) {
    try {
      await body();
      results.push([name, true]);
    } catch (error) {
      results.push([name, false]);
      console.error('FAILED ' + name + ': ' + (error && error.stack ? error.stack : error));
    }
  }
  return {
    check,
    // The commands the program lacks (from missingCommands): a check needing one of them waits.
    setMissing(commands) {
      missing = commands;
    },
    async checkNeeding(commands, name, body) {
      const lacking = [...new Set(commands.filter((command) => missing.includes(command)))];
      if (lacking.length > 0) waiting.push(`${name} (waits for ${lacking.join(', ')})`);
      else await check(name, body);
    },
    record(name, ok) {
      results.push([name, ok]);
    },
    finish,
    // Checks that could not run yet: printed, and the run ends as skipped (exit 77) unless a
    // check that ran failed.
    finishWaiting() {
      if (waiting.length === 0 || results.some(([, ok]) => !ok)) finish();
      for (const [name] of results) console.log('ok   ' + name);
      for (const line of waiting) console.log('WAIT ' + line);
      console.log(`${results.length} passed, 0 failed, ${waiting.length} waiting`);
      process.exit(77);
    },
  };
}
