"""Whether a test can make a mount namespace of its own on this machine.

unshare --mount (and a test's own unshare(CLONE_NEWNS) with "/" made private) changes the
propagation of every mount from / down; the kernel refuses that where / is not a mount point, as
in a plain chroot or some containers. The tests that need one ask here first and fail at once with
one line, instead of failing later in a way that says nothing (or waiting for a browser that was
never started).
"""
import functools
import os
import subprocess


def root_is_mount_point():
    """True when / of this process is a mount point (a line of /proc/self/mountinfo names it)."""
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == "/" for line in f if len(line.split()) > 4)


@functools.cache
def mount_namespace_problem():
    """None where root may make a private mount namespace here, else one line saying why not."""
    if os.geteuid() != 0:
        return "needs root for a mount namespace of its own"
    if not root_is_mount_point():
        return ("needs a mount namespace of its own, and / is not a mount point here (a chroot or "
                "container): bind-mount the root onto itself first, as scripts/release-check.sh does")
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                            capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        return "cannot make a mount namespace of its own: " + result.stderr.strip()
    return None
