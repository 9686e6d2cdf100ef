"""What `cmake --install` and the Debian package put in place, and that it runs from there."""
import hashlib
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from tests.rigs.programs import BIN, REPO, Probe
from tests.rigs.sound import deskprobe_env

USR = pathlib.Path("/usr")

PROGRAMS = ("deskprobe", "linkprobe", "powerprobe", "focus-bridge", "probe-bar")
BAR_BLOCKS = tuple(f"probe-bar-{block}" for block in ("volume", "focus", "network", "power"))
BAR_RECIPES = ("waybar.jsonc", "yambar.yml", "polybar.ini", "i3blocks.conf", "eww.yuck", "waybar-icons.jsonc")
BINARIES = [f"bin/{p}" for p in PROGRAMS] + [f"libexec/probes/{b}" for b in BAR_BLOCKS]
EXAMPLES = ["share/doc/probes/examples/probe_host.py"] + [f"share/doc/probes/examples/bars/{r}" for r in BAR_RECIPES]
# What the prefix gets from `cmake --install`, and what the package puts under /usr: Debian's
# manual pages compressed, its user units in lib/systemd/user, its licence in the copyright file, and
# what lintian is told about the binaries.
USER_UNIT = "share/systemd/user/focus-bridge.service"
INSTALLED = sorted(BINARIES + EXAMPLES + [f"share/man/man1/{p}.1" for p in PROGRAMS] +
                   ["share/doc/probes/LICENSE", USER_UNIT])
PACKAGED_USER_UNIT = "lib/systemd/user/focus-bridge.service"
PACKAGED = sorted(BINARIES + EXAMPLES + [f"share/man/man1/{p}.1.gz" for p in PROGRAMS] +
                  ["share/doc/probes/copyright", "share/doc/probes/changelog.gz", PACKAGED_USER_UNIT,
                   "share/lintian/overrides/probes"])


def project_version():
    return re.search(r"project\(probes VERSION (\S+)", (REPO / "CMakeLists.txt").read_text()).group(1)


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def assert_programs_run_and_carry_their_version(prefix, scratch):
    for program in PROGRAMS:
        assert f"{program} version {project_version()}".encode() in (prefix / "bin" / program).read_bytes()
    for block in BAR_BLOCKS:
        assert f"probe-bar version {project_version()}".encode() in (prefix / "libexec" / "probes" / block).read_bytes()
    assert first_line([prefix / "bin" / "deskprobe", "--help"]) == ('{"event":"ready"}', b""), "arguments are ignored"
    # probe-bar finds its blocks beside its own file, also when run through a link elsewhere.
    link = scratch / "elsewhere" / "probe-bar"
    link.parent.mkdir(parents=True)
    link.symlink_to(prefix / "bin" / "probe-bar")
    try:
        assert first_line([link, "eww", "focus"]) == ("focus off", b""), "the focus block, run from where it was installed"
    finally:
        shutil.rmtree(link.parent)


def first_line(argv):
    """The first line of a program that runs until it is ended, and what it wrote on standard
    error by then."""
    program = Probe(argv, env=deskprobe_env())
    try:
        line = program.read_line()
    finally:
        errors = program.stop()
    return line, errors


def assert_user_unit_starts_the_installed_bridge(prefix, unit, scratch):
    """The unit names the bridge where the prefix puts it, and systemd finds nothing amiss
    (its manual page included) with the installed tree in place."""
    assert f"ExecStart={prefix}/bin/focus-bridge\n" in unit.read_text()
    runtime = scratch / "run"
    runtime.mkdir(mode=0o700)
    verify = subprocess.run(["systemd-analyze", "--user", "verify", str(unit)], capture_output=True, text=True,
                            env={"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": str(runtime),
                                 "MANPATH": str(prefix / "share" / "man")})
    assert (verify.returncode, verify.stdout, verify.stderr) == (0, "", "")


def test_install_puts_programs_manual_pages_user_unit_licence_and_examples_under_the_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BIN.parent), "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    assert files_under(prefix) == INSTALLED
    assert_programs_run_and_carry_their_version(prefix, tmp_path)
    assert_user_unit_starts_the_installed_bridge(prefix, prefix / USER_UNIT, tmp_path)


def test_the_manual_pages_render_without_warnings():
    for program in PROGRAMS:
        page = BIN.parent / "man" / f"{program}.1"
        rendered = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", str(page)],
                                  env={"MANWIDTH": "80", "PATH": "/usr/bin:/bin"}, capture_output=True, text=True)
        assert (rendered.returncode, rendered.stderr) == (0, ""), program
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES",
                        "SEE ALSO"):
            assert f"\n{section}\n" in rendered.stdout, f"{program}: {section}"
        assert project_version() in rendered.stdout
        lint = subprocess.run(["mandoc", "-T", "lint", "-W", "error", str(page)], capture_output=True, text=True)
        assert (lint.returncode, lint.stdout, lint.stderr) == (0, "", ""), program


# --- the Debian package

def dev_package(checkout, **env):
    """Runs `./dev package` in the checkout (it fails when lintian says anything that
    debian/*lintian-overrides does not explain) and returns the binary packages it leaves in build/."""
    result = subprocess.run([checkout / "dev", "package"], capture_output=True, text=True,
                            env={**os.environ, **env})
    assert result.returncode == 0, result.stdout + result.stderr
    arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True, text=True).stdout.strip()
    return [checkout / "build" / f"{name}_{project_version()}_{arch}.deb" for name in ("probes", "probes-dbgsym")]


@pytest.fixture(scope="module")
def packages():
    return dev_package(REPO)


def field(package, name):
    return subprocess.run(["dpkg-deb", "-f", str(package), name], check=True, capture_output=True,
                          text=True).stdout.strip()


