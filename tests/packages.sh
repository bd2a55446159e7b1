#!/usr/bin/env bash
# The packages cpack makes, checked as their users get them:
#   bash tests/packages.sh CHECK BUILD_DIR SOURCE_DIR VERSION
# CHECK names one of the check_ functions below.  A check that lacks a tool says so
# and ends with 77, which ctest counts as skipped.
set -euo pipefail
check=$1 build=$2 source=$3 version=$4
deb=$build/keplu_${version}_amd64.deb
zip=$build/keplu-$version-windows-dos.zip
tarball=$build/keplu-$version.tar.gz

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
need() { # program, Debian package
  command -v "$1" >/dev/null 2>&1 || skip "no $1 (Debian package $2)"
}
work=$(mktemp -d /tmp/keplu-package-XXXXXX)
trap '[ -n "${KEPLU_KEEP_PACKAGE_FILES:-}" ] || rm -rf "$work"' EXIT

# The sample tree in a folder of its own, and the lines keplu must list
# there (sorted): every .MDX of at most 64 KB, in any case but on DOS.
sample() {
  cp -r "$source/sample" "$work/sample"
}
expect_lines() { # file, expected lines...
  local file=$1
  shift
  [ -f "$file" ] || fail "no list $file"
  grep -q $'\r$' "$file" || fail "$file: no CR LF line ends"
  local got want
  got=$(tr -d '\r' <"$file" | LC_ALL=C sort)
  want=$(printf '%s\n' "$@" | LC_ALL=C sort)
  [ "$got" = "$want" ] || fail "$file holds:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"
}
unpack_zip() { # into $work/zip
  mkdir -p "$work/zip"
  (cd "$work/zip" && cmake -E tar xf "$zip")
}

