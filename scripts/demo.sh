#!/usr/bin/env bash
# The demo: sets up, builds and starts on loopback a redis-server holding a project token,
# the gateway test server, a local platform API and marrick, then hands marrick a handful
# of delay jobs, shows how each one ends and a few lines of the metrics served by its admin
# listener. Everything is stopped again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh
build_dir="${BUILD_DIR:-build}"
echo "demo: building"
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target marrick gateway_test_server platform_api_server

work=$(mktemp -d /tmp/marrick-demo-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local port
  for port in $(shuf -i 20000-45000 -n 100); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
  echo "demo: no free port found" >&2
  exit 1
}

# Waits until the file holds a line matching the pattern.
wait_for() {
  local file=$1 pattern=$2
  for _ in $(seq 1 200); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "demo: gave up waiting for '$pattern' in $file" >&2
  exit 1
}

echo "demo: starting redis-server, the gateway test server and the local platform API"
redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
  --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
until redis-cli -p "$redis_port" ping >/dev/null 2>&1; do sleep 0.05; done
redis-cli -p "$redis_port" HSET authToken demo \
  '{"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"demo-token"}' >/dev/null

"$build_dir/tests/support/gateway/gateway_test_server" --port 0 --control-port 0 \
  >"$work/gateway.out" 2>&1 &
pids+=($!)
wait_for "$work/gateway.out" '"listening"'
gateway=$(sed -n 's/.*"gateway":"\([^"]*\)".*/\1/p' "$work/gateway.out")
control=$(sed -n 's/.*"control":"\([^"]*\)".*/\1/p' "$work/gateway.out")

"$build_dir/tests/support/platform_api/platform_api_server" \
  --respond GET /core/node/_id/pump-7 '{"id":"pump-7","name":"pump 7","flushSeconds":4}' \
  >"$work/platform.out" 2>&1 &
pids+=($!)
wait_for "$work/platform.out" '"listening"'
platform=$(sed -n 's/.*"host":"\([^"]*\)".*/\1/p' "$work/platform.out")

admin_port=$(free_port)
cat >"$work/marrick.yaml" <<YAML
RunMode: demo
FlowTypeName: delay
MaxDelayInHour: 48
Log:
  Level: 5
Zeebe:
  GatewayAddress: $gateway
  UsePlaintextConnection: true
Redis:
  Addrs: [127.0.0.1:$redis_port]
API:
  Host: $platform
Admin:
  Address: 127.0.0.1:$admin_port
YAML

echo "demo: starting marrick (its log follows, indented)"
"$build_dir/src/shell/marrick" -c "$work/marrick.yaml" >"$work/marrick.out" 2>&1 &
marrick_pid=$!
pids+=("$marrick_pid")
tail -n +1 --pid="$marrick_pid" -f "$work/marrick.out" 2>/dev/null | sed -u 's/^/    | /' &
pids+=($!)
wait_for "$work/marrick.out" '服务启动'

# One job: a name, its delay configuration and its process variables (JSON texts).
jobs_json="[]"
add_job() {
  jobs_json=$(node -e '
    const [jobs, name, config, variables] = process.argv.slice(1);
    const list = JSON.parse(jobs);
    list.push({type: "delay", bpmnProcessId: name, elementId: "wait", retries: 2,
               customHeaders: {config}, variables: JSON.parse(variables)});
    console.log(JSON.stringify(list));' "$jobs_json" "$1" "$2" "$3")
}
in_seconds() { date -d "+$1 seconds" '+%Y-%m-%d %H:%M:%S'; }
now_iso=$(date '+%Y-%m-%dT%H:%M:%S')

add_job "past-date" '{"delay_type":"date","date":"2020-01-01 00:00:00"}' '{"#project":"demo"}'
add_job "date-ahead" "{\"delay_type\":\"date\",\"date\":\"$(in_seconds 5)\"}" '{"#project":"demo"}'
add_job "period" '{"delay_type":"period","days":0,"hours":0,"minutes":1}' '{"#project":"demo"}'
add_job "template" '{"delay_type":"{{kind}}","minutes":"${wait.minutes}"}' \
  '{"#project":"demo","kind":"period","wait":{"minutes":0}}'
add_job "script" \
  '{"delay_type":"date","date":"{#moment(${start}).add(_.sum(${steps}),\"seconds\").format(\"YYYY-MM-DD HH:mm:ss\")#}"}' \
  "{\"#project\":\"demo\",\"start\":\"$now_iso\",\"steps\":[1,2,3]}"
add_job "asset-lookup" \
  '{"delay_type":"date","date":"{#moment().add(${#$pump.flushSeconds},\"seconds\").format(\"YYYY-MM-DD HH:mm:ss\")#}"}' \
  '{"#project":"demo","#$pump":{"id":"pump-7","_tableName":"node"}}'
add_job "bad-config" '{"delay_type":"weekly"}' '{"#project":"demo"}'

echo "demo: creating 7 delay jobs"
curl -sf -X POST "$control/jobs" -H 'Content-Type: application/json' -d "$jobs_json" >/dev/null

# Shows the jobs until each has completed or failed for good (about a minute: one job waits
# for a one-minute period).
summary() {
  curl -sf "$control/jobs" | node -e '
    let text = ""; process.stdin.on("data", d => text += d).on("end", () => {
      const jobs = JSON.parse(text);
      for (const j of jobs) {
        const outcome = j.state === "failed" || (j.errorMessage && j.state !== "completed")
          ? `${j.state}, retries left ${j.retries}: ${j.errorMessage}` : j.state;
        console.log(`  ${j.bpmnProcessId.padEnd(13)} ${outcome}`);
      }
      const done = jobs.every(j => j.state === "completed" || j.state === "failed");
      process.exit(done ? 0 : 3);
    });'
}
deadline=$((SECONDS + 120))
until out=$(summary); do
  if ((SECONDS > deadline)); then echo "demo: jobs did not finish in time"; echo "$out"; exit 1; fi
  sleep 1
done
sleep 0.5
echo
echo "demo: every job has ended:"
echo "$out"

echo
echo "demo: the admin listener (http://127.0.0.1:$admin_port): probes and a few metrics"
echo "  /healthz: $(curl -s "http://127.0.0.1:$admin_port/healthz")"
echo "  /readyz:  $(curl -s "http://127.0.0.1:$admin_port/readyz")"
curl -sf "http://127.0.0.1:$admin_port/metrics" |
  grep -E '^marrick_jobs_(activated|completed|failed|waiting)|^marrick_wakeup_lateness_seconds_(count|sum|bucket\{le="0\.(01|1)"\})' |
  grep -vE '^marrick_jobs_failed_total\{[^}]*\} 0$' | sed 's/^/  /'

echo
echo "demo: stopping marrick with SIGTERM"
kill -TERM "$marrick_pid"
wait "$marrick_pid" && echo "demo: marrick exited with status 0"
echo "demo: done"
