#!/usr/bin/python3
"""Makes a throwaway test CA and server certificates with the openssl command.

  make_ca.py --dir DIR [--cert NAME --dns HOST ... --ip ADDR ...]

creates DIR/ca.pem and DIR/ca.key unless they exist, and with --cert the server
certificate DIR/NAME.pem and its key DIR/NAME.key for the given DNS names and IP
addresses, signed by that CA. It prints the paths as one JSON object. Keys are
P-256, so a CA and a certificate take a few milliseconds. Never use these
anywhere but in a test.
"""

import argparse
import json
import os
import secrets
import subprocess

OPENSSL = "openssl"
TIMEOUT = 60


def _run(args):
    subprocess.run([OPENSSL] + args, check=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL,
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def make_ca(directory, common_name="request test CA"):
    """Creates (or reuses) the CA in directory; returns (ca_cert, ca_key)."""
    os.makedirs(directory, exist_ok=True)
    cert = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "ca.key")
    if not (os.path.exists(cert) and os.path.exists(key)):
        _run(["req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", key, "-out", cert, "-days", "7", "-subj", "/CN=" + common_name,
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    return cert, key


def make_cert(directory, name, dns=(), ips=()):
    """Creates DIR/name.pem and DIR/name.key signed by the CA in directory
    (made first when missing); returns (cert, key)."""
    ca_cert, ca_key = make_ca(directory)
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + ".key")
    csr = os.path.join(directory, name + ".csr")
    ext = os.path.join(directory, name + ".ext")
    sans = ["DNS:" + d for d in dns] + ["IP:" + i for i in ips]
    if not sans:
        raise ValueError("a server certificate needs at least one DNS name or IP address")
    with open(ext, "w", encoding="ascii") as f:
        f.write("subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" % ",".join(sans))
    first = (list(dns) + list(ips))[0]
    _run(["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
          "-keyout", key, "-out", csr, "-subj", "/CN=" + first])
    _run(["x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
          "-set_serial", "0x" + secrets.token_hex(16), "-days", "7", "-out", cert, "-extfile", ext])
    os.remove(csr)
    os.remove(ext)
    return cert, key


def main():
    parser = argparse.ArgumentParser(description="Makes a test CA and server certificates.")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--ca-name", default="request test CA")
    parser.add_argument("--cert", help="name of a server certificate to make")
    parser.add_argument("--dns", action="append", default=[])
    parser.add_argument("--ip", action="append", default=[])
    args = parser.parse_args()
    ca_cert, ca_key = make_ca(args.dir, args.ca_name)
    out = {"ca_cert": ca_cert, "ca_key": ca_key}
    if args.cert:
        out["cert"], out["key"] = make_cert(args.dir, args.cert, args.dns, args.ip)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