# cpack in the build folder makes all three packages, named by the version
# (the zip where the build made keplu.exe and the DOS programs: KEPLU_ZIP=1).
check_make() {
  rm -f "$deb" "$zip" "$tarball"
  (cd "$build" && cpack >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
  local packages=("$deb" "$tarball")
  [ "${KEPLU_ZIP:-1}" = 0 ] || packages+=("$zip")
  for package in "${packages[@]}"; do
    [ -s "$package" ] || fail "cpack made no $package"
    echo "$(basename "$package"): $(stat -c %s "$package") bytes"
  done
}

# lintian finds no error and no warning in the Debian package.
check_lintian() {
  need lintian lintian
  [ -f "$deb" ] || fail "no $deb"
  local report status=0
  report=$(lintian --allow-root --fail-on error,warning "$deb" 2>&1) || status=$?
  echo "$report"
  [ "$status" = 0 ] || fail "lintian: status $status"
  if echo "$report" | grep -q '^[EW]: '; then fail "lintian"; fi
}

# The Debian package's files, and its keplu run on the sample tree.
check_deb() {
  need dpkg-deb dpkg
  dpkg-deb -x "$deb" "$work/unpacked"
  local doc=$work/unpacked/usr/share/doc/keplu keplu=$work/unpacked/usr/bin/keplu
  for file in "$keplu" "$work/unpacked/usr/share/man/man1/keplu.1.gz" "$doc/copyright" \
      "$doc/changelog.gz" "$doc/README.md"; do
    [ -f "$file" ] || fail "not in the package: ${file#"$work/unpacked"}"
  done
  gzip -t "$work/unpacked/usr/share/man/man1/keplu.1.gz" "$doc/changelog.gz"
  grep -q '^License: Expat' "$doc/copyright" || fail "copyright: no licence"
  zcat "$doc/changelog.gz" | head -1 | grep -qF "keplu ($version)" ||
    fail "changelog: not of version $version"
  if command -v readelf >/dev/null; then
    readelf -S "$keplu" | grep -q '\.symtab' && fail "keplu is not stripped"
  fi
  echo "keplu in the package: $(stat -c %s "$keplu") bytes"
  sample
  (cd "$work" && "$keplu" -psample -fLIST.KPL </dev/null >/dev/null) || fail "keplu: status $?"
  expect_lines "$work/LIST.KPL" sample/OPENING.MDX sample/GAMES/STAGE1/BOSS.MDX \
    sample/GAMES/ending.mdx
}

# cmake --install puts the program and its docs in place; --strip makes
# the program small.
check_install() {
  cmake --install "$build" --strip --prefix "$work/usr" >"$work/log" 2>&1 ||
    { cat "$work/log"; fail "cmake --install"; }
  local listed
  listed=$(cd "$work/usr" && find . -type f | LC_ALL=C sort | xargs)
  [ "$listed" = "./bin/keplu ./share/doc/keplu/README.md ./share/doc/keplu/changelog.gz \
./share/doc/keplu/copyright ./share/doc/keplu/doc/reliability.md ./share/doc/keplu/doc/speed.md \
./share/man/man1/keplu.1.gz" ] || fail "installed: $listed"
  if command -v readelf >/dev/null; then
    readelf -S "$work/usr/bin/keplu" | grep -q '\.symtab' && fail "keplu is not stripped"
  fi
  local size
  size=$(stat -c %s "$work/usr/bin/keplu")
  echo "keplu installed with --strip: $size bytes"
  [ "$size" -lt 100000 ] || fail "keplu is $size bytes"
}

# keplu.exe out of the zip, under wine, on the sample tree.  The prefix is
# the one the Windows tests make (WINEPREFIX).  Without randomized
# addresses, as the Windows tests run it: wine without its preloader may
# find its heap where the shared user data must go.
check_wine() {
  local loader
  loader=$(command -v wine64 || ls /usr/lib/wine/wine64 2>/dev/null || command -v wine || true)
  [ -n "$loader" ] || skip "no wine (Debian package wine64)"
  unpack_zip
  sample
  local z=Z:${work//\//\\}
  (cd "$work" && WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= LANG=C.UTF-8 LC_ALL=C.UTF-8 \
    timeout 180 setarch -R "$loader" "$work/zip/keplu.exe" "-p$z\\sample" "-f$z\\LIST.KPL" \
    </dev/null >/dev/null 2>&1) || fail "keplu.exe: status $?"
  expect_lines "$work/LIST.KPL" "$z\\sample\\OPENING.MDX" "$z\\sample\\GAMES\\STAGE1\\BOSS.MDX" \
    "$z\\sample\\GAMES\\ending.mdx"
}

# Both DOS programs in DOSBox from the 1.44 MB image as drive A:, searching
# the sample tree on C: and writing their lists onto D:.  KEPLU.COM finds
# the PC-98 key BIOS it needs in the tests' stand-in (KEYS.COM).
check_dosbox() {
  need dosbox dosbox
  [ -f "$build/tests/KEYS.COM" ] || skip "no KEYS.COM: the DOS tests were not built"
  unpack_zip
  sample
  mkdir "$work/d"
  cp "$build/tests/KEYS.COM" "$work/d/"
  printf '%s\r\n' "@ECHO OFF" \
    "A:\\KEPLUAT -pC:\\ -fD:\\AT.KPL > D:\\AT.OUT" \
    "IF ERRORLEVEL 1 ECHO S1 > D:\\AT.ST" "IF NOT ERRORLEVEL 1 ECHO S0 > D:\\AT.ST" \
    "KEYS /B" \
    "A:\\KEPLU -pC:\\ -fD:\\PC98.KPL > D:\\PC98.OUT" \
    "IF ERRORLEVEL 1 ECHO S1 > D:\\PC98.ST" "IF NOT ERRORLEVEL 1 ECHO S0 > D:\\PC98.ST" \
    "EXIT" >"$work/d/RUN.BAT"
  printf '[sdl]\nusescancodes=false\n[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n[cpu]\ncycles=max\n' \
    >"$work/dosbox.conf"
  (cd "$work" && HOME=$work SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 120 dosbox \
    -conf dosbox.conf -c "imgmount a $work/zip/KEPLU144.IMG -t floppy" -c "mount c $work/sample" \
    -c "mount d $work/d" -c "d:" -c "RUN.BAT" >dosbox.log 2>&1) || fail "DOSBox: status $?"
  for program in AT PC98; do
    # DOSBox's shell makes the file of a redirection even where IF is false.
    grep -q '^S0' "$work/d/$program.ST" || fail "$program: errorlevel not 0"
    expect_lines "$work/d/$program.KPL" 'C:\OPENING.MDX' 'C:\GAMES\STAGE1\BOSS.MDX' \
      'C:\GAMES\ENDING.MDX'
  done
}

# The floppy images read back with mtools: their geometry, and just the
# files they should hold, byte for byte as the zip has them.
check_floppies() {
  need minfo mtools
  unpack_zip
  export MTOOLS_SKIP_CHECK=1
  local image size fields files
  while IFS='|' read -r image size fields files; do
    [ "$(stat -c %s "$work/zip/$image")" = "$size" ] || fail "$image: not $size bytes"
    minfo -i "$work/zip/$image" :: >"$work/minfo"
    while IFS= read -r field; do
      grep -qx "$field" "$work/minfo" || fail "$image: no \"$field\" in"$'\n'"$(cat "$work/minfo")"
    done <<<"${fields//,/$'\n'}"
    [ "$(mdir -b -i "$work/zip/$image" :: | sed 's|^::/||' | LC_ALL=C sort | xargs)" = "$files" ] ||
      fail "$image holds $(mdir -b -i "$work/zip/$image" ::)"
    for file in $files; do
      mcopy -n -i "$work/zip/$image" "::$file" "$work/$file.out"
      cmp "$work/zip/$file" "$work/$file.out" || fail "$image: $file differs"
      rm "$work/$file.out"
    done
    if command -v fsck.fat >/dev/null; then
      fsck.fat -n "$work/zip/$image" || fail "$image: fsck.fat"
    fi
  done <<'EOF'
KEPLU144.IMG|1474560|sector size: 512 bytes,sectors per track: 18,heads: 2,cylinders: 80,media descriptor byte: 0xf0|KEPLU.COM KEPLUAT.COM README.TXT
KEPLU98.HDM|1261568|sector size: 1024 bytes,sectors per track: 8,heads: 2,cylinders: 77,media descriptor byte: 0xfe,max available root directory slots: 192,sectors per fat: 2|KEPLU.COM README.TXT
EOF
  grep -q $'\r$' "$work/zip/README.TXT" || fail "README.TXT: no CR LF line ends"
  [ "$(grep -c $'[^\r]$' "$work/zip/README.TXT")" = 0 ] || fail "README.TXT: LF line ends"
}

# A second build from the same sources, in another folder and with
# Debian's build flags where dpkg-buildflags is: the same keplu.exe, DOS
# programs, images and zip, byte for byte.  keplu.exe carries the time
# SOURCE_DATE_EPOCH gives, or none.
check_same_bytes() {
  if command -v dpkg-buildflags >/dev/null; then
    eval "$(dpkg-buildflags --export=sh)"
  fi
  local generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S "$source" -B "$work/build" "${generator[@]}" -DKEPLU_TESTS=OFF >"$work/log" 2>&1 &&
    cmake --build "$work/build" -j 8 >>"$work/log" 2>&1 &&
    (cd "$work/build" && cpack -G ZIP >>"$work/log" 2>&1) || { cat "$work/log"; fail "second build"; }
  [ -f "$build/keplu.exe" ] || skip "no keplu.exe (Debian package g++-mingw-w64-x86-64)"
  for file in keplu.exe KEPLU.COM KEPLUAT.COM package/KEPLU144.IMG package/KEPLU98.HDM \
      "$(basename "$zip")"; do
    cmp "$build/$file" "$work/build/$file" || fail "$file differs between two builds"
  done
  local pe stamp
  pe=$(od -An -tu4 -j60 -N4 "$build/keplu.exe" | tr -d ' ')
  stamp=$(od -An -tu4 -j$((pe + 8)) -N4 "$build/keplu.exe" | tr -d ' ')
  [ "$stamp" = "${SOURCE_DATE_EPOCH:-0}" ] || fail "keplu.exe's time stamp: $stamp"
}

# The source tarball builds with the README's commands, and that keplu
# lists the sample tree.
check_source() {
  (cd "$work" && tar xzf "$tarball")
  local tree=$work/keplu-$version generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  [ ! -e "$tree/.git" ] || fail "the tarball holds Git data"
  # Made from a clone, it holds the files Git keeps and nothing else: not
  # the PC-98 tests' emulator, which the test command fetches from npm.
  if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
    local extra
    extra=$(LC_ALL=C comm -23 <(cd "$tree" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) \
      <(git -C "$source" ls-files | LC_ALL=C sort))
    [ -z "$extra" ] || fail "the tarball holds files Git does not: $(echo $extra | cut -c1-300)"
  fi
  (cd "$tree" && cmake -S . -B build "${generator[@]}" >"$work/log" 2>&1 &&
    cmake --build build -j 8 >>"$work/log" 2>&1 &&
    build/keplu -psample -fbuild/SAMPLE.KPL </dev/null >>"$work/log" 2>&1) ||
    { tail -30 "$work/log"; fail "the README's commands"; }
  (cd "$tree" && expect_lines build/SAMPLE.KPL sample/OPENING.MDX sample/GAMES/STAGE1/BOSS.MDX \
    sample/GAMES/ending.mdx)
}

"check_$check"
