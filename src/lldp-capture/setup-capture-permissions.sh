#!/bin/sh
# Gives the installed capture helper its rights: owner root, group kestro_bpf, mode 0750 and the
# cap_net_raw file capability. Only members of kestro_bpf (and root) can run it.
# Usage: setup-capture-permissions.sh /usr/bin/kestro-lldp-capture
set -eu
helper=${1:?path of kestro-lldp-capture}
getent group kestro_bpf >/dev/null || groupadd --system kestro_bpf
chown root:kestro_bpf "$helper"
chmod 0750 "$helper"
setcap cap_net_raw+ep "$helper"
