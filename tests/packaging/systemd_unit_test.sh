#!/usr/bin/env bash
# Checks the systemd unit: systemd-analyze verify accepts it without a single complaint (it
# only warns about unknown or malformed settings, so any output fails the check), with
# ExecStart pointed at the binary just built; and the settings the stop and the restarts
# depend on have the values they must have; the configuration reaches the dynamic user as
# a credential; the documentation the unit names is what docs/operations.md installs.
# Usage: systemd_unit_test.sh UNIT_FILE MARRICK_BINARY OPERATIONS_MD
set -uo pipefail
unit=$1
binary=$2
operations=$3
failed=0
passed=0
check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAILED: $name"
    failed=$((failed + 1))
  fi
}

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is missing: run scripts/setup.sh (it installs systemd)"
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=/usr/local/bin/marrick |ExecStart=$binary |" "$unit" >"$work/marrick.service"
check "ExecStart names the installed binary and the configuration's credential" \
  grep -q "^ExecStart=$binary -c %d/app.yaml$" "$work/marrick.service"
output=$(systemd-analyze verify --man=no "$work/marrick.service" 2>&1)
status=$?
[ -n "$output" ] && echo "$output"
check "systemd-analyze verify exits 0" [ "$status" -eq 0 ]
check "systemd-analyze verify has nothing to say" [ -z "$output" ]

setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
check "Restart=always" [ "$(setting Restart)" = always ]
# The shutdown sequence: up to 10 s handing jobs back, then a 1 s pause.
stop_timeout=$(setting TimeoutStopSec)
check "TimeoutStopSec above 11 s" [ "${stop_timeout:-0}" -gt 11 ]
check "logs to the journal" [ "$(setting StandardError)" = journal ]
for option in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
  DynamicUser=yes; do
  check "$option" grep -qx "$option" "$unit"
done

# A file only root may read (the configuration holds the Redis password) is out of the
# dynamic user's reach: systemd reads it as root and hands over a copy.
check "the configuration is loaded as a credential" \
  grep -qx "LoadCredential=app.yaml:/etc/marrick/app.yaml" "$unit"
documentation=$(setting Documentation)
documentation=${documentation#file:}
check "Documentation= names a file" [ -n "$documentation" ]
check "docs/operations.md installs the file Documentation= names" \
  grep -q "^install .*docs/operations.md $documentation\$" "$operations"

echo "systemd unit: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
