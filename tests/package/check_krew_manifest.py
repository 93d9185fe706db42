#!/usr/bin/python3
"""Checks a krew manifest against the tarballs it names, and installs one
platform's tarball as krew would.

  check_krew_manifest.py MANIFEST DIR BASE_URL [--install ARCH STORE BIN_DIR]

DIR holds the tarballs (kubectl-veltra_<version>_linux_<arch>.tar.gz). The
manifest must be a krew v1alpha2 Plugin named "veltra" with a platform for
each tarball, and nothing else: its address under BASE_URL, its SHA-256, and
as `files` every regular file in it (the licences among them), `bin` one of
them and executable. The caveats must name the tarball's other programs and
the first command to run.

With --install, the ARCH tarball is unpacked and its `files` moved into
STORE as krew does, and only `bin` is linked into BIN_DIR, as
kubectl-veltra.
"""

import hashlib
import os
import re
import shutil
import sys
import tarfile
import tempfile

import yaml

TARBALL = re.compile(r"kubectl-veltra_(?P<version>[^_]+)_linux_(?P<arch>[a-z0-9]+)\.tar\.gz")
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tarball_files(path):
    with tarfile.open(path) as tar:
        return {m.name: m.mode for m in tar.getmembers() if m.isfile()}


def check_platform(entry, directory, base_url, tarballs):
    labels = entry.get("selector", {}).get("matchLabels", {})
    where = f"platform {labels}"
    if not check(labels.get("os") == "linux" and labels.get("arch") in tarballs,
                 f"{where}: no tarball for it"):
        return None
    name = tarballs.pop(labels["arch"])
    path = os.path.join(directory, name)
    check(entry.get("uri") == base_url.rstrip("/") + "/" + name, f"{where}: uri {entry.get('uri')}")
    check(entry.get("sha256") == sha256(path), f"{where}: sha256 is not that of {name}")
    files = tarball_files(path)
    listed = {}
    for op in entry.get("files", []):
        source = op.get("from")
        check(source in files, f"{where}: lists {source}, which {name} lacks")
        check(op.get("to") == (os.path.dirname(source or "") or "."),
              f"{where}: {source} goes to {op.get('to')}")
        listed[source] = op.get("to")
    check(set(listed) == set(files), f"{where}: not listed: {sorted(set(files) - set(listed))}")
    check("LICENSE" in listed and any(f.startswith("licenses/") for f in listed),
          f"{where}: the licences are not listed")
    bin_name = entry.get("bin")
    check(bin_name == "kubectl-veltra", f"{where}: bin is {bin_name}")
    check(bin_name in files and files[bin_name] & 0o111, f"{where}: bin is not an executable of {name}")
    return {f for f, mode in files.items() if mode & 0o111} - {bin_name}


def check_manifest(manifest, directory, base_url):
    check(manifest.get("apiVersion") == "krew.googlecontainertools.github.com/v1alpha2",
          f"apiVersion {manifest.get('apiVersion')}")
    check(manifest.get("kind") == "Plugin", f"kind {manifest.get('kind')}")
    check(manifest.get("metadata", {}).get("name") == "veltra", "metadata.name is not veltra")
    spec = manifest.get("spec", {})
    tarballs = {}
    for name in os.listdir(directory):
        match = TARBALL.fullmatch(name)
        if match:
            check(spec.get("version") == "v" + match["version"],
                  f"spec.version {spec.get('version')} for {name}")
            tarballs[match["arch"]] = name
    check(tarballs, f"no tarball in {directory}")
    short = spec.get("shortDescription", "")
    check(short and "\n" not in short, "shortDescription is not one line")
    check(spec.get("description", "").strip(), "no description")
    caveats = spec.get("caveats", "")
    check("kubectl veltra -user" in caveats, "the caveats do not name the first command")
    others = set()
    for entry in spec.get("platforms", []):
        others |= check_platform(entry, directory, base_url, tarballs) or set()
    check(not tarballs, f"no platform for {sorted(tarballs.values())}")
    for program in sorted(others):
        check(program in caveats, f"the caveats do not name {program}")
    return spec


def install(spec, directory, arch, store, bin_dir):
    entry = next(p for p in spec["platforms"] if p["selector"]["matchLabels"]["arch"] == arch)
    with tempfile.TemporaryDirectory() as unpacked:
        with tarfile.open(os.path.join(directory, os.path.basename(entry["uri"]))) as tar:
            tar.extractall(unpacked)
        for op in entry["files"]:
            to = os.path.join(store, op["to"])
            os.makedirs(to, exist_ok=True)
            shutil.move(os.path.join(unpacked, op["from"]), to)
    os.makedirs(bin_dir, exist_ok=True)
    os.symlink(os.path.join(store, entry["bin"]), os.path.join(bin_dir, "kubectl-veltra"))


def main():
    args = sys.argv[1:]
    if len(args) not in (3, 7) or (len(args) == 7 and args[3] != "--install"):
        sys.exit(__doc__)
    with open(args[0]) as f:
        manifest = yaml.safe_load(f)
    spec = check_manifest(manifest, args[1], args[2])
    if failures:
        sys.exit("krew manifest:\n  " + "\n  ".join(failures))
    print(f"krew manifest: {len(spec['platforms'])} platform(s) match their tarballs")
    if len(args) == 7:
        install(spec, args[1], args[4], args[5], args[6])
        print(f"krew manifest: installed the {args[4]} tarball into {args[5]}")


if __name__ == "__main__":
    main()
