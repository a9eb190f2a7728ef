#!/usr/bin/env python3
"""Checks that a configured build found its dependencies and its build tools only in the
packages that scripts/setup.sh installs.

    scripts/check-packages.py BUILD_DIR PACKAGE...

Every file or folder that CMake found for a dependency (the *_DIR, *_INCLUDE_DIR* and
*_LIBRARY* entries of BUILD_DIR/CMakeCache.txt, the libraries pkg-config named and the .pc
file of each module it found) must belong (dpkg -S) to one of the PACKAGEs or to a package
they depend on (Depends and Pre-Depends, recursively; Recommends and Suggests are left out,
as setup.sh installs without them). So must every program the cache names: the build tool,
the compilers and the binary tools CMake found, CMake itself, and whatever find_program
found. A program that belongs to no package (an alternatives link, a user's own copy on the
PATH) counts by what it leads to, or else by the packaged program of its name a fresh
machine would find in /usr/bin or /bin. Essential packages are on every Debian and count as
installed. A machine that happens to have a package setup.sh does not install can configure
fine and still fail on a fresh Debian; this check fails there too.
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
    """The cache's entries: name to value, and name to type."""
    entries, types = {}, {}
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8", errors="replace") as cache:
        for line in cache:
            match = re.match(r"^([^#/][^:=]*):([A-Z]+)=(.*)$", line.rstrip("\n"))
            if match:
                entries[match.group(1)] = match.group(3)
                types[match.group(1)] = match.group(2)
    return entries, types


def inside(path, folder):
    return folder and (path == folder or path.startswith(folder.rstrip("/") + "/"))


def trees_of(entries):
    return [entries.get("CMAKE_HOME_DIRECTORY", ""), entries.get("CMAKE_CACHEFILE_DIR", "")]


def found_programs(entries, types):
    """(path, what) for every program the cache names outside the source and build trees:
    the FILEPATH entries that are not a dependency's files (CMAKE_MAKE_PROGRAM, the
    compilers, CMAKE_AR, CMAKE_LINKER, ..., whatever find_program found) and CMake's own
    programs. A launcher (ccache) is a STRING entry: a developer's choice, not needed."""
    trees = trees_of(entries)
    programs = []
    for name, value in sorted(entries.items()):
        if types.get(name) == "FILEPATH":
            if ENTRY.search(name) or name in UNUSED:
                continue
        elif types.get(name) != "INTERNAL" or not name.startswith("CMAKE_"):
            continue
        if not value.startswith("/") or any(inside(value, t) for t in trees):
            continue
        if os.path.isfile(value) and os.access(value, os.X_OK):
            programs.append((value, name))
    return programs


def found_paths(entries):
    """(path, what) for every absolute path that CMake found for a dependency."""
    trees = trees_of(entries)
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
    """Installed package names, the Essential ones among them and, for each virtual package,
    the installed ones providing it."""
    listing = subprocess.run(
        ["dpkg-query", "-W", "-f", "${db:Status-Abbrev}\t${Package}\t${Essential}\t${Provides}\n"],
        capture_output=True, text=True, check=True).stdout
    installed, essential, providers = set(), set(), {}
    for line in listing.splitlines():
        status, package, is_essential, provides = (line.split("\t") + ["", "", ""])[:4]
        if not status.startswith("ii"):
            continue
        installed.add(package)
        if is_essential == "yes":
            essential.add(package)
        for virtual in filter(None, (p.strip().split(" ")[0] for p in provides.split(","))):
            providers.setdefault(strip_arch(virtual), set()).add(package)
    return installed, essential, providers


def dependency_closure(packages):
    """The packages, the Essential ones, and everything they depend on (Depends,
    Pre-Depends), recursively. Of the alternatives of one dependency the first one
    installed here counts."""
    installed, essential, providers = installed_packages()
    missing = sorted(p for p in packages if p not in installed)
    closure, todo = set(), [p for p in packages if p in installed] + sorted(essential)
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


# Where a fresh machine finds a program of the same name as one that belongs to no package.
SYSTEM_PROGRAM_FOLDERS = ("/usr/bin", "/bin")


def program_owners(programs):
    """For each program path, the packages it counts as coming from: its own owners, else
    those of what it leads to (an alternatives link belongs to no package), else those of
    the packaged program of its name in the system folders (a user's own copy on the PATH,
    which a fresh machine does not have), with the path that was looked up."""
    resolved = {path: os.path.realpath(path) for path in programs}
    system = {path: [os.path.join(f, os.path.basename(path)) for f in SYSTEM_PROGRAM_FOLDERS] for path in programs}
    owned_by = owners(set(programs) | set(resolved.values()) | {p for ps in system.values() for p in ps})
    result = {}
    for path in programs:
        for candidate in [path, resolved[path]] + system[path]:
            if owned_by.get(candidate):
                result[path] = (owned_by[candidate], candidate)
                break
        else:
            result[path] = (set(), path)
    return result


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build_dir, packages = sys.argv[1], sys.argv[2:]
    closure, missing = dependency_closure(packages)
    if missing:
        print("check-packages: not installed, so not checked: " + " ".join(missing), file=sys.stderr)
        return 1
    entries, types = read_cache(build_dir)
    found = found_paths(entries)
    programs = found_programs(entries, types)
    owned_by = owners({path for path, _ in found})
    program_owned_by = program_owners({path for path, _ in programs})
    failures = []
    for path, entry in found:
        packages_of_path = owned_by.get(path, set())
        if not packages_of_path & closure:
            where = ", ".join(sorted(packages_of_path)) if packages_of_path else "no package"
            failures.append(f"  {path} ({entry}): {where}")
    for path, entry in programs:
        packages_of_path, looked_up = program_owned_by[path]
        if not packages_of_path & closure:
            where = ", ".join(sorted(packages_of_path)) if packages_of_path else "no package"
            via = f" as {looked_up}" if looked_up != path else ""
            failures.append(f"  {path} ({entry}){via}: {where}")
    if failures:
        print(f"check-packages: configure in {build_dir} found these in packages that "
              f"the {len(packages)} listed packages of scripts/setup.sh do not install", file=sys.stderr)
        print("\n".join(sorted(set(failures))), file=sys.stderr)
        return 1
    print(f"check-packages: {build_dir}: {len(found)} found paths and {len(programs)} programs, all from the "
          f"{len(packages)} listed packages and their dependencies ({len(closure)} packages)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
