#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows build (mingw-w64, static) from Debian's
# source packages, so that the Windows program runs the same library code as the Linux one.
#
#   scripts/cross_deps.sh <build-folder>
#
# Result: <build-folder>/deps/prefix/{include,lib,lib/pkgconfig}. Each library leaves a stamp
# with its Debian version in <build-folder>/deps/stamps; a library whose stamp is there (and
# was made by the same recipe) is neither fetched nor built again. Delete a stamp, or the whole
# deps folder, to rebuild. JOBS sets the build's parallelism (default: the number of cores).
# Independent libraries build side by side (zlib, then OpenSSL and curl in one line and
# ICU, libspng and Brotli in another), each with JOBS compile jobs; a library's log is
# <build-folder>/deps/<library>.log.
#
# Sources come through apt with a private state folder (no change to the machine's apt setup):
# the deb-src twin of each Debian entry in /etc/apt/sources.list*. apt checks the signed index,
# dpkg-source checks the tarballs against it and applies Debian's patches.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <build-folder>" >&2
  exit 2
fi
mkdir -p "$1"
BUILD=$(cd "$1" && pwd)
DEPS=$BUILD/deps
PREFIX=$DEPS/prefix
STAMPS=$DEPS/stamps
WORK=$DEPS/work
APTDIR=$DEPS/apt
JOBS=${JOBS:-$(nproc)}

HOST=x86_64-w64-mingw32
export CC=$HOST-gcc-posix
CXX_CROSS=$HOST-g++-posix
export AR=$HOST-ar
export RANLIB=$HOST-ranlib
export RC=$HOST-windres
export WINDRES=$HOST-windres
export CFLAGS="-O2"
export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig
export PKG_CONFIG_PATH=
unset CXX CPPFLAGS LDFLAGS LIBS
# icupkg and genccode (icu-devtools) live in sbin.
export PATH=$PATH:/usr/sbin

# Bump when a recipe below changes: every library is then built again.
RECIPE=3
LIBS=(zlib openssl curl icu libspng brotli)
# What each library links (or compiles against) of the others: it waits for them, and is built
# again when one of them is.
declare -A NEEDS=([zlib]="" [openssl]="" [curl]="zlib openssl" [icu]="" [libspng]="zlib" [brotli]="")
# Two lines of work side by side: OpenSSL's long compile beside the serial configure script
# of ICU and the small ones. zlib goes first, alone: it is quick and others need it.
LINE_A=(openssl curl)
LINE_B=(icu libspng brotli)
# Debian source package of each library.
declare -A SOURCE=([zlib]=zlib [openssl]=openssl [curl]=curl [icu]=icu [libspng]=libspng
                   [brotli]=brotli)

for tool in "$CC" "$CXX_CROSS" "$AR" "$RANLIB" "$WINDRES" dpkg-source apt-get make perl python3 icupkg genccode; do
  command -v "$tool" >/dev/null || { echo "cross_deps: $tool not found (run scripts/setup.sh)" >&2; exit 1; }
done

stamp_ok() { [ -f "$STAMPS/$1" ] && grep -q "^recipe=$RECIPE\$" "$STAMPS/$1"; }

declare -A TODO=()
todo=()
for lib in "${LIBS[@]}"; do
  # A library built again makes the ones that link it build again too (LIBS lists those later).
  again=0
  stamp_ok "$lib" || again=1
  for dep in ${NEEDS[$lib]}; do [ -n "${TODO[$dep]:-}" ] && again=1; done
  if [ $again -eq 1 ]; then
    TODO[$lib]=1
    todo+=("$lib")
  fi
