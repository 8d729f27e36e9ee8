#!/usr/bin/python3
"""A FUSE file system that refuses every look at itself with EACCES, mounted
on a request entry as a member can mount one of her own (with Debian's setuid
fusermount3) on a folder she owns: the kernel then answers root's lstat of
the entry with "Permission denied", and its removal with "Device or resource
busy". Usage: denying_fs.py MOUNTPOINT; it stays in the foreground until it
is unmounted or killed."""

import errno
import sys

import fusepy


class Denying(fusepy.Operations):
    def getattr(self, path, fh=None):
        raise fusepy.FuseOSError(errno.EACCES)


if __name__ == "__main__":
    fusepy.FUSE(Denying(), sys.argv[1], foreground=True, nothreads=True)
