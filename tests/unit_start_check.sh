#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The systemd unit's own start lines, taken from packaging/atom_server.service
# and run as systemd runs them ("$$" is "$"), with the state directory a
# temporary one and the programs those of BUILD_DIR: the first start makes
# the journal and says so; the next start serves the pairs of the first; a
# journal that vanished is refused, named, and not made again; a journal an
# older unit made is kept at this unit's first start. Run it inside
# tests/in_netns.sh: the server it starts serves loopback only there.
set -eu
build_dir=$(cd "$1" && pwd)
unit=$(cd "$(dirname "$0")/.." && pwd)/packaging/atom_server.service
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
PATH="$build_dir:$build_dir/client:$PATH"
export PATH
fail() { echo "FAIL: $*"; exit 1; }

line_of() {  # the value of the unit's one KEY= line
    [ "$(grep -c "^$1=" "$unit")" = 1 ] || fail "the unit has not exactly one $1= line"
    value=$(sed -n "s/^$1=//p" "$unit")
    # Nothing but "$$" is special to systemd in these lines, so turning "$$"
    # into "$" is all of systemd's own unquoting that applies.
    case $value in *%* | *\\*) fail "$1= holds a specifier or an escape: extend this test" ;; esac
    printf '%s\n' "$value" | sed -e 's/\$\$/$/g' -e "s|/var/lib/atom_server|$state|g"
}
pre=$(line_of ExecStartPre)
start=$(line_of ExecStart)
journal=$state/atoms.journal

run_pre() {  # runs ExecStartPre; its status, standard output and error in files
    status=0
    eval "set -- $pre"
    "$@" > "$state/out" 2> "$state/err" || status=$?
}

server=""
start_server() {
    eval "set -- $start"
    "$@" > "$state/server_out" 2>&1 &
    server=$!
    tries=0
    until atom_client --tcp --timeout 0.2 ping >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -lt 50 ] || fail "the server of ExecStart does not answer: $(cat "$state/server_out")"
        kill -0 "$server" 2>/dev/null || fail "ExecStart ended: $(cat "$state/server_out")"
        sleep 0.1
    done
}
stop_server() {
    kill "$server"
    { wait "$server" || true; } 2>/dev/null
}

# The first start: a new journal, said on standard output (the unit's log).
run_pre
[ "$status" = 0 ] || fail "the first start's ExecStartPre exited $status: $(cat "$state/err")"
grep -q "journal $journal: first start: made a new, empty journal" "$state/out" ||
    fail "the first start did not say so: $(cat "$state/out")"
"$build_dir/atom_journal" check "$journal" >/dev/null || fail "the first start's journal is not clean"
start_server
atom_client --tcp set 7 seven || fail "set on the first start"
stop_server

# The next start keeps it, silently, and serves its pairs.
run_pre
[ "$status" = 0 ] || fail "the next ExecStartPre exited $status: $(cat "$state/err")"
[ ! -s "$state/out" ] && [ ! -s "$state/err" ] || fail "the next start said: $(cat "$state/out" "$state/err")"
start_server
[ "$(atom_client --tcp get seven)" = 7 ] || fail "the next start lost the pair"
stop_server

# A journal that vanished is refused, named, and never made again.
rm "$journal"
run_pre
[ "$status" = 1 ] || fail "a vanished journal: ExecStartPre exited $status"
grep -q "journal $journal: missing: the journal this service made at its first start is gone" \
    "$state/err" || fail "a vanished journal: $(cat "$state/err")"
grep -q "atom_journal init $journal" "$state/err" || fail "the refusal does not name atom_journal init"
[ ! -e "$journal" ] || fail "a vanished journal was made again"

# A journal an older unit made, without the mark: kept, and from then on
# its absence is refused too.
rm "$journal.made"
"$build_dir/atom_journal" init "$journal"
cp "$journal" "$state/before"
run_pre
[ "$status" = 0 ] || fail "an older unit's journal: ExecStartPre exited $status"
grep -q "found at the first start of this unit: the service keeps it" "$state/out" ||
    fail "an older unit's journal: $(cat "$state/out")"
cmp -s "$journal" "$state/before" || fail "an older unit's journal was changed"
rm "$journal"
run_pre
[ "$status" = 1 ] || fail "an older unit's journal vanished: ExecStartPre exited $status"
echo "unit start lines: first start, next start, vanished journal, older journal: as they should"
