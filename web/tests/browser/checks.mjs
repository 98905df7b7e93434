// The named checks of a browser test: each runs, a failure is printed with its stack and the
// run goes on; the summary ends with the plain "N passed, N failed" line and the exit code.
export function createChecks() {
  const results = [];
  let missing = [];
  function finish() {
    const failed = results.filter(([, ok]) => !ok).length;
    for (const [name, ok, seconds] of results) console.log((ok ? 'ok   ' : 'FAIL ') + name + (seconds === undefined ? '' : ` (${seconds.toFixed(1)} s)`));
    console.log(`${results.length - failed} passed, ${failed} failed`);
    process.exit(failed === 0 && results.length > 0 ? 0 : 1);
  }
  async function check(name, body) {
    const started = Date.now();
    const seconds = () => (Date.now() - started) / 1000;
    try {
      await body();
      results.push([name, true, seconds()]);
    } catch (error) {
      results.push([name, false, seconds()]);
      console.error('FAILED ' + name + ': ' + (error && error.stack ? error.stack : error));
    }
  }
  return {
    check,
    // The commands the program lacks (from lackingCommands): a check needing one of them fails
    // without running, naming them.
    setMissing(commands) {
      missing = commands;
    },
    async checkNeeding(commands, name, body) {
      const lacking = [...new Set(commands.filter((command) => missing.includes(command)))];
      if (lacking.length === 0) return check(name, body);
      results.push([name, false]);
      console.error('FAILED ' + name + ': the program lacks the commands ' + lacking.join(', '));
    },
    record(name, ok) {
      results.push([name, ok]);
    },
    finish,
    finishWaiting: finish,
  };
}