done
if [ ${#todo[@]} -eq 0 ]; then
  echo "cross_deps: up to date in $PREFIX"
  exit 0
fi

# --- sources ----------------------------------------------------------------------------------

apt_opts=(
  -o "Dir::Etc::SourceList=$APTDIR/sources.list"
  -o "Dir::Etc::SourceParts=$APTDIR/sources.list.d"
  -o "Dir::State::Lists=$APTDIR/lists"
  -o "Dir::Cache=$APTDIR/cache"
  -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=root"
)

prepare_apt() {
  mkdir -p "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial" "$APTDIR/sources.list.d"
  : >"$APTDIR/sources.list"
  # The deb-src twin of every Debian archive entry the machine uses.
  python3 - "$APTDIR/sources.list.d/debian-src.sources" <<'PY'
import glob, re, sys
out = []
def debian(uri):
    return re.search(r"/debian(-security)?/?$", uri) is not None
for path in sorted(glob.glob("/etc/apt/sources.list") + glob.glob("/etc/apt/sources.list.d/*.list")):
    for line in open(path, encoding="utf-8", errors="replace"):
        line = line.split("#", 1)[0].strip()
        m = re.match(r"deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.+)", line)
        if m and debian(m.group(2)):
            out.append(f"deb-src {m.group(1) or ''}{m.group(2)} {m.group(3)} {m.group(4)}")
stanzas = []
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for block in re.split(r"\n\s*\n", open(path, encoding="utf-8", errors="replace").read()):
        fields = {}
        for line in block.splitlines():
            if line.startswith("#") or ":" not in line:
                continue
            k, v = line.split(":", 1)
            fields[k.strip()] = v.strip()
        if "deb" not in fields.get("Types", "").split() or fields.get("Enabled", "yes") == "no":
            continue
        if not any(debian(u) for u in fields.get("URIs", "").split()):
            continue
        fields["Types"] = "deb-src"
        stanzas.append("\n".join(f"{k}: {v}" for k, v in fields.items()))
if not out and not stanzas:
    sys.exit("cross_deps: no Debian archive entry in /etc/apt/sources.list*")
with open(sys.argv[1], "w") as f:
    f.write("\n\n".join(stanzas) + "\n")
with open(sys.argv[1].replace("debian-src.sources", "debian-src.list"), "w") as f:
    f.write("\n".join(out) + "\n")
PY
  apt-get "${apt_opts[@]}" -qq update
}

# Newest version of a source package whose files the archive still serves (a security update
# can be listed before its files reach the mirror), downloaded into $2.
fetch_source() {
  local pkg=$1 dest=$2 v best=()
  mapfile -t versions < <(apt-cache "${apt_opts[@]}" showsrc "$pkg" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -u)
  # Newest first, by Debian's own ordering.
  for v in "${versions[@]}"; do
    local i=0
    while [ $i -lt ${#best[@]} ] && dpkg --compare-versions "${best[$i]}" gt "$v"; do i=$((i + 1)); done
    best=("${best[@]:0:$i}" "$v" "${best[@]:$i}")
  done
  [ ${#best[@]} -gt 0 ] || { echo "cross_deps: no source package $pkg" >&2; return 1; }
  for v in "${best[@]}"; do
    rm -rf "$dest"
    mkdir -p "$dest"
    if (cd "$dest" && apt-get "${apt_opts[@]}" -qq --download-only --only-source source "$pkg=$v" >/dev/null 2>"$dest/.log"); then
      echo "$v"
      return 0
    fi
  done
  echo "cross_deps: could not download any version of $pkg (${best[*]})" >&2
  return 1
}

# Debian's patches in series order, less the named ones. curl's last two patches turn the
# tree into its GnuTLS and NSS flavours; Debian's own OpenSSL build leaves them out too.
declare -A SKIP_PATCHES=([curl]="90_gnutls.patch 99_nss.patch")
apply_patches() {
  local dir=$1 skip=" $2 " name opts
  [ -f "$dir/debian/patches/series" ] || return 0
  while read -r name opts; do
    case "$name" in ''|'#'*) continue ;; esac
    case "$skip" in *" $name "*) continue ;; esac
    patch -d "$dir" -s -N -p1 ${opts:-} <"$dir/debian/patches/$name" >/dev/null ||
      { echo "cross_deps: patch $name does not apply" >&2; return 1; }
  done <"$dir/debian/patches/series"
}

# --- recipes (run inside the unpacked source; $PREFIX receives the result) ----------------------

build_zlib() {
  CHOST=$HOST ./configure --static --prefix="$PREFIX"
  make -j"$JOBS" libz.a
  make install
}

build_openssl() {
  # Libraries only. The folders OpenSSL reads at run time (openssl.cnf, engines, providers) are
  # OpenSSL's own Windows defaults, writable by administrators only; the install prefix is a
  # Linux path, which Windows would take as a folder any user may create on the current drive.
  local dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
              "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
              "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")
  # What the program uses is a TLS 1.2/1.3 client (curl), SHA-256, AES-GCM and random bytes;
  # X.509 and PEM for the built-in roots. Left out, a quarter of the cold build: ciphers, digests
  # and formats that no TLS 1.2+ client offers by default nor our code calls, the older and
  # datagram protocols, engines, and the legacy provider. Assembly stays: it is what makes
  # SHA-256 and AES-GCM fast.
  local off=(no-shared no-module no-tests no-makedepend no-engine no-legacy
             no-ssl3 no-tls1 no-tls1_1 no-dtls no-srtp no-srp no-sctp no-ct no-ocsp no-ts
             no-cms no-cmp no-comp
             no-aria no-bf no-blake2 no-camellia no-cast no-des no-dsa no-ec2m no-gost
             no-idea no-md2 no-md4 no-mdc2 no-ocb no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt
             no-seed no-siphash no-sm2 no-sm3 no-sm4 no-whirlpool)
  ./Configure mingw64 "${off[@]}" --prefix="$PREFIX" --libdir=lib \
    CC="$CC" AR="$AR" RANLIB="$RANLIB" RC="$WINDRES"
  make -j"$JOBS" "${dirs[@]}" build_libs
  make "${dirs[@]}" install_dev
  if strings libcrypto.a | grep -F -q "$PREFIX"; then
    echo "libcrypto.a still names $PREFIX" >&2
    return 1
  fi
}

build_curl() {
  # curl's own makefile for mingw (lib/Makefile.mk with lib/config-win32.h): no configure
  # script, whose hundreds of serial checks took most of curl's cold build, and no autoreconf.
  # Debian's patches to configure.ac and Makefile.am serve only its own Linux packages.
  # HTTP and HTTPS over OpenSSL with gzip, nothing else; no built-in CA location at all (the
  # program hands its own root store to every connection); openssl.cnf is not read.
  local off=(LDAP LDAPS RTSP DICT TELNET TFTP POP3 IMAP SMB SMTP GOPHER MQTT FTP FILE NTLM
             KERBEROS_AUTH NEGOTIATE_AUTH) d
  CPPFLAGS="-DCURL_STATICLIB"
  for d in "${off[@]}"; do CPPFLAGS="$CPPFLAGS -DCURL_DISABLE_$d"; done
  export CPPFLAGS
  mkdir -p lib/$HOST
  make -C lib -f Makefile.mk -j"$JOBS" CC="$CC" AR="$AR" CFG=-ssl-zlib-ipv6 \
    OPENSSL_PATH="$PREFIX" ZLIB_PATH="$PREFIX" libcurl.a
  install -m644 lib/libcurl.a "$PREFIX/lib/"
  mkdir -p "$PREFIX/include/curl"
  install -m644 include/curl/*.h "$PREFIX/include/curl/"
  write_pc libcurl "$VERSION" -lcurl -DCURL_STATICLIB "libssl libcrypto zlib" "-lws2_32 -lcrypt32 -lbcrypt"
}

build_icu() {
  # Of ICU only the common library (UTS #46 lives there), and of its data only the UTS #46
  # mapping table: its character properties and NFC are compiled into the library. ICU's own
  # cross build makes its data with the tools of a native ICU build; Debian's icu-devtools
  # (installed by scripts/setup.sh) package the one table instead, so there is no native
  # build. The configure script only needs the native build's settings file.
  local major
  major=$(sed -n 's/^#define U_ICU_VERSION_MAJOR_NUM \([0-9]*\).*/\1/p' source/common/unicode/uvernum.h)
  mkdir -p native/config cross/lib
  : >native/config/icucross.mk
  : >native/config/icucross.inc
  cd cross
  CXX=$CXX_CROSS CXXFLAGS="$CFLAGS" ../source/configure --host=$HOST --prefix="$PREFIX" \
    --with-cross-build="$PWD/../native" --enable-static --disable-shared --disable-tools \
    --disable-extras --disable-icuio --disable-layoutex --disable-tests --disable-samples \
    --with-data-packaging=static
  # DEPS= : no dependency files, which cost a preprocessor pass per source in a one-off build.
  make -j"$JOBS" -C common DEPS=
  # The data library: a package holding uts46.nrm under ICU's own name (icudt<major>l), as a C
  # array under the entry point the library looks for (icudt<major>_dat).
  mkdir -p data
  icupkg -tl -s ../source/data/in -a uts46.nrm new data/icudt${major}l.dat
  mv data/icudt${major}l.dat data/icudt${major}.dat
  genccode -d data data/icudt${major}.dat
  "$CC" $CFLAGS -I../source/common -c data/icudt${major}_dat.c -o data/icudt${major}_dat.o
  "$AR" rcs lib/libsicudt.a data/icudt${major}_dat.o
  install -m644 lib/libsicuuc.a lib/libsicudt.a "$PREFIX/lib/"
  mkdir -p "$PREFIX/include/unicode"
  install -m644 ../source/common/unicode/*.h "$PREFIX/include/unicode/"
  # Static ICU headers mark the API dllimport unless U_STATIC_IMPLEMENTATION is defined.
  write_pc icu-uc "$VERSION" "-lsicuuc -lsicudt" -DU_STATIC_IMPLEMENTATION "" ""
}

# libspng and Brotli are a handful of C files: compiled here directly, which also avoids their
# build systems' shared-library defaults and "-static" library names.
compile_all() {  # compile_all <out.a> <cflags...> -- <sources...>
  local out=$1 flags=() objs=()
  shift
  while [ "$1" != "--" ]; do flags+=("$1"); shift; done
  shift
  mkdir -p objs
  for src in "$@"; do objs+=("objs/$(echo "${src%.c}" | tr / _).o"); done
  printf '%s\n' "$@" | xargs -P "$JOBS" -I{} sh -c \
    'o="objs/$(echo "${1%.c}" | tr / _).o"; shift; exec "$CC" $CFLAGS "$@" -c "$0" -o "$o"' {} {} "${flags[@]}"
  rm -f "$out"
  "$AR" rcs "$out" "${objs[@]}"
}

write_pc() {  # write_pc <name> <version> <libs> <cflags> <requires.private> <libs.private>
  cat >"$PREFIX/lib/pkgconfig/$1.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $1 (static, mingw-w64)
Version: $2
Requires.private: $5
Libs: -L\${libdir} $3
Libs.private: $6
Cflags: -I\${includedir} $4
EOF
}

build_libspng() {
  compile_all libspng.a -DSPNG_STATIC -I"$PREFIX/include" -- spng/spng.c
  install -m644 libspng.a "$PREFIX/lib/"
  install -m644 spng/spng.h "$PREFIX/include/"
  # spng.h marks its functions dllimport unless SPNG_STATIC is defined.
  write_pc spng "$VERSION" -lspng -DSPNG_STATIC zlib ""
}

build_brotli() {
  compile_all libbrotlicommon.a -Ic/include -- c/common/*.c
  compile_all libbrotlidec.a -Ic/include -- c/dec/*.c
  compile_all libbrotlienc.a -Ic/include -- c/enc/*.c
  install -m644 libbrotlicommon.a libbrotlidec.a libbrotlienc.a "$PREFIX/lib/"
  mkdir -p "$PREFIX/include/brotli"
  install -m644 c/include/brotli/*.h "$PREFIX/include/brotli/"
  write_pc libbrotlicommon "$VERSION" -lbrotlicommon "" "" ""
  write_pc libbrotlidec "$VERSION" -lbrotlidec "" libbrotlicommon ""
  write_pc libbrotlienc "$VERSION" -lbrotlienc "" libbrotlicommon ""
  # The pc files above declare the common library private; static links need it.
  sed -i 's/^Requires.private: libbrotlicommon/Requires: libbrotlicommon/' \
    "$PREFIX/lib/pkgconfig/libbrotlidec.pc" "$PREFIX/lib/pkgconfig/libbrotlienc.pc"
}

# --- main -------------------------------------------------------------------------------------

echo "cross_deps: building ${todo[*]} into $PREFIX (JOBS=$JOBS)"
t0=$(date +%s)
prepare_apt
mkdir -p "$STAMPS" "$WORK" "$DEPS/src" "$PREFIX/include" "$PREFIX/lib/pkgconfig"
for lib in "${todo[@]}"; do rm -f "$STAMPS/$lib" "$DEPS/$lib.failed"; done

# Every download first, one after the other: apt's state folder is not for parallel use.
for lib in "${todo[@]}"; do
  fetch_source "${SOURCE[$lib]}" "$DEPS/src/$lib" >"$DEPS/src/$lib.version"
done

build_one() {
  local lib=$1 start rc dep srcdir log cpu
  [ -n "${TODO[$lib]:-}" ] || return 0
  for dep in ${NEEDS[$lib]}; do
    while [ ! -f "$STAMPS/$dep" ]; do
      [ -f "$DEPS/$dep.failed" ] && { echo "cross_deps: $lib not built: $dep failed" >&2; return 1; }
      sleep 1
    done
  done
  start=$(date +%s)
  VERSION=$(cat "$DEPS/src/$lib.version") || return 1
  srcdir=$WORK/$lib
  rm -rf "$srcdir"
  # Quiet: it cannot check the .dsc's signature without the uploader's key, but apt has already
  # checked the .dsc against the signed index.
  dpkg-source -q -x --skip-patches "$DEPS/src/$lib/"*.dsc "$srcdir" >"$DEPS/$lib.unpack.log" 2>&1 ||
    { cat "$DEPS/$lib.unpack.log" >&2; echo "cross_deps: cannot unpack $lib" >&2; return 1; }
  # (Callers test this function's status, which turns "set -e" off inside it: every step checks.)
  apply_patches "$srcdir" "${SKIP_PATCHES[$lib]:-}" || return 1
  log=$DEPS/$lib.log
  echo "cross_deps: $lib $VERSION (log: $log)"
  # Not under "if": a recipe must stop at its first failing step.
  set +e
  (set -e; cd "$srcdir"; "build_$lib"; times >"$DEPS/$lib.times") >"$log" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    tail -n 30 "$log" >&2
    echo "cross_deps: building $lib failed (full log: $log)" >&2
    return 1
  fi
  # Processor seconds (user + system) of the recipe's processes: a figure that, unlike the
  # elapsed one, hardly depends on what else the machine runs.
  cpu=$(awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); n += t[1] * 60 + t[2] } printf "%d", n }' "$DEPS/$lib.times")
  printf 'version=%s\nrecipe=%s\nseconds=%s\ncpu_seconds=%s\n' "$VERSION" "$RECIPE" "$(( $(date +%s) - start ))" "$cpu" >"$STAMPS/$lib"
  echo "cross_deps: $lib done in $(( $(date +%s) - start )) s ($cpu processor seconds)"
  rm -rf "$srcdir"
}

# One line of work: its libraries in order; a failure marks the library for those waiting on it.
build_line() {
  local lib
  for lib in "$@"; do
    build_one "$lib" || { : >"$DEPS/$lib.failed"; return 1; }
  done
}

build_line zlib || exit 1
build_line "${LINE_A[@]}" &
line_a=$!
build_line "${LINE_B[@]}" &
line_b=$!
failed=0
wait $line_a || failed=1
wait $line_b || failed=1
[ $failed -eq 0 ] || { echo "cross_deps: failed" >&2; exit 1; }
echo "cross_deps: done in $PREFIX ($(( $(date +%s) - t0 )) s)"
