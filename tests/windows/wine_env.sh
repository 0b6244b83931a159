# Shared by the scripts in this folder; source it, do not run it.
# shellcheck shell=bash
#
# kqz_wine_setup WINDOWS_BUILD DEPS_PREFIX: a fresh Wine prefix of our own
# (removed at exit by the caller's trap on kqz_wine_cleanup) in which the
# Windows programs find their DLLs and Qt plugins where scripts/windows-deps
# put them. Sets WINEPREFIX, WINEPATH and the helpers' variables.

kqz_wine_setup() {
  local build=$1 deps=$2
  export WINEDEBUG=-all
  # No Mono or Gecko install prompts in a prefix made for tests.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  WINEPREFIX=$(mktemp -d /tmp/kqz-wine.XXXXXX)
  export WINEPREFIX
  local runtime
  runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
  WINEPATH="$(kqz_wine_path "$deps/bin");$(kqz_wine_path "$runtime");$(kqz_wine_path /usr/x86_64-w64-mingw32/lib)"
  export WINEPATH
  export QT_PLUGIN_PATH="$deps/plugins"
  wineboot -i >/dev/null 2>&1 || true
  KQZ_WINDOWS_BUILD=$build
}

# kqz_wine_path PATH: the Windows name of a Linux path (drive Z: is /).
kqz_wine_path() {
  local p=$1
  echo "Z:${p//\//\\}"
}

kqz_wine_cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  [[ -n ${WINEPREFIX:-} && $WINEPREFIX == /tmp/kqz-wine.* ]] && rm -rf "$WINEPREFIX"
}
