// The share of a file's checks that this run takes: `--checks=K/N` among the arguments runs every
// N-th check from the K-th on, so that a long file runs as N tests side by side; without it, all.
export function checkShare(argv = process.argv) {
  const given = argv.find((argument) => argument.startsWith('--checks='));
  if (!given) return { part: 1, parts: 1 };
  const match = given.match(/^--checks=(\d+)\/(\d+)$/);
  const [part, parts] = match ? [Number(match[1]), Number(match[2])] : [0, 0];
  if (!(parts >= 1 && part >= 1 && part <= parts)) throw new Error(`${given}: expected --checks=K/N with 1 <= K <= N`);
  return { part, parts };
}

// The named checks of a browser test: each runs, a failure is printed with its stack and the
// run goes on; the summary ends with the plain "N passed, N failed" line and the exit code. The
// checks outside this run's share (checkShare) are passed over without a word.
export function createChecks({ part, parts } = checkShare()) {
  const results = [];
  let missing = [];
  let seen = 0;
  // Whether the next check in the file's order belongs to this run.
  const ours = () => (seen++ % parts) === part - 1;
  function finish() {
    const failed = results.filter(([, ok]) => !ok).length;
    for (const [name, ok, seconds] of results) console.log((ok ? 'ok   ' : 'FAIL ') + name + (seconds === undefined ? '' : ` (${seconds.toFixed(1)} s)`));
    console.log(`${results.length - failed} passed, ${failed} failed`);
    process.exit(failed === 0 && results.length > 0 ? 0 : 1);
  }
  async function run(name, body) {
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
  const check = (name, body) => (ours() ? run(name, body) : Promise.resolve());
  return {
    check,
    // The commands the program lacks (from lackingCommands): a check needing one of them fails
    // without running, naming them.
    setMissing(commands) {
      missing = commands;
    },
    async checkNeeding(commands, name, body) {
      if (!ours()) return;
      const lacking = [...new Set(commands.filter((command) => missing.includes(command)))];
      if (lacking.length === 0) return run(name, body);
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
