#!/usr/bin/env python3
"""Checks that a configured build found its dependencies only in the packages that
scripts/setup.sh installs.

    scripts/check-packages.py BUILD_DIR PACKAGE...

Every file or folder that CMake found for a dependency (the *_DIR, *_INCLUDE_DIR* and
*_LIBRARY* entries of BUILD_DIR/CMakeCache.txt, the libraries pkg-config named and the .pc
file of each module it found) must belong (dpkg -S) to one of the PACKAGEs or to a package
they depend on (Depends and Pre-Depends, recursively; Recommends and Suggests are left out,
as setup.sh installs without them). A machine that happens to have a package setup.sh does
not install can configure fine and still fail on a fresh Debian; this check fails there too.
Needs only dpkg and pkg-config, no network.
"""

import os
import re
import subprocess
import sys

# Names of cache entries that hold what CMake found for a dependency.
ENTRY = re.compile(r"(_DIR$|_INCLUDE_DIR|_LIBRARY|^pkgcfg_lib_)")
# The build's own settings, not something found.
OWN_SETTING = re.compile(r"^(CMAKE_|QUORVEL_)")
# Found but used by nothing: Qt's OpenGL lookup runs CMake's FindOpenGL, which also looks for
# EGL and GLU every time; only OpenGL and GLX are linked. Were they linked, a machine without
# them would fail to generate (no OpenGL::EGL or OpenGL::GLU target), not build differently.
UNUSED = {"OPENGL_egl_LIBRARY", "OPENGL_glu_LIBRARY"}
PKG_CHECK_KEYWORDS = {"REQUIRED", "QUIET", "IMPORTED_TARGET", "GLOBAL", "NO_CMAKE_PATH", "NO_CMAKE_ENVIRONMENT_PATH"}


def read_cache(build_dir):
    entries = {}
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8", errors="replace") as cache:
        for line in cache:
            match = re.match(r"^([^#/][^:=]*):[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                entries[match.group(1)] = match.group(2)
    return entries


def inside(path, folder):
    return folder and (path == folder or path.startswith(folder.rstrip("/") + "/"))


def found_paths(entries):
    """(path, what) for every absolute path that CMake found for a dependency."""
    trees = [entries.get("CMAKE_HOME_DIRECTORY", ""), entries.get("CMAKE_CACHEFILE_DIR", "")]
    found = []
    for name, value in sorted(entries.items()):
        if not ENTRY.search(name) or OWN_SETTING.match(name) or name in UNUSED:
            continue
        for path in value.split(";"):
            if not path.startswith("/") or path.endswith("-NOTFOUND") or any(inside(path, t) for t in trees):
                continue
            if name.endswith("_DIR") and os.path.isdir(path):
                # A package configuration folder: the configuration file in it is what was found.
                package = name[: -len("_DIR")]
                for config in (f"{package}Config.cmake", f"{package.lower()}-config.cmake"):
                    if os.path.isfile(os.path.join(path, config)):
                        path = os.path.join(path, config)
                        break
            found.append((path, name))
    # The .pc file of every module pkg_check_modules found.
    for name, value in sorted(entries.items()):
        prefix = name[len("__pkg_config_arguments_"):] if name.startswith("__pkg_config_arguments_") else None
        if prefix is None or entries.get(f"{prefix}_FOUND") != "1":
            continue
        for module in value.split(";"):
            module = re.split(r"[<>=\s]", module, maxsplit=1)[0]
            if not module or module in PKG_CHECK_KEYWORDS:
                continue
            where = subprocess.run(["pkg-config", "--path", module], capture_output=True, text=True)
            path = where.stdout.strip()
            found.append((path if where.returncode == 0 and path else f"(pkg-config module {module})", prefix))
    return sorted(set(found))


def strip_arch(package):
    return package.split(":", 1)[0]


def installed_packages():
    """Installed package names and, for each virtual package, the installed ones providing it."""
    listing = subprocess.run(
        ["dpkg-query", "-W", "-f", "${db:Status-Abbrev}\t${Package}\t${Provides}\n"],
        capture_output=True, text=True, check=True).stdout
    installed, providers = set(), {}
    for line in listing.splitlines():
        status, package, provides = (line.split("\t") + ["", ""])[:3]
        if not status.startswith("ii"):
            continue
        installed.add(package)
        for virtual in filter(None, (p.strip().split(" ")[0] for p in provides.split(","))):
            providers.setdefault(strip_arch(virtual), set()).add(package)
    return installed, providers


def dependency_closure(packages):
    """The packages and everything they depend on (Depends, Pre-Depends), recursively. Of
    the alternatives of one dependency the first one installed here counts."""
    installed, providers = installed_packages()
    missing = sorted(p for p in packages if p not in installed)
    closure, todo = set(), [p for p in packages if p in installed]
    while todo:
        batch = sorted(set(todo) - closure)
        todo = []
        if not batch:
            break
        closure.update(batch)
        fields = subprocess.run(["dpkg-query", "-W", "-f", "${Depends}, ${Pre-Depends}\n", *batch],
                                capture_output=True, text=True, check=True).stdout
        for dependency in re.split(r"[,\n]", fields):
            for alternative in dependency.split("|"):
                name = strip_arch(re.sub(r"\(.*?\)|\[.*?\]", "", alternative).strip())
                if not name:
                    continue
                chosen = {name} if name in installed else providers.get(name, set())
                if chosen:
                    todo.extend(chosen)
                    break
    return closure, missing


def owners(paths):
    """dpkg's owners of each path; a path under a merged-/usr alias (/lib, /bin, ...) is also
    looked up under its other name, as dpkg records only one."""
    def aliases(path):
        yield path
        for short in ("/lib", "/lib32", "/lib64", "/libx32", "/bin", "/sbin"):
            if path.startswith(short + "/"):
                yield "/usr" + path
            elif path.startswith("/usr" + short + "/"):
                yield path[len("/usr"):]
        folder, base = os.path.split(path)
        real = os.path.join(os.path.realpath(folder), base)
        if real != path:
            yield real

    candidates = {path: list(dict.fromkeys(aliases(path))) for path in paths}
    queries = sorted({c for cs in candidates.values() for c in cs if c.startswith("/")})
    found = {}
    if queries:
        result = subprocess.run(["dpkg-query", "-S", *queries], capture_output=True, text=True)
        for line in result.stdout.splitlines():
            if line.startswith("diversion by"):
                continue
            packages, _, path = line.partition(": ")
            if path in queries:
                found.setdefault(path, set()).update(strip_arch(p.strip()) for p in packages.split(","))
    return {path: set().union(*(found.get(c, set()) for c in cs)) for path, cs in candidates.items()}


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build_dir, packages = sys.argv[1], sys.argv[2:]
    closure, missing = dependency_closure(packages)
    if missing:
        print("check-packages: not installed, so not checked: " + " ".join(missing), file=sys.stderr)
        return 1
    found = found_paths(read_cache(build_dir))
    owned_by = owners({path for path, _ in found})
    failures = []
    for path, entry in found:
        packages_of_path = owned_by.get(path, set())
        if not packages_of_path & closure:
            where = ", ".join(sorted(packages_of_path)) if packages_of_path else "no package"
            failures.append(f"  {path} ({entry}): {where}")
    if failures:
        print("check-packages: configure found these in packages that scripts/setup.sh does not install",
              file=sys.stderr)
        print("\n".join(sorted(set(failures))), file=sys.stderr)
        return 1
    print(f"check-packages: {len(found)} found paths, all from the {len(packages)} listed packages "
          f"and their dependencies ({len(closure)} packages)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
