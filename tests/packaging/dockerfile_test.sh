#!/usr/bin/env bash
# Checks packaging/Dockerfile without a container engine: every shared library that ldd
# lists for the binary resolves (dpkg -S) to a Debian package that the runtime stage
# installs, the runtime stage installs nothing else but tzdata and ca-certificates, and the
# image's shape: Debian bookworm in both stages, the project's own scripts in the build
# stage, a numeric non-root user, SIGTERM as the stop signal, the binary as PID 1.
# Usage: dockerfile_test.sh DOCKERFILE MARRICK_BINARY
set -uo pipefail
dockerfile=$1
binary=$2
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

# The instructions with continuation lines joined, comments left out.
instructions=$(sed -e '/^[[:space:]]*#/d' "$dockerfile" | sed -e ':a' -e '/\\$/N; s/\\\n/ /; ta')
stage_count=$(grep -c '^FROM ' <<<"$instructions")
check "two stages" [ "$stage_count" -eq 2 ]
check "every stage is Debian bookworm" \
  bash -c '! grep "^FROM " <<<"$1" | grep -qv "^FROM debian:bookworm\(-slim\)\?\( \|$\)"' _ \
  "$instructions"
build_stage=$(awk '/^FROM /{n++} n==1' <<<"$instructions")
runtime=$(awk '/^FROM /{n++} n==2' <<<"$instructions")
check "the build stage runs scripts/setup.sh" grep -q '^RUN .*scripts/setup.sh' <<<"$build_stage"
check "the build stage runs scripts/build.sh" grep -q 'scripts/build.sh' <<<"$build_stage"

# The packages the runtime stage installs: the words after "install" and its options, up
# to the end of that command.
installed=$(grep '^RUN ' <<<"$runtime" | grep -o 'apt-get install[^&;]*' |
  sed 's/apt-get install//' | tr ' ' '\n' | grep -v '^-' | grep -v '^$' | sort -u)
check "the runtime stage installs packages" [ -n "$installed" ]

# Every library the binary needs, by package. A path ldd prints may be the one under /lib
# or /usr/lib that dpkg did not record (merged /usr): each form is asked, in one dpkg call.
libraries=$(ldd "$binary" | awk '/=> \// {print $3} /^[[:space:]]*\// {print $1}')
check "ldd lists libraries" [ -n "$libraries" ]
forms() { printf '%s\n' "$1" "$(readlink -f "$1")" "/usr$1" "${1#/usr}"; }
candidates=$(for library in $libraries; do forms "$library"; done | sort -u)
# "package:arch: /path" (or "package: /path"), one line per path dpkg knows.
owners=$(dpkg -S $candidates 2>/dev/null | grep -v '^diversion')
needed=""
for library in $libraries; do
  package=""
  for form in $(forms "$library"); do
    package=$(awk -v path="$form" '$NF == path {sub(/:.*/, "", $1); print $1; exit}' <<<"$owners")
    [ -n "$package" ] && break
  done
  if [ -n "$package" ]; then
    needed+="$package"$'\n'
  else
    echo "no Debian package owns $library"
    failed=$((failed + 1))
  fi
done
needed=$(sort -u <<<"$needed" | grep -v '^$')
for package in $needed; do
  check "the runtime stage installs $package (a library of the binary)" \
    grep -qx "$package" <<<"$installed"
done
# Nothing else: no build tools, no headers, no packages the binary does not load.
for package in $installed; do
  check "$package is a runtime library of the binary, tzdata or ca-certificates" \
    bash -c 'grep -qx "$1" <<<"$2" || [ "$1" = tzdata ] || [ "$1" = ca-certificates ]' _ \
    "$package" "$needed"
done
check "tzdata is installed" grep -qx tzdata <<<"$installed"

check "copies the binary from the build stage" \
  grep -q '^COPY --from=build .*/src/shell/marrick /usr/local/bin/marrick$' <<<"$runtime"
user=$(sed -n 's/^USER //p' <<<"$runtime" | tail -n 1)
check "runs as a numeric user that is not root" \
  bash -c '[[ "$1" =~ ^[0-9]+(:[0-9]+)?$ ]] && [ "${1%%:*}" -ne 0 ]' _ "$user"
check "STOPSIGNAL SIGTERM" grep -qx 'STOPSIGNAL SIGTERM' <<<"$runtime"
check "the binary is PID 1 (exec form, no shell)" \
  grep -qx 'ENTRYPOINT \["/usr/local/bin/marrick"\]' <<<"$runtime"

echo "Dockerfile: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
