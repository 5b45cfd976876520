"""Started by whole_run.py under `unshare --net --mount`: readies the new namespaces for a case,
then becomes the program.

Arguments: RESOLV_CONF CONTROL_FD. It binds RESOLV_CONF over /etc/resolv.conf (the mount stays in
this mount namespace), brings loopback up and writes "ready" to the control socket; the runner
then starts the case's servers inside the network namespace and sends the program's command as
JSON ({"argv", "env", "cwd"}), ending its side of the socket, and this process executes it. On a
failure it writes "error: ..." instead and exits with status 125.
"""

import ctypes
import fcntl
import json
import os
import socket
import struct
import sys

MS_BIND, MS_REC, MS_PRIVATE = 0x1000, 0x4000, 0x40000
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
IFREQ_SIZE = 40

libc = ctypes.CDLL(None, use_errno=True)


def mount(source, target, flags):
    if libc.mount(source, target, None, flags, None) != 0:
        raise OSError(ctypes.get_errno(), f"mount {target}")


def bring_loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH", b"lo", 0).ljust(IFREQ_SIZE, b"\0")
        flags = struct.unpack_from("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP).ljust(
            IFREQ_SIZE, b"\0"))


def main():
    resolv_conf, control = sys.argv[1], socket.socket(fileno=int(sys.argv[2]))
    try:
        # Private, so that the bind below cannot travel back to the mounts outside.
        mount(None, b"/", MS_REC | MS_PRIVATE)
        mount(os.fsencode(resolv_conf), b"/etc/resolv.conf", MS_BIND)
        bring_loopback_up()
    except OSError as failure:
        control.sendall(f"error: {failure}".encode())
        sys.exit(125)
    control.sendall(b"ready")
    command = b""
    while chunk := control.recv(65536):
        command += chunk
    control.close()
    if not command:  # the runner gave up on the case
        sys.exit(125)
    run = json.loads(command)
    if run["cwd"]:
        os.chdir(run["cwd"])
    os.execve(run["argv"][0], run["argv"], run["env"])


if __name__ == "__main__":
    main()
