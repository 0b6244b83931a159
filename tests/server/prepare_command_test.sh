#!/usr/bin/env bash
# `kqz-server prepare` as the nightly timer runs it: with the service's own
# options file only. The answers must land in the folder the service reads
# ([serve] answers-dir), not beside the database; a month kept already is
# left alone; "anterior" is the month before the current one.
#   prepare_command_test.sh KQZ_SERVER DATA_DIR
set -euo pipefail
server=$1
data=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cat >"$tmp/kqz-server.conf" <<CONF
[serve]
db = "$tmp/kqz.sqlite"
answers-dir = "$tmp/respostas"
port = 0
CONF

"$server" import "$data/venda-1item.xml" --config "$tmp/kqz-server.conf" >/dev/null 2>&1
dEmi=$(grep -o '<dEmi>[0-9]*</dEmi>' "$data/venda-1item.xml" | tr -dc 0-9)
month=${dEmi:2:4}

out=$("$server" prepare "$month" --config "$tmp/kqz-server.conf")
[[ $out == "$month: 1 resposta(s) guardada(s), 0 já estavam prontas, em $tmp/respostas" ]] || fail "first run: $out"
[[ -n $(find "$tmp/respostas" -type f) ]] || fail "nothing kept in $tmp/respostas"
[[ ! -e "$tmp/kqz.sqlite-respostas" ]] || fail "answers written beside the database"

out=$("$server" prepare "$month" --config "$tmp/kqz-server.conf")
[[ $out == "$month: 0 resposta(s) guardada(s), 1 já estavam prontas, em $tmp/respostas" ]] || fail "second run: $out"

# The command line still wins over the file.
out=$("$server" prepare "$month" --config "$tmp/kqz-server.conf" --answers-dir "$tmp/outra")
[[ $out == "$month: 1 resposta(s) guardada(s), 0 já estavam prontas, em $tmp/outra" ]] || fail "--answers-dir: $out"

before=$(date -d "$(date +%Y-%m-01) -1 month" +%y%m)
out=$("$server" prepare anterior --config "$tmp/kqz-server.conf")
after=$(date -d "$(date +%Y-%m-01) -1 month" +%y%m)
[[ $out == "$before: "* || $out == "$after: "* ]] || fail "anterior: $out (expected $before)"

for bad in 2613 261 abcd; do
  if err=$("$server" prepare "$bad" --config "$tmp/kqz-server.conf" 2>&1); then
    fail "month $bad accepted"
  fi
  [[ $err == *"mês inválido"* ]] || fail "month $bad: $err"
done
echo ok
