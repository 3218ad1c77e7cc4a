#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages from the build in BUILD_DIR (default
# build/release): atom-server, atom-client, libatom-client-dev and
# python3-atom-client. Lists them, checks that each holds what it should and
# nothing of the others, runs their programs, verifies the systemd unit where
# systemd-analyze is installed, and runs lintian where it is installed,
# failing on any error or warning it reports. Then, as root, installs the
# four with dpkg, uses each, removes and purges them, all inside a mount
# namespace whose /usr, /etc and /var are overlays on the real ones (so the
# machine itself is left as it was) and a network namespace of its own with
# only loopback: the maintainer scripts must enable and start the unit on
# install and stop it on removal (a recording systemctl stands in for
# systemd's), the installed server must serve the installed atom_client and
# the Python package, and a program must build against the headers and the
# library through pkg-config and find_package.
set -eu
cd "$(dirname "$0")/.."
source_dir=$(pwd)

if [ "${1:-}" = "--inside" ]; then
    # Here in the namespaces: $2 is the work directory with the packages.
    work=$2
    fail() { echo "FAIL: $*"; exit 1; }
    for d in usr etc var; do
        mkdir -p "$work/overlay/$d/upper" "$work/overlay/$d/work"
        mount -t overlay overlay \
            -o "lowerdir=/$d,upperdir=$work/overlay/$d/upper,workdir=$work/overlay/$d/work" "/$d"
    done
    mount -t tmpfs tmpfs /run
    # As on a machine booted with systemd; a container's policy-rc.d, which
    # forbids starting services, is not in the way.
    mkdir -p /run/systemd/system
    rm -f /usr/sbin/policy-rc.d
    # systemctl changes unit files itself (preset, enable, is-enabled, with
    # --root=/ as it does with no systemd running); what needs a running
    # systemd (daemon-reload, start, stop, is-active) is only recorded.
    log=$work/systemctl.log
    real=$(command -v systemctl)
    mv "$real" "$real.real"
    cat > "$real" <<EOS
#!/bin/sh
echo "\$*" >> $log
case "\$*" in
    *--version* | *preset* | *" enable "* | *" disable "*) exec "$real.real" "\$@" ;;
    *is-enabled*) exec "$real.real" --root=/ "\$@" ;;
    *is-active*) exit 3 ;;
