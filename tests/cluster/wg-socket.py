#!/usr/bin/env python3
"""Runs wireguard-go on a control socket made here, so that the test user
can read the interface with `wg show` without being root:

    wg-socket.py SOCKET GROUP WIREGUARD-GO ARGS...

wireguard-go makes its control socket readable by root only, and it shuts
down when the socket's owner or mode changes afterwards (it watches the
socket for deletion). So the socket is made first, owned by root with mode
0660 and GROUP (the test user's) as its group, and handed to wireguard-go
open, by its descriptor in WG_UAPI_FD. WireGuard-go itself still runs as
root and looks for SOCKET's path as /var/run/wireguard/NAME.sock: the
caller has bound SOCKET's directory there.
"""

import grp
import os
import socket
import sys


def main():
    if len(sys.argv) < 4:
        print("usage: wg-socket.py SOCKET GROUP WIREGUARD-GO ARGS...", file=sys.stderr)
        return 2
    path, group, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
    try:
        os.unlink(path)  # left by a wireguard-go that was killed
    except FileNotFoundError:
        pass
    os.umask(0o177)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    os.chown(path, 0, grp.getgrnam(group).gr_gid)
    os.chmod(path, 0o660)
    listener.listen(16)
    listener.set_inheritable(True)
    os.environ["WG_UAPI_FD"] = str(listener.fileno())
    os.umask(0o022)
    os.execvp(argv[0], argv)


if __name__ == "__main__":
    sys.exit(main())
