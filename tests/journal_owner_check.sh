#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# A journal made or repaired by root stays the service's: atom_journal init
# gives it its directory's owner and group, repair keeps the original's
# owner, group and mode, and each says so when it cannot give a file away;
# init in a missing directory says to make it; and a server that may not
# open its journal names the file's owner and the user it runs as. It needs
# a root that can give files away (a real root, not one of a user
# namespace), and skips otherwise. The server runs in a network namespace of
# its own.
set -eu
umask 022
build_dir=$1
PATH="$PATH:/usr/sbin:/sbin"
if [ "$(id -u)" != 0 ]; then
    echo "not root: skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
if ! chown 12345:12346 "$work" 2>/dev/null; then
    echo "this root cannot give files away: skipped"
    exit 77
fi
chown 0:0 "$work"
# Copies another user can run, whatever the build directory's mode.
cp "$build_dir/atom_journal" "$build_dir/atom_server" "$work/"
tool=$work/atom_journal
as_user() { setpriv --reuid=12345 --regid=12346 --clear-groups "$@"; }
fail() { echo "FAIL: $*"; exit 1; }
expect_owner() {  # path, "uid:gid mode"
    got=$(stat -c '%u:%g %a' "$1")
    [ "$got" = "$2" ] || fail "$1 is $got, not $2"
}

# Root's init in the service's directory gives the journal to the service.
mkdir -m 0700 "$work/service"
chown 12345:12346 "$work/service"
"$tool" init "$work/service/j" || fail "init in the service's directory"
expect_owner "$work/service/j" "12345:12346 644"

# Root's repair keeps the original's owner, group and mode.
chmod 0640 "$work/service/j"
printf 'torn' >> "$work/service/j"
"$tool" repair "$work/service/j" > "$work/out" || fail "repair as root: $(cat "$work/out")"
expect_owner "$work/service/j" "12345:12346 640"
expect_owner "$work/service/j.before-repair" "12345:12346 640"

# A user who cannot give the file away repairs it all the same and says so.
mkdir -m 0777 "$work/shared"
"$tool" init "$work/shared/j"
chmod 0644 "$work/shared/j"
printf 'torn' >> "$work/shared/j"
as_user "$tool" repair "$work/shared/j" > "$work/out" 2> "$work/err" ||
    fail "repair as another user: $(cat "$work/err")"
grep -q "not given the original's owner uid 0 .*; it is owned by uid 12345" "$work/err" ||
    fail "repair did not say whose the file is: $(cat "$work/err")"
expect_owner "$work/shared/j" "12345:12346 644"

# init in a missing directory says what to do.
status=0
"$tool" init "$work/missing/j" 2> "$work/err" || status=$?
[ "$status" = 2 ] || fail "init in a missing directory exited $status"
grep -q "the directory $work/missing does not exist: make it first (\"mkdir -p $work/missing\")" \
    "$work/err" || fail "init in a missing directory said: $(cat "$work/err")"
[ ! -e "$work/missing" ] || fail "init made the directory"

# The server run as another user names the journal's owner and its own user.
"$tool" init "$work/root_only"
chmod 0600 "$work/root_only"
status=0
unshare --net sh -c 'ip link set lo up && exec "$@"' sh \
    setpriv --reuid=12345 --regid=12346 --clear-groups \
    "$work/atom_server" -no_fork -quiet -journal "$work/root_only" 2> "$work/err" || status=$?
[ "$status" = 1 ] || fail "the server exited $status on a journal it may not open"
grep -q "journal $work/root_only: open: Permission denied (the file is owned by uid 0 (root), mode 0600; the server runs as uid 12345)" \
    "$work/err" || fail "the server said: $(cat "$work/err")"
echo "journal owners: kept, or told"