esac
exit 0
EOS
    chmod 0755 "$real"
    ip link set lo up

    dpkg -i "$work"/out/*.deb > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
    [ -L /etc/systemd/system/multi-user.target.wants/atom_server.service ] ||
        { cat "$work/dpkg.log" "$log"; fail "the unit is not enabled on install"; }
    grep -q "start atom_server.service" "$log" || fail "the unit is not started on install: $(cat "$log")"

    # atom-server and atom-client: a journal, the server on it, a pair.
    cd "$work"
    /usr/bin/atom_journal init "$work/atoms.journal" || fail "atom_journal init"
    /usr/bin/atom_server -no_fork -quiet -journal "$work/atoms.journal" &
    server=$!
    tries=0
    until /usr/bin/atom_client --tcp --timeout 0.2 ping >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -lt 50 ] || fail "the installed server does not answer"
        sleep 0.1
    done
    /usr/bin/atom_client --tcp set 7 seven || fail "atom_client set"
    # python3-atom-client: the installed package, not the source tree's.
    env -u PYTHONPATH /usr/bin/python3 -c '
import atom_client
from atom_client import AtomClient
assert atom_client.__file__.startswith("/usr/lib/python3/dist-packages/"), atom_client.__file__
with AtomClient("127.0.0.1") as atoms:
    assert atoms.lookup("seven") == 7
' || fail "the Python package"
    kill "$server"
    { wait "$server" || true; } 2>/dev/null
    man -w atom_server >/dev/null 2>&1 || [ -e /usr/share/man/man1/atom_server.1.gz ] || fail "man page"

    # libatom-client-dev: a program of its own, through pkg-config and CMake.
    expected="atom_client 0.1 found 1 tcp"
    if command -v pkg-config >/dev/null 2>&1; then
        ${CXX:-c++} -std=c++17 "$source_dir/tests/install/example.cpp" \
            $(pkg-config --cflags --libs atom_client) -o "$work/example_pc"
        [ "$("$work/example_pc")" = "$expected" ] || fail "the pkg-config build"
    fi
    cmake -S "$source_dir/tests/install" -B "$work/user" >/dev/null
    cmake --build "$work/user" >/dev/null
    [ "$("$work/user/example")" = "$expected" ] || fail "the find_package build"

    : > "$log"
    dpkg -r atom-server atom-client libatom-client-dev python3-atom-client > "$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log"; fail "dpkg -r"; }
    grep -q "stop atom_server.service" "$log" || fail "the unit is not stopped on removal: $(cat "$log")"
    for gone in /usr/bin/atom_server /usr/bin/atom_client /usr/include/atom/atom_client.h \
        /usr/lib/python3/dist-packages/atom_client/__init__.py; do
        [ ! -e "$gone" ] || fail "$gone is left after removal"
    done
    dpkg -P atom-server > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P"; }
    [ ! -e /etc/systemd/system/multi-user.target.wants/atom_server.service ] ||
        fail "the unit is still enabled after purge"
    echo "packages: installed, used, removed and purged"
    exit 0
fi

build_dir=${1:-build/release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build_dir" && cpack -G DEB -B "$work/out" >/dev/null)
arch=$(dpkg --print-architecture)
# What each package must hold; every file of the four is in exactly one.
contents() {  # package: its paths, one a line
    case $1 in
        atom-server) echo ./usr/bin/atom_server ./usr/bin/atom_journal \
            ./usr/lib/systemd/system/atom_server.service ./usr/share/man/man1/atom_server.1.gz \
            ./usr/share/man/man1/atom_journal.1.gz ;;
        atom-client) echo ./usr/bin/atom_client ./usr/share/man/man1/atom_client.1.gz ;;
        libatom-client-dev) echo ./usr/include/atom/atom_client.h ./usr/include/atom/atom_types.h \
            ./usr/lib/*/libatom_client.a ./usr/lib/*/pkgconfig/atom_client.pc \
            ./usr/lib/*/cmake/atom_client/atom_client-config.cmake ;;
        python3-atom-client) echo ./usr/lib/python3/dist-packages/atom_client/__init__.py \
            ./usr/lib/python3/dist-packages/atom_client/py.typed ;;
    esac
}
for package in atom-server atom-client libatom-client-dev python3-atom-client; do
    deb=$(ls "$work"/out/${package}_*.deb)
    echo "package: $(basename "$deb")"
    dpkg-deb -c "$deb" | awk '{ print $1, $2, $3, $6 }'
    dpkg-deb -c "$deb" | awk '{ print $6 }' > "$work/$package.contents"
    for path in $(contents $package) ./usr/share/doc/$package/copyright \
        ./usr/share/doc/$package/changelog.gz; do
        # The patterns (lib/*/) are matched as the shell matches them.
        found=no
        while read -r listed; do
            case $listed in $path) found=yes ;; esac
        done < "$work/$package.contents"
        [ $found = yes ] || { echo "missing from $package: $path"; exit 1; }
    done
done
cat "$work"/*.contents | grep -v '/$' | sort | uniq -d > "$work/twice"
[ ! -s "$work/twice" ] || { echo "in two packages:"; cat "$work/twice"; exit 1; }
for script in postinst prerm postrm; do
    dpkg-deb --ctrl-tarfile "$work"/out/atom-server_*_"$arch".deb | tar -t | grep -qx "./$script" ||
        { echo "atom-server has no $script"; exit 1; }
done

for package in atom-server atom-client; do
    dpkg-deb -x "$work"/out/${package}_*.deb "$work/root"
done
"$work/root/usr/bin/atom_server" -version >/dev/null || { echo "atom_server -version failed"; exit 1; }
"$work/root/usr/bin/atom_client" --version >/dev/null || { echo "atom_client --version failed"; exit 1; }
"$work/root/usr/bin/atom_journal" --version >/dev/null || { echo "atom_journal --version failed"; exit 1; }

if command -v systemd-analyze >/dev/null 2>&1; then
    # The unit names the program without a directory; here it is the
    # package's copy.
    sed "s|^ExecStart=atom_server|ExecStart=$work/root/usr/bin/atom_server|" \
        packaging/atom_server.service > "$work/atom_server.service"
    systemd-analyze verify --man=no "$work/atom_server.service"
    systemd-analyze security --offline=true "$work/atom_server.service" | tail -1
else
    echo "systemd-analyze is not installed: the unit is not verified"
fi

if command -v lintian >/dev/null 2>&1; then
    lintian --allow-root "$work"/out/*.deb > "$work/lintian" 2>&1 || true
    cat "$work/lintian"
    if grep -q '^[EW]:' "$work/lintian"; then
        echo "lintian reports errors or warnings"
        exit 1
    fi
else
    echo "lintian is not installed: the packages are not checked by it"
fi

if [ "$(id -u)" = 0 ] && command -v dpkg >/dev/null 2>&1; then
    PATH="$PATH:/usr/sbin:/sbin" unshare --mount --net --pid --fork --mount-proc \
        sh "$0" --inside "$work"
else
    echo "not root: the packages are not installed, used and removed"
fi
echo "packages: built, listed and checked"
