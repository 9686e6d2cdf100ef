"""deskprobe's Focus path under hostile files, folders moved under it, a race while its watches
are placed, and no inotify watches to be had."""
import json
import os
import pathlib
import pwd
import shutil
import subprocess
import time

from tests.rigs.focus import OFF, ON_WORK, configurations, make_database, write_atomically
from tests.rigs.proc import resident_kib
from tests.rigs.programs import BIN
from tests.rigs.sound import deskprobe_env


def focus(line):
    event = json.loads(line)
    assert event["event"] == "focus", line
    return (event["enabled"], event["modeName"])


def hostile(kind, path):
    """Puts something other than a small regular file at `path`."""
    os.unlink(path)
    if kind in ("/dev/zero", "/dev/urandom"):
        os.symlink(kind, path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "sparse":
        with open(path, "wb") as f:
            f.truncate(1 << 30)


def test_endless_huge_and_special_files_at_start_still_give_ready_at_once(run_probe, private_home):
    home, prefix = private_home
    db = make_database(home, ON_WORK, "Work")
    hostile("/dev/zero", db / "Assertions.json")
    hostile("/dev/urandom", db / "ModeConfigurations.json")
    probe = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env())
    assert json.loads(probe.read_line(2)) == {"event": "ready"}
    assert probe.quiet_for(1.0)
    # Readable again: attached at the next five-second tick.
    os.unlink(db / "Assertions.json")
    os.unlink(db / "ModeConfigurations.json")
    make_database(home, ON_WORK, "Work")
    assert focus(probe.read_line(8)) == (True, "Work")


def test_a_file_swapped_for_an_endless_or_huge_one_keeps_the_last_state(run_probe, private_home):
    home, prefix = private_home
    db = make_database(home, OFF, "Work")
    probe = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env())
    assert [focus(probe.read_line()), json.loads(probe.read_line())] == [(False, ""), {"event": "ready"}]
    for kind, name in [("/dev/zero", "Assertions.json"), ("/dev/urandom", "ModeConfigurations.json"),
                       ("fifo", "Assertions.json"), ("sparse", "Assertions.json")]:
        hostile(kind, db / name)
        assert probe.quiet_for(0.8), kind
        assert probe.proc.poll() is None, kind
        assert resident_kib(probe.proc.pid) < 64 * 1024, kind
        os.unlink(db / name)
        make_database(home, OFF, "Work")
        assert probe.quiet_for(0.3), f"{kind}: back to the state last reported, no line"
    write_atomically(db / "Assertions.json", ON_WORK)
    assert focus(probe.read_line(2)) == (True, "Work")


def test_a_higher_folder_renamed_away_and_the_database_made_again_is_followed(run_probe, private_home):
    home, prefix = private_home
    make_database(home, OFF, "Work")
    probe = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env())
    assert focus(probe.read_line()) == (False, "")
    assert json.loads(probe.read_line()) == {"event": "ready"}

    os.rename(home / "Library", home / "Library.old")
    assert probe.quiet_for(0.5)
    db = make_database(home, ON_WORK, "Work")
    assert focus(probe.read_line(2)) == (True, "Work")
    write_atomically(db / "ModeConfigurations.json", configurations("Home"))
    assert focus(probe.read_line(2)) == (True, "Home")
    write_atomically(home / "Library.old" / "DoNotDisturb" / "DB" / "Assertions.json", OFF)
    assert probe.quiet_for(0.5), "the old tree is off the path"


def test_a_folder_made_while_the_watches_are_being_placed_is_not_missed(run_probe, private_home):
    # Every inotify_add_watch returns 200 ms late, so the folder is removed, and made again,
    # between the look at the path and the watch that should have seen the creation.
    home, prefix = private_home
    make_database(home, OFF, "Work")
    strace = ["strace", "-o", "/dev/null", "-e", "trace=inotify_add_watch",
              "-e", "inject=inotify_add_watch:delay_exit=200000"]
    probe = run_probe(prefix + strace + [BIN / "deskprobe"], env=deskprobe_env())
    assert focus(probe.read_line(5)) == (False, "")
    assert json.loads(probe.read_line(5)) == {"event": "ready"}

    shutil.rmtree(home / "Library" / "DoNotDisturb")
    time.sleep(0.1)  # the program is now inside its first delayed inotify_add_watch
    db = make_database(home, ON_WORK, "Work")
    assert focus(probe.read_line(8)) == (True, "Work")
    write_atomically(db / "Assertions.json", OFF)
    assert focus(probe.read_line(8)) == (False, ""), "a change after the race is still reported"


