# A Wine prefix with the portable-device stand-in registered, for the
# Windows demo and the Windows download benchmark. Sourced, not run.
#   wine_stand_in_up PREFIX DLL LOG   make the prefix when missing, start
#                                     one wineserver for it, choose the null
#                                     graphics driver, register the DLL
#   wine_stand_in_down                end that wineserver (when started)
#   wine_path LINUX_PATH              the path as Windows programs see it
#   camera_tcp_port EVENTS_FILE       the TCP port in a camera stand-in's
#                                     "attached" event

WINE_STAND_IN_SERVER=0

wine_path() { printf 'Z:%s\n' "${1//\//\\}"; }

camera_tcp_port() {
  sed -n 's/.*"tcp_port":\([0-9]*\).*/\1/p' "$1" | head -n 1
}

wine_stand_in_up() {
  local prefix="$1" dll="$2" log="$3"
  export WINEPREFIX="$prefix"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono / Gecko installer prompts
  PATH="/usr/lib/wine:$PATH"
  export PATH
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "making the Wine prefix $WINEPREFIX (once; about a minute) ..."
    mkdir -p "$WINEPREFIX"
    wine64 wineboot -i >>"$log" 2>&1 || true
    wineserver -w || true
  fi
  # One server for the whole run. Wine's service processes start with the
  # first program and keep its output open until the server ends, so they
  # are started here by programs whose output goes to a file, never by one
  # whose output a pipe reads.
  wineserver -p
  WINE_STAND_IN_SERVER=1
  # The null graphics driver: the helper's hidden window exists, nothing is drawn.
  wine64 reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >>"$log" 2>&1
  if ! wine64 regsvr32 /s "$(wine_path "$dll")" >>"$log" 2>&1; then
    cat "$log" >&2
    echo "regsvr32 could not register $dll in $WINEPREFIX" >&2
    return 1
  fi
}

wine_stand_in_down() {
  if [ "$WINE_STAND_IN_SERVER" = 1 ]; then wineserver -k >/dev/null 2>&1 || true; fi
  WINE_STAND_IN_SERVER=0
}
