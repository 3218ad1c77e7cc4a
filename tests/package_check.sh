#!/bin/sh
# Builds the Debian package from the build in BUILD_DIR (default
# build/release), lists its contents, checks that it holds what an operator
# needs and that its programs run, verifies the systemd unit where
# systemd-analyze is installed, and runs lintian where it is installed,
# failing on any error it reports.
set -eu
cd "$(dirname "$0")/.."
build_dir=${1:-build/release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build_dir" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/atom-server_*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -c "$deb" | awk '{ print $1, $2, $3, $6 }'
dpkg-deb -c "$deb" | awk '{ print $6 }' > "$work/contents"
for path in ./usr/bin/atom_server ./usr/bin/atom_client ./usr/bin/atom_journal \
    ./usr/lib/systemd/system/atom_server.service ./usr/lib/libatom_client.a \
    ./usr/lib/pkgconfig/atom_client.pc ./usr/lib/cmake/atom_client/atom_client-config.cmake \
    ./usr/share/man/man1/atom_server.1.gz ./usr/share/man/man1/atom_client.1.gz \
    ./usr/share/man/man1/atom_journal.1.gz ./usr/share/doc/atom-server/copyright \
    ./usr/include/atom/atom_client.h ./usr/include/atom/atom_types.h; do
    grep -qx "$path" "$work/contents" || { echo "missing from the package: $path"; exit 1; }
done

dpkg-deb -x "$deb" "$work/root"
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
    lintian --allow-root "$deb" > "$work/lintian" 2>&1 || true
    cat "$work/lintian"
    if grep -q '^E:' "$work/lintian"; then
        echo "lintian reports errors"
        exit 1
    fi
else
    echo "lintian is not installed: the package is not checked by it"
fi
echo "package: built, listed and checked"
