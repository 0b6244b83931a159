# Shared by the scripts in this folder; source it, do not run it.
# shellcheck shell=bash
#
# kqz_wine_setup PROGRAMS DEPS_PREFIX: a fresh Wine prefix of our own
# (removed at exit by the caller's trap on kqz_wine_cleanup). PROGRAMS is the
# windows build folder, whose programs find their DLLs and Qt plugins where
# scripts/windows-deps put them, or the folder scripts/package-windows ships
# (kqz.exe beside its DLLs, DEPS_PREFIX empty), whose programs must find
# everything they need in it. Sets WINEPREFIX, KQZ_EXE and KQZ_BASKO_EXE.

kqz_wine_setup() {
  local build=$1 deps=$2
  export WINEDEBUG=-all
  # No Mono or Gecko install prompts in a prefix made for tests.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  WINEPREFIX=$(mktemp -d /tmp/kqz-wine.XXXXXX)
  export WINEPREFIX
  if [[ -f $build/kqz.exe ]]; then
    KQZ_EXE=$build/kqz.exe
    KQZ_BASKO_EXE=$build/kqz-basko.exe
    unset WINEPATH QT_PLUGIN_PATH
  else
    KQZ_EXE=$build/cli/kqz.exe
    KQZ_BASKO_EXE=$build/app/kqz-basko.exe
    local runtime
    runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
    WINEPATH="$(kqz_wine_path "$deps/bin");$(kqz_wine_path "$runtime");$(kqz_wine_path /usr/x86_64-w64-mingw32/lib)"
    export WINEPATH
    export QT_PLUGIN_PATH="$deps/plugins"
  fi
  wineboot -i >/dev/null 2>&1 || true
  # Debian's 64-bit Wine does not load the fonts of fonts-wine by itself: Qt
  # then finds no Tahoma for "MS Shell Dlg", falls back to a math font whose
  # metrics leave the text of every line edit outside its box. A Windows
  # machine has these fonts in its Fonts folder; so does this prefix.
  cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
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