def test_a_change_made_just_after_the_first_reading_is_not_missed(run_probe, private_home):
    # Closing the first reading of the assertions file takes three seconds; the database
    # changes halfway through that wait, after the old state has been read.
    home, prefix = private_home
    db = make_database(home, OFF, "Work")
    seen_as = pathlib.Path(pwd.getpwuid(os.getuid()).pw_dir) / db.relative_to(home) / "Assertions.json"
    strace = ["strace", "-o", "/dev/null", "-P", str(seen_as), "-e", "trace=close",
              "-e", "inject=close:delay_exit=3000000:when=1"]
    probe = run_probe(prefix + strace + [BIN / "deskprobe"], env=deskprobe_env())
    time.sleep(1.5)
    write_atomically(db / "Assertions.json", ON_WORK)
    assert focus(probe.read_line(5)) == (False, ""), "what was read"
    assert json.loads(probe.read_line()) == {"event": "ready"}
    assert focus(probe.read_line(2)) == (True, "Work"), "the change made just after the first reading"


def test_with_no_inotify_watches_to_be_had_the_watcher_stays_detached_and_retries(run_probe, tmp_path):
    if os.geteuid() != 0:
        import pytest
        pytest.skip("needs root for a private user and mount namespace")
    home = tmp_path / "home"
    home.mkdir()
    make_database(home, OFF, "Work")
    real_home = os.path.expanduser("~root")
    # A user namespace of its own has its own limit of inotify watches: none.
    prefix = ["unshare", "-U", "-r", "-m", "--propagation", "private", "sh", "-c",
              'echo 0 > /proc/sys/user/max_inotify_watches && mount --bind "$0" "$1" && shift && exec "$@"',
              str(home), real_home]
    probe = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env())
    assert json.loads(probe.read_line(2)) == {"event": "ready"}, "not attached: no focus line"

    subprocess.run(["nsenter", "-t", str(probe.proc.pid), "-U", "sh", "-c",
                    "echo 1000 > /proc/sys/user/max_inotify_watches"], check=True)
    write_atomically(home / "Library" / "DoNotDisturb" / "DB" / "Assertions.json", ON_WORK)
    assert focus(probe.read_line(8)) == (True, "Work"), "attached at a five-second tick"
    write_atomically(home / "Library" / "DoNotDisturb" / "DB" / "Assertions.json", OFF)
    assert focus(probe.read_line(2)) == (False, ""), "and following the database from then on"


def repoint(link, target):
    """Points the link `link` at `target` at once, as `ln -sfn` and a rename would."""
    staged = link.with_name(link.name + ".new")
    staged.symlink_to(target)
    os.rename(staged, link)


def test_a_link_on_the_path_pointed_at_another_database_is_followed(run_probe, private_home):
    home, prefix = private_home
    first = make_database(home / "first", OFF, "Work")  # home/first/Library/DoNotDisturb/DB
    second = make_database(home / "second", ON_WORK, "Work")
    (home / "Library" / "DoNotDisturb").mkdir(parents=True)
    link = home / "Library" / "DoNotDisturb" / "DB"
    link.symlink_to(first)
    probe = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env())
    assert focus(probe.read_line(2)) == (False, "")
    assert json.loads(probe.read_line()) == {"event": "ready"}

    repoint(link, second)
    assert focus(probe.read_line(2)) == (True, "Work"), "the state behind the new target"
    write_atomically(second / "ModeConfigurations.json", configurations("Deep Work"))
    assert focus(probe.read_line(2)) == (True, "Deep Work"), "a change behind the new target"
    write_atomically(first / "Assertions.json", ON_WORK)
    assert probe.quiet_for(0.5), "the old target is no longer followed"

    # A link higher up, pointed at a tree whose database says the same: no line.
    library = home / "Library"
    os.rename(library, home / "library-real")
    library.symlink_to(home / "library-real")
    assert probe.quiet_for(0.5)
    repoint(library, home / "first" / "Library")
    assert focus(probe.read_line(2)) == (True, "Work"), "the first database, now on"
