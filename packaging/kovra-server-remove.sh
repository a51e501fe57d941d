#!/bin/bash
# Stops and removes the systemd service KovraServer.service. Run as root (the console runs it
# through pkexec). Removing a service that is not installed is not an error.
set -euo pipefail

unit_dir="${KOVRA_SYSTEMD_UNIT_DIR:-/etc/systemd/system}"
systemctl_bin="${KOVRA_SYSTEMCTL:-systemctl}"

"$systemctl_bin" disable --now KovraServer.service >/dev/null 2>&1 || true
rm -f "$unit_dir/KovraServer.service"
"$systemctl_bin" daemon-reload
"$systemctl_bin" reset-failed KovraServer.service >/dev/null 2>&1 || true
