// The baseline of bench/e2e/node_bench.cpp: a job worker written with the workflow engine's
// official Node client (zeebe-node, the exact version in package.json), serving the
// benchmark's delay jobs with marrick's rule for them:
//   - the job's "config" header is JSON with "delay_type": "period" and optional "days",
//     "hours", "minutes";
//   - a zero period completes the job at once, with the variables it came with;
//   - a positive one keeps the job with a timer and completes it when due. The job is
//     forwarded (job.forward()) so that it no longer counts against the worker's capacity, as
//     marrick's waits do not count against its active jobs; the timer then completes it
//     through the client.
// Anything else fails the job with one retry fewer. The client's defaults are kept (32 jobs
// per activation, a 30 s long poll) but for a 5 ms poll interval, as the side-by-side
// figures of the task were measured; the activation's time-out is the longest wait plus a
// margin (--timeout-ms), so that the engine does not hand a waiting job out again.
//
//   node worker.js --gateway 127.0.0.1:<port> --type <job type> [--timeout-ms N]
// Prints "ready" on standard output once the worker is created; runs until SIGINT or SIGTERM.
'use strict';

const { ZBClient, Duration } = require('zeebe-node');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const gateway = option('--gateway');
const type = option('--type');
// An hour and ten minutes: the benchmark's longest wait and room for its completion.
const timeoutMs = Number(option('--timeout-ms', String(70 * 60 * 1000)));
if (!gateway || !type || !(timeoutMs > 0)) {
  process.stderr.write('usage: node worker.js --gateway <host:port> --type <job type> [--timeout-ms N]\n');
  process.exit(2);
}

// The period of a job's configuration in milliseconds; null for a configuration this worker
// does not serve.
function periodMs(job) {
  let config;
  try {
    config = JSON.parse(job.customHeaders.config);
  } catch (e) {
    return null;
  }
  if (config === null || typeof config !== 'object' ||
      String(config.delay_type).toLowerCase() !== 'period') {
    return null;
  }
  const number = (v) => (v === undefined ? 0 : Number(v));
  const ms = ((number(config.days) * 24 + number(config.hours)) * 60 + number(config.minutes)) * 60000;
  return Number.isFinite(ms) ? ms : null;
}

const zbc = new ZBClient(gateway, {
  useTLS: false,
  loglevel: 'ERROR',
  pollInterval: Duration.milliseconds.of(5),
});

function report(what, key, error) {
  process.stderr.write(`${what} ${key}: ${error && error.message ? error.message : error}\n`);
}

const worker = zbc.createWorker({
  taskType: type,
  timeout: Duration.milliseconds.of(timeoutMs),
  taskHandler: (job) => {
    const ms = periodMs(job);
    if (ms === null) return job.fail('config is not a period this worker serves');
    if (ms <= 0) return job.complete(job.variables);
    const key = job.key;
    const variables = job.variables;
    setTimeout(() => {
      zbc.completeJob({ jobKey: key, variables }).catch((e) => report('complete', key, e));
    }, ms);
    return job.forward();
  },
});

let stopping = false;
function stop() {
  if (stopping) return;
  stopping = true;
  // Waiting jobs are not handed back: the benchmark measures the waits, not the stop.
  Promise.race([worker.close(1000).then(() => zbc.close(1000)),
    new Promise((resolve) => setTimeout(resolve, 2000))])
    .finally(() => process.exit(0));
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.stdout.write('ready\n');
