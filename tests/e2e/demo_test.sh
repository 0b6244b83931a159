#!/usr/bin/env bash
# scripts/demo --headless with the programs of a build folder, in a state
# folder whose server log is still a previous run's ("listening on" the same
# port), and a server that takes a while to listen (a loaded machine filling
# the demo data): the demo must wait for its own server, not read that log or
# give up waiting and start the client before anything listens.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
root=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A free loopback port: nothing answers a connection there. Below the range
# the system hands out to other tests' connections and port-0 servers, so that
# none takes it during the server's late start.
low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
port=0
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % (low - 20000)))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    port=$candidate
    break
  fi
done
((port > 0)) || { echo "no free port found" >&2; exit 1; }

# The build's programs, the server starting twelve seconds late.
mkdir -p "$tmp/bin/server" "$tmp/bin/cli"
printf '#!/usr/bin/env bash\nsleep 12\nexec "%s/server/kqz-server" "$@"\n' "$build" >"$tmp/bin/server/kqz-server"
chmod +x "$tmp/bin/server/kqz-server"
ln -s "$build/cli/kqz" "$tmp/bin/cli/kqz"

mkdir -p "$tmp/state/kqz-basko"
echo "listening on http://127.0.0.1:$port" >"$tmp/state/kqz-basko/server.log"

status=0
env -u DISPLAY -u WAYLAND_DISPLAY XDG_STATE_HOME="$tmp/state" KQZ_DEMO_BUILD="$tmp/bin" KQZ_DEMO_PORT="$port" \
  timeout 240 bash "$root/scripts/demo" --headless >"$tmp/out" 2>"$tmp/err" || status=$?
if ((status != 0)); then
  echo "scripts/demo ended with $status" >&2
  cat "$tmp/err" >&2
  exit 1
fi
# The month's summary of the first company the e-mail sees.
grep -q '^Empresa: ' "$tmp/out" || { cat "$tmp/out" "$tmp/err" >&2; exit 1; }
grep -q 'SEQUENCIA DE CUPONS' "$tmp/out" || { cat "$tmp/out" >&2; exit 1; }
grep -q 'arquivo(s) gravado(s)' "$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
echo "ok"
