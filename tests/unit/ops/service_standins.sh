# Stand-ins for the system commands of the install script (getent, useradd, runuser, chown,
# chmod, mkdir), first on PATH: each records its arguments in $FAKE_SYSTEM_LOG; mkdir and chmod
# really run only on paths inside $FAKE_SYSTEM_ROOT, chown never does, runuser runs its command
# as the caller (or exits with $FAKE_RUNUSER_RC). getent knows the user kovra when
# FAKE_KOVRA_USER=1, with the uid $FAKE_KOVRA_UID (990 unless set). Source with FAKE_SYSTEM_ROOT and FAKE_SYSTEM_LOG set.
standins="$FAKE_SYSTEM_ROOT/standin-bin"
mkdir -p "$standins"
cat >"$standins/getent" <<'SH'
#!/bin/sh
printf '%s\n' "getent $*" >>"$FAKE_SYSTEM_LOG"
[ "$1 $2" = "passwd kovra" ] && [ "${FAKE_KOVRA_USER:-0}" = 1 ] || exit 2
echo "kovra:x:${FAKE_KOVRA_UID:-990}:990:Kovra Server:/var/lib/Kovra:/usr/sbin/nologin"
SH
cat >"$standins/useradd" <<'SH'
#!/bin/sh
printf '%s\n' "useradd $*" >>"$FAKE_SYSTEM_LOG"
SH
cat >"$standins/chown" <<'SH'
#!/bin/sh
printf '%s\n' "chown $*" >>"$FAKE_SYSTEM_LOG"
SH
cat >"$standins/runuser" <<'SH'
#!/bin/sh
printf '%s\n' "runuser $*" >>"$FAKE_SYSTEM_LOG"
[ -z "${FAKE_RUNUSER_RC:-}" ] || exit "$FAKE_RUNUSER_RC"
while [ $# -gt 0 ] && [ "$1" != "--" ]; do shift; done
shift
exec "$@"
SH
for tool in mkdir chmod; do
  real="$(command -v "$tool")"
  cat >"$standins/$tool" <<SH
#!/bin/sh
last=""
for a in "\$@"; do last="\$a"; done
case "\$last" in
  "\$FAKE_SYSTEM_ROOT"/*) exec "$real" "\$@" ;;
  *) printf '%s\\n' "$tool \$*" >>"\$FAKE_SYSTEM_LOG" ;;
esac
SH
done
chmod +x "$standins"/*
export PATH="$standins:$PATH" FAKE_SYSTEM_ROOT FAKE_SYSTEM_LOG