def unpacked(package, root):
    subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True)
    return root


def installed_files():
    listed = subprocess.run(["dpkg", "-L", "probes"], check=True, capture_output=True, text=True).stdout
    return sorted(p.removeprefix("/usr/") for p in listed.split() if os.path.isfile(p))


def test_the_package_installs_with_apt_names_its_libraries_runs_and_purges_clean(packages, tmp_path):
    package = packages[0]
    assert (field(package, "Package"), field(package, "Version")) == ("probes", project_version())
    depends = {d.split()[0] for d in field(package, "Depends").split(", ")}
    assert {"libc6", "libpulse0", "libsystemd0", "libutf8proc2"} <= depends, "computed from the binaries"
    assert field(package, "Recommends") == "upower", "what the power block and powerprobe read"
    assert field(package, "Suggests") == "pulseaudio-utils, python3", "pactl for the recipes' clicks; the example host"
    status = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Status}", "probes"], capture_output=True,
                            text=True).stdout
    assert status in ("", "not-installed"), "a probes package is installed already, and the test would purge it"
    apt = ["apt-get", "-y", "-qq", "--no-install-recommends", "-o", "Dpkg::Use-Pty=0"]
    apt_env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    subprocess.run(apt + ["install", str(package)], check=True, capture_output=True, env=apt_env)
    try:
        assert installed_files() == PACKAGED
        assert_programs_run_and_carry_their_version(USR, tmp_path)
        assert_user_unit_starts_the_installed_bridge(USR, USR / PACKAGED_USER_UNIT, tmp_path)
    finally:
        subprocess.run(apt + ["purge", "probes"], check=True, capture_output=True, env=apt_env)
    assert [p for p in PACKAGED if (USR / p).exists()] == []


def test_enabling_the_user_unit_starts_the_bridge_with_any_session(packages, tmp_path):
    """Wanted by default.target, which the user manager reaches at each user's first login,
    whatever the desktop; graphical-session.target is never reached in a plain sway or i3."""
    root = unpacked(packages[0], tmp_path / "root")
    subprocess.run(["systemctl", "--root", str(root), "--global", "enable", "focus-bridge.service"], check=True,
                   capture_output=True)
    units = root / "etc" / "systemd" / "user"
    wanted = [str(p.relative_to(units)) for p in units.rglob("*.service")]
    assert wanted == ["default.target.wants/focus-bridge.service"]


def test_every_binary_is_hardened(packages, tmp_path):
    root = unpacked(packages[0], tmp_path / "root")
    for binary in BINARIES:
        # No call of linkprobe's, powerprobe's or probe-bar's can be checked
        # (debian/probes.lintian-overrides), and Debian 12 builds without control-flow protection.
        unchecked = ("bin/linkprobe", "bin/powerprobe", "bin/probe-bar")
        skipped = ["--nocfprotection"] + (["--nofortify"] if binary in unchecked else [])
        check = subprocess.run(["hardening-check", *skipped, str(root / "usr" / binary)], capture_output=True,
                               text=True)
        assert check.returncode == 0, check.stdout


def build_id(binary):
    notes = subprocess.run(["readelf", "-n", str(binary)], check=True, capture_output=True, text=True).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)


def test_the_dbgsym_package_holds_each_binarys_debugging_information(packages, tmp_path):
    root = unpacked(packages[0], tmp_path / "root")
    debug = unpacked(packages[1], tmp_path / "debug") / "usr" / "lib" / "debug" / ".build-id"
    for binary in BINARIES:
        identity = build_id(root / "usr" / binary)
        sections = subprocess.run(["readelf", "-S", "-W", str(debug / identity[:2] / f"{identity[2:]}.debug")],
                                  check=True, capture_output=True, text=True).stdout
        assert " .debug_info " in sections, binary


def test_two_checkouts_at_different_paths_build_identical_packages(packages, tmp_path):
    """The same sources give the same bytes, wherever the checkout is and whenever its files were
    written: Debian's build flags map the source folder away, and every date comes from
    debian/changelog, the manual pages' among them."""
    checkout = tmp_path / "elsewhere-at-a-longer-path" / "probes"
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=REPO,
                            check=True, capture_output=True, text=True).stdout
    for name in filter(None, listed.split("\0")):
        if (REPO / name).exists():
            (checkout / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(REPO / name, checkout / name)  # the times of a fresh checkout
    subprocess.run(["git", "init", "-q"], cwd=checkout, check=True)
    try:
        again = dev_package(checkout, TZ="Asia/Kathmandu")
        digests = [[hashlib.sha256(p.read_bytes()).hexdigest() for p in built] for built in (packages, again)]
    finally:
        shutil.rmtree(checkout.parent)
    assert digests[0] == digests[1], "diffoscope shows where the two builds differ"


def test_the_package_is_built_with_what_dev_installs_to_build():
    """debian/control's build dependencies are what `./dev run` installs, besides debhelper (and
    the build-essential compiler), and the unit tests' are among what `./dev test` installs."""
    control = (REPO / "debian" / "control").read_text()
    listed = re.search(r"^Build-Depends:(.*?)^\S", control, re.S | re.M).group(1)
    relations = [r.split()[0] for r in listed.split(",") if r.strip()]
    checked = {r.split()[0] for r in listed.split(",") if "<!nocheck>" in r}
    dev = (REPO / "dev").read_text()
    build_packages = set(re.search(r"^BUILD_PACKAGES=\((.*?)\)", dev, re.S | re.M).group(1).split())
    packages = set(re.search(r"^PACKAGES=\((.*?)\)", dev, re.S | re.M).group(1).split())
    assert set(relations) - checked - {"debhelper-compat"} == build_packages - {"g++"}
    assert checked <= packages
