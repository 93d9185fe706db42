#!/usr/bin/python3
"""Writes the krew manifest of a release from its packages.

Usage: krew-manifest.py DIR BASE_URL > veltra.yaml

DIR holds the release's portable tarballs
(kubectl-veltra_<version>_linux_<arch>.tar.gz) and one of its Debian
packages, whose control fields give the version and the descriptions (so
that they are written once, in cmake/Packaging.cmake). Each tarball becomes
one platform of the manifest: its address (BASE_URL/<file name>), its
SHA-256, and every file in it. krew puts only `bin` on the PATH; the caveats
name the tarball's other programs and the first command to run.
"""

import glob
import hashlib
import json
import os
import re
import subprocess
import sys
import tarfile

PLUGIN = "veltra"
BIN = "kubectl-veltra"
TARBALL = re.compile(r"kubectl-veltra_(?P<version>[^_]+)_linux_(?P<arch>[a-z0-9]+)\.tar\.gz")
# What the tarball's other programs are for, where it is worth saying.
PURPOSES = {"kubectl_complete-veltra": "flag completion of `kubectl veltra -<Tab>`"}


def die(message):
    sys.exit(f"krew-manifest: {message}")


def control_fields(directory):
    debs = sorted(glob.glob(os.path.join(directory, "*.deb")))
    if not debs:
        die(f"no Debian package in {directory}")
    def field(name):
        return subprocess.run(["dpkg-deb", "-f", debs[0], name], check=True,
                              capture_output=True, text=True).stdout.rstrip("\n")
    summary, *extended = field("Description").split("\n")
    # Debian's extended description: each line indented by a space, " ." for
    # an empty line.
    lines = [line[1:] if line != " ." else "" for line in extended]
    return field("Version"), summary, "\n".join(lines)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def members(path):
    """The tarball's regular files, and which of them are executable."""
    with tarfile.open(path) as tar:
        files = [m for m in tar.getmembers() if m.isfile()]
    return sorted(m.name for m in files), {m.name for m in files if m.mode & 0o111}


def block(text, indent):
    """A YAML literal block of text, indented."""
    pad = " " * indent
    return "|\n" + "\n".join(pad + line if line else "" for line in text.split("\n"))


def quoted(text):
    return json.dumps(text)  # a JSON string is a YAML double-quoted scalar


def platform(directory, name, arch, base_url):
    path = os.path.join(directory, name)
    files, executables = members(path)
    if BIN not in executables:
        die(f"{name} holds no executable {BIN}")
    lines = [
        "  - selector:",
        "      matchLabels:",
        "        os: linux",
        f"        arch: {arch}",
        f"    uri: {quoted(base_url.rstrip('/') + '/' + name)}",
        f"    sha256: {sha256(path)}",
        f"    bin: {BIN}",
        "    files:",
    ]
    for file in files:
        lines += [f"      - from: {quoted(file)}",
                  f"        to: {quoted(os.path.dirname(file) or '.')}"]
    return lines, sorted(executables - {BIN})


def caveats(version, others):
    lines = [f"krew puts only {BIN} on your PATH. These programs of the plugin",
             "work only from the PATH:"]
    lines += [f"  {p:<24}  {PURPOSES[p]}" if p in PURPOSES else f"  {p}" for p in others]
    lines += ["For them, install the Debian package instead, or add krew's directory",
              "of this version to your PATH:",
              f'  export PATH="$PATH:${{KREW_ROOT:-$HOME/.krew}}/store/{PLUGIN}/v{version}"',
              "",
              "First, configure kubectl for your project (this signs you in):",
              "  kubectl veltra -user <USERNAME> -password <PASSWORD> -project <PROJECT>",
              "From then on plain kubectl commands work; kubectl runs the plugin itself."]
    return "\n".join(lines)


def main():
    if len(sys.argv) != 3:
        die("usage: krew-manifest.py DIR BASE_URL")
    directory, base_url = sys.argv[1], sys.argv[2]
    version, summary, description = control_fields(directory)
    platforms, others = [], set()
    tarballs = sorted(n for n in os.listdir(directory) if TARBALL.fullmatch(n))
    if not tarballs:
        die(f"no kubectl-veltra_<version>_linux_<arch>.tar.gz in {directory}")
    for name in tarballs:
        match = TARBALL.fullmatch(name)
        if match["version"] != version:
            die(f"{name} is not of version {version}, as the Debian package is")
        lines, executables = platform(directory, name, match["arch"], base_url)
        platforms += lines
        others.update(executables)
    out = [
        "apiVersion: krew.googlecontainertools.github.com/v1alpha2",
        "kind: Plugin",
        "metadata:",
        f"  name: {PLUGIN}",
        "spec:",
        f"  version: v{version}",
        f"  shortDescription: {quoted(summary)}",
        f"  description: {block(description, 4)}",
        f"  caveats: {block(caveats(version, sorted(others)), 4)}",
        "  platforms:",
    ] + platforms
    print("\n".join(out))


if __name__ == "__main__":
    main()
