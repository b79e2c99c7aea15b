#!/usr/bin/env bash
# Builds the Debian package quillfen_VERSION_ARCH.deb and prints its path.
#
#   scripts/package.sh             sets up the machine, builds into build/ and packages that
#   scripts/package.sh BUILD_DIR   packages the program already built in BUILD_DIR
#
# The package lands in the build folder; install it with `apt install ./build/quillfen_*.deb`.
# packaging/control.in declares what the program needs at run time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-}
if [ -z "$build" ]; then
  scripts/setup.sh
  scripts/build.sh
  build=build
fi
# Folders and files of the package are readable by all, whatever the caller's umask.
umask 022

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
architecture=$(dpkg --print-architecture)
deb="$build/quillfen_${version}_${architecture}.deb"
stage="$build/package"
rm -rf "$stage"
DESTDIR="$(realpath "$stage")" cmake --install "$build" --prefix /usr --strip >/dev/null

# What the package carries and under which licences: our code and the page's npm packages.
doc="$stage/usr/share/doc/quillfen"
packaging/copyright.py . >"$doc/copyright"
# A native package's history, as Debian keeps it: compressed, and reproducible (no name or time
# in the gzip header).
sed -e "s/@VERSION@/$version/" packaging/changelog.in | gzip -9n >"$doc/changelog.gz"
mkdir -p "$stage/usr/share/man/man1"
sed -e "s/@VERSION@/$version/" packaging/quillfen.1 | gzip -9n >"$stage/usr/share/man/man1/quillfen.1.gz"
mkdir -p "$stage/usr/share/lintian/overrides"
cp packaging/lintian-overrides "$stage/usr/share/lintian/overrides/quillfen"

mkdir "$stage/DEBIAN"
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
installed_size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCHITECTURE@/$architecture/" \
  -e "s/@INSTALLED_SIZE@/$installed_size/" packaging/control.in >"$stage/DEBIAN/control"

dpkg-deb --build --root-owner-group "$stage" "$deb" >/dev/null
echo "$deb"
