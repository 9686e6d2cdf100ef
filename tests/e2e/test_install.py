"""What `cmake --install` and the Debian package put in place, and that it runs from there."""
import re
import subprocess

from tests.rigs.programs import BIN, REPO, Probe
from tests.rigs.sound import deskprobe_env

PROGRAMS = ("deskprobe", "linkprobe", "powerprobe", "focus-bridge", "probe-bar")
BAR_BLOCKS = tuple(f"probe-bar-{block}" for block in ("volume", "focus", "network", "power"))
BAR_RECIPES = ("waybar.jsonc", "yambar.yml", "polybar.ini", "i3blocks.conf", "eww.yuck")
USER_UNIT = "share/systemd/user/focus-bridge.service"
INSTALLED = sorted([f"bin/{p}" for p in PROGRAMS] + [f"libexec/probes/{b}" for b in BAR_BLOCKS] +
                   [f"share/man/man1/{p}.1" for p in PROGRAMS] +
                   ["share/doc/probes/LICENSE", "share/doc/probes/examples/probe_host.py", USER_UNIT] +
                   [f"share/doc/probes/examples/bars/{r}" for r in BAR_RECIPES])


def project_version():
    return re.search(r"project\(probes VERSION (\S+)", (REPO / "CMakeLists.txt").read_text()).group(1)


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def assert_programs_run_and_carry_their_version(bindir):
    for program in PROGRAMS:
        assert f"{program} version {project_version()}".encode() in (bindir / program).read_bytes()
    for block in BAR_BLOCKS:
        assert f"probe-bar version {project_version()}".encode() in (bindir.parent / "libexec" / "probes" / block).read_bytes()
    assert first_line([bindir / "deskprobe", "--help"]) == ('{"event":"ready"}', b""), "arguments are ignored"
    # probe-bar finds its blocks beside its own file, also when run through a link elsewhere.
    link = bindir.parent / "elsewhere" / "probe-bar"
    link.parent.mkdir()
    link.symlink_to(bindir / "probe-bar")
    try:
        assert first_line([link, "eww", "focus"]) == ("focus off", b""), "the focus block, run from where it was installed"
    finally:
        link.unlink()
        link.parent.rmdir()


def first_line(argv):
    """The first line of a program that runs until it is ended, and what it wrote on standard
    error by then."""
    program = Probe(argv, env=deskprobe_env())
    try:
        line = program.read_line()
    finally:
        errors = program.stop()
    return line, errors


def assert_user_unit_starts_the_installed_bridge(prefix):
    """The unit names the bridge where the prefix puts it, and systemd finds nothing amiss
    (its manual page included) with the installed tree in place."""
    unit = prefix / USER_UNIT
    assert f"ExecStart={prefix}/bin/focus-bridge\n" in unit.read_text()
    runtime = prefix / "run"
    runtime.mkdir(mode=0o700)
    verify = subprocess.run(["systemd-analyze", "--user", "verify", str(unit)], capture_output=True, text=True,
                            env={"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": str(runtime),
                                 "MANPATH": str(prefix / "share" / "man")})
    assert (verify.returncode, verify.stdout, verify.stderr) == (0, "", "")


def test_install_puts_programs_manual_pages_user_unit_licence_and_examples_under_the_prefix(tmp_path):
    subprocess.run(["cmake", "--install", str(BIN.parent), "--prefix", str(tmp_path)], check=True,
                   stdout=subprocess.DEVNULL)
    assert files_under(tmp_path) == INSTALLED
    assert_programs_run_and_carry_their_version(tmp_path / "bin")
    assert_user_unit_starts_the_installed_bridge(tmp_path)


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


def test_the_debian_package_names_its_libraries_holds_everything_and_runs_unpacked(tmp_path):
    subprocess.run(["cpack", "-G", "DEB", "--config", str(BIN.parent / "CPackConfig.cmake"), "-B", str(tmp_path)],
                   check=True, stdout=subprocess.DEVNULL)
    package = next(tmp_path.glob("probes_*.deb"))
    field = lambda name: subprocess.run(["dpkg-deb", "-f", str(package), name], check=True, capture_output=True,
                                        text=True).stdout.strip()
    assert (field("Package"), field("Version")) == ("probes", project_version())
    depends = {d.split()[0] for d in field("Depends").split(", ")}
    assert {"libc6", "libpulse0", "libsystemd0", "libutf8proc2"} <= depends
    assert field("Recommends") == "upower", "what the power block and powerprobe read"
    assert field("Suggests") == "python3", "what the example host runs"
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True)
    assert files_under(root / "usr") == INSTALLED
    assert_programs_run_and_carry_their_version(root / "usr" / "bin")
    assert "ExecStart=/usr/bin/focus-bridge\n" in (root / "usr" / USER_UNIT).read_text()
