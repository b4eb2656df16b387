"""What tervox.save does to the file a path names: a target written in place stays whole until the
new file is, a folder that refuses the rename still gets the file, the path is read once, names
need not be UTF-8, and a replaced file keeps its extended attributes and ACLs."""

import json
import mmap  # noqa: F401 - np.memmap imports it on first use, which a child that dropped to
# another user may not manage (the interpreter's library can be out of its reach)
import os
import pathlib
import shutil
import socket
import stat
import struct
import tempfile

import numpy as np
import pytest

import tervox
from helpers import in_mount_namespace, in_unprivileged_child, run_script

FileError = tervox.FileError
ROOT = os.geteuid() == 0
MiB = 1 << 20


def u8(n, fill=0):
    return tervox.Tensor(bytes([fill]) * n, tervox.uint8, [n])


@pytest.fixture
def shared_folder():
    """A folder in the system's temporary folder that every user may reach (tmp_path is root's own)."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="tervox_target_"))
    folder.chmod(0o777)
    yield folder
    for p in folder.rglob("*"):
        if p.is_dir() and not p.is_symlink():
            p.chmod(0o777)
    folder.chmod(0o777)
    shutil.rmtree(folder)


# --- a target written in place --------------------------------------------------------------------

@pytest.mark.parametrize("why", ["hard link", "folder refusing new files"])
def test_a_tensor_mapping_its_own_target_is_saved_as_it_was_read(shared_folder, why):
    """The new file is written whole from the mapping before any byte of the target changes."""
    p = shared_folder / "w.bin"
    np.arange(1 << 20, dtype=np.float32).tofile(p)
    if why == "hard link":
        os.link(p, shared_folder / "w.bak")

    def save_and_read():
        m = np.memmap(p, dtype=np.float32, mode="r")
        tervox.save(str(p), {"w": tervox.from_numpy(m)})
        del m
        return [np.asarray(tervox.load(str(q))["w"])[[0, 1, 2, 3, -1]].tolist() for q in sorted(shared_folder.iterdir())]

    if why == "hard link":
        got = repr(save_and_read())
    elif ROOT:
        os.chown(p, 65534, 65534)  # the file is the unprivileged user's; the folder stays root's
        shared_folder.chmod(0o755)
        got = in_unprivileged_child(save_and_read)
    else:
        shared_folder.chmod(0o555)
        got = repr(save_and_read())
    names = 2 if why == "hard link" else 1
    assert got == repr([[0.0, 1.0, 2.0, 3.0, 1048575.0]] * names)
    assert len(os.listdir(shared_folder)) == names


SMALL_DISK = """
import ctypes, json, tervox
kind, size, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
small_fs(folder)  # 8 MiB
os.chdir(folder)
if kind.startswith("hard link"):
    tervox.save("model.tvox", {"w": tervox.Tensor(bytes([1]) * (3 << 20), tervox.uint8, [3 << 20])})
    os.link("model.tvox", "copy.tvox")
    target = "model.tvox"
else:
    os.symlink("model.tvox", "latest.tvox")  # names a file not made yet
    target = "latest.tvox"
if kind.endswith("without fallocate"):
    shim = ctypes.CDLL(os.environ["SHIM"])
    shim.shim_set_errno(95)  # EOPNOTSUPP, as a file system lacking the call says
    shim.shim_arm(b"fallocate", 0, 1 << 30, 2, 0)

def files():
    return {n: open(n, "rb").read() for n in sorted(os.listdir(".")) if os.path.isfile(n)}

before = files()
try:
    tervox.save(target, {"w": tervox.Tensor(bytes([2]) * size, tervox.uint8, [size])})
    outcome = "saved"
except tervox.FileError as e:
    outcome = str(e)
after = files()
print(json.dumps({"outcome": outcome, "unchanged": before == after, "names": sorted(os.listdir(".")),
                  "links": [n for n in os.listdir(".") if os.path.islink(n)],
                  "sizes": {n: tervox.load(n)["w"].shape[0] for n in after if outcome == "saved"}}))
"""

FULL = "I/O error: No space left on device (os error 28)"


@pytest.mark.parametrize("kind,size,outcome", [
    ("hard link", 9 * MiB, FULL),                       # the new file does not fit beside it
    ("hard link", 9 * MiB // 2, FULL),                  # it fits, but the room to copy it does not
    ("hard link without fallocate", 9 * MiB // 2, FULL),  # the room is claimed by writing zeros
    ("hard link", 2 * MiB, "saved"),
    ("hard link without fallocate", 2 * MiB, "saved"),
    ("dangling link", 9 * MiB, FULL),
    ("dangling link", 1 * MiB, "saved"),
])
def test_a_save_that_fails_on_a_full_disk_leaves_the_target_as_it_was(tmp_path, preload_shim, kind, size, outcome):
    """On an 8 MiB file system: a hard-linked 3 MiB file, or a link naming a file not yet made."""
    folder = tmp_path / "small"
    folder.mkdir()
    env = preload_shim("syscall_shim.c") if kind.endswith("without fallocate") else None
    got = json.loads(in_mount_namespace(SMALL_DISK, kind, size, folder, env=env))
    assert got["outcome"] == outcome
    names = ["copy.tvox", "model.tvox"] if kind.startswith("hard link") else ["latest.tvox"]
    if outcome == "saved":
        if kind == "dangling link":
            names = ["latest.tvox", "model.tvox"]
            assert got["links"] == ["latest.tvox"]  # the link stays and now names a file of its own
        assert got["names"] == names
        assert got["sizes"] == {n: size for n in names}
    else:
        assert got["unchanged"] and got["names"] == names  # nothing beside it, no half-made model.tvox


SCRATCH_ELSEWHERE = """
import json, tervox
case, top = sys.argv[1], sys.argv[2]
folder, scratch = os.path.join(top, "folder"), os.path.join(top, "scratch")
os.mkdir(folder)
os.mkdir(scratch)
if case == "full":
    small_fs(scratch, "1m")
os.chmod(top, 0o755)
os.chmod(scratch, 0o1777)
target = os.path.join(folder, "model.tvox")
tervox.save(target, {"old": tervox.Tensor(bytes(8), tervox.uint8, [8])})
before = open(target, "rb").read()
os.chown(target, 65534, 65534)  # the user's own file, in a folder of root's that refuses new files
os.environ["TMPDIR"] = scratch if case == "full" else os.path.join(top, "missing")
r, w = os.pipe()
if os.fork() == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
    try:
        tervox.save(target, {"new": tervox.Tensor(bytes(2 << 20), tervox.uint8, [2 << 20])})
        out = "saved"
    except tervox.FileError as e:
        out = str(e)
    os.write(w, out.encode())
    os._exit(0)
os.close(w)
outcome = os.read(r, 4096).decode()
os.wait()
print(json.dumps([outcome, open(target, "rb").read() == before, sorted(os.listdir(folder))]))
"""

REFUSED = "I/O error: a new file in the target's folder refused (Permission denied, os error 13), and "


@pytest.mark.skipif(not ROOT, reason="needs another user to save as")
@pytest.mark.parametrize("case,failure", [
    ("missing", "opening $TMPDIR failed: No such file or directory (os error 2)"),
    ("full", "writing the new file in $TMPDIR failed: No space left on device (os error 28)"),
])
def test_a_failure_in_the_temporary_folder_says_which_step_failed(shared_folder, case, failure):
    """The target's folder refuses the scratch file, which goes to $TMPDIR: an error there names it,
    rather than passing for the folder's refusal or for the target's file system being full."""
    outcome, unchanged, names = json.loads(in_mount_namespace(SCRATCH_ELSEWHERE, case, shared_folder))
    assert outcome == REFUSED + failure
    assert unchanged and names == ["model.tvox"]


# --- a folder that refuses the rename -------------------------------------------------------------

MOUNTED_FILE = """
import json, tervox
case, top = sys.argv[1], sys.argv[2]
host, out = os.path.join(top, "host"), os.path.join(top, "out")
if case == "too big":
    small_fs(host)
tervox.save(os.path.join(host, "model.tvox"), {"old": tervox.Tensor(bytes(8), tervox.uint8, [8])})
before = open(os.path.join(host, "model.tvox"), "rb").read()
open(os.path.join(out, "model.tvox"), "wb").close()
bind(os.path.join(host, "model.tvox"), os.path.join(out, "model.tvox"))  # as a container volume is
n = 9 << 20 if case == "too big" else 8
try:
    tervox.save(os.path.join(out, "model.tvox"), {"new": tervox.Tensor(bytes(n), tervox.uint8, [n])})
    outcome = "saved"
except tervox.FileError as e:
    outcome = str(e)
print(json.dumps([outcome, list(tervox.load(os.path.join(host, "model.tvox"))),
                  open(os.path.join(host, "model.tvox"), "rb").read() == before, sorted(os.listdir(out))]))
"""


@pytest.mark.parametrize("case,expected", [
    ("fits", ["saved", ["new"], False, ["model.tvox"]]),
    ("too big", ["I/O error: rename refused (Device or resource busy, os error 16), and writing in place failed: "
                 "No space left on device (os error 28)", ["old"], True, ["model.tvox"]]),
])
def test_a_mounted_file_is_written_in_place(tmp_path, case, expected):
    (tmp_path / "host").mkdir()
    (tmp_path / "out").mkdir()
    assert json.loads(in_mount_namespace(MOUNTED_FILE, case, tmp_path)) == expected


@pytest.mark.skipif(not ROOT, reason="needs another user to save as")
@pytest.mark.parametrize("folder_mode, owner, mode", [
    (0o1777, (0, 0), 0o666),   # the sticky bit refuses a rename over root's file
    (0o777, (0, 0), 0o666),    # a rename would make root's file the caller's
    (0o777, (65534, 0), 0o660),  # the caller's own file, of a group the caller is not in
])
def test_a_file_whose_owner_the_caller_cannot_keep_is_written_in_place(shared_folder, folder_mode, owner, mode):
    """The caller may open the file for writing but could not give a new file its owner and group:
    the save writes it in place, so they and its mode stay."""
    shared_folder.chmod(folder_mode)
    p = shared_folder / "shared.tvox"
    tervox.save(str(p), {"old": u8(8)})
    os.chown(p, *owner)
    p.chmod(mode)
    inode = p.stat().st_ino

    def save():
        tervox.save(str(p), {"new": u8(8)})
        return sorted(os.listdir(shared_folder))

    assert in_unprivileged_child(save) == repr(["shared.tvox"])
    assert list(tervox.load(str(p))) == ["new"]
    st = p.stat()
    assert (st.st_ino, st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (inode, *owner, mode)


@pytest.fixture
def protected_regular():
    """fs.protected_regular at 1 for the test, as many systems have it; restored after."""
    knob = pathlib.Path("/proc/sys/fs/protected_regular")
    try:
        old = knob.read_text()
        knob.write_text("1")
    except OSError as e:
        pytest.skip(f"cannot set fs.protected_regular: {e}")
    yield
    knob.write_text(old)


@pytest.mark.skipif(not ROOT, reason="needs another user to plant the file")
@pytest.mark.parametrize("links", [1, 2], ids=["replaced", "in place"])
def test_a_file_another_user_planted_in_a_sticky_folder_is_refused_as_open_refuses_it(shared_folder,
                                                                                      protected_regular, links):
    """Root saving where another user put a file first: the system refuses to open it for writing,
    and the save is refused as that open is, leaving the planted file as it was."""
    shared_folder.chmod(0o1777)
    p = shared_folder / "x.tvox"

    def plant():
        os.umask(0)
        p.write_bytes(b"planted")
        if links == 2:
            os.link(p, shared_folder / "y.tvox")
        return sorted(os.listdir(shared_folder))

    listing = in_unprivileged_child(plant)
    with pytest.raises(PermissionError) as opened:
        open(p, "wb")
    with pytest.raises(FileError) as saved:
        tervox.save(str(p), {"secret": u8(8, fill=5)})
    assert opened.value.strerror in str(saved.value)
    st = p.stat()
    assert (p.read_bytes(), st.st_uid, stat.S_IMODE(st.st_mode)) == (b"planted", 65534, 0o666)
    assert repr(sorted(os.listdir(shared_folder))) == listing


PLANTED_MEANWHILE = """
import ctypes, json, os, signal, sys, tervox
folder, name = sys.argv[1], sys.argv[2]
path = os.path.join(folder, name)
ask, done = os.pipe(), os.pipe()
if os.fork() == 0:  # another user, who puts a file at the target's name once the save has begun
    os.setgroups([]); os.setgid(65533); os.setuid(65533); os.umask(0)
    os.read(ask[0], 1)
    with open(path, "wb") as f:
        f.write(b"planted")
    os.write(done[1], b"k")
    os._exit(0)
os.setgroups([]); os.setgid(65534); os.setuid(65534)
shim = ctypes.CDLL(os.environ["SHIM"])
signal.signal(signal.SIGUSR1, lambda *_: (os.write(ask[1], b"p"), os.read(done[0], 1)))
shim.shim_arm(b"writev", 0, 1, 3, signal.SIGUSR1)  # the handler runs while the new file is written
try:
    tervox.save(path, {"secret": tervox.Tensor(bytes([5]) * (32 << 20), tervox.uint8, [32 << 20])})
    out = "saved"
except tervox.FileError as e:
    out = str(e)
os.wait()
print(json.dumps([out, shim.shim_calls()]))
"""


@pytest.mark.skipif(not ROOT, reason="needs two other users")
def test_a_file_another_user_plants_while_the_save_writes_is_refused_as_open_refuses_it(shared_folder,
                                                                                        protected_regular,
                                                                                        preload_shim):
    """The sticky folder refuses the rename over the planted file; the save then refuses to write
    in place into it, as open(path, "wb") would, and leaves it as it was."""
    shared_folder.chmod(0o1777)
    p = shared_folder / "x.tvox"
    out, calls = json.loads(run_script(PLANTED_MEANWHILE, shared_folder, p.name, env=preload_shim("syscall_shim.c")))
    assert calls >= 1
    assert "Permission denied" in out
    st = p.stat()
    assert (p.read_bytes(), st.st_uid, stat.S_IMODE(st.st_mode)) == (b"planted", 65533, 0o666)
    assert os.listdir(shared_folder) == ["x.tvox"]


TAKING_TURNS = """
import json, multiprocessing, os, sys
import numpy as np, tervox
folder, rounds = sys.argv[1], int(sys.argv[2])
os.chdir(folder)
N = 8 << 20  # 32 MB a tensor

def tensors(value):
    return {k: tervox.from_numpy(np.full(N, value, np.float32)) for k in "abcd"}

def values(path):
    try:
        return sorted({float(np.asarray(t)[i]) for t in tervox.load(path).values() for i in (0, N // 2, -1)})
    except tervox.FileError as e:
        return str(e)

def saver(value, path, start):
    data = tensors(value)
    for _ in range(rounds):
        start.wait()
        tervox.save(path, data)
        start.wait()

def loader(start, done, out):
    start.wait()
    seen = []
    while not done.is_set():
        seen.append(values("model.tvox"))
    out.put(seen)

tervox.save("model.tvox", tensors(0.0))
os.link("model.tvox", "link.tvox")  # a second link: both saves write the one file in place
mp = multiprocessing.get_context("fork")
start, done, out = mp.Barrier(2), mp.Event(), mp.Queue()
savers = [mp.Process(target=saver, args=(1.0, "model.tvox", start)),
          mp.Process(target=saver, args=(2.0, "link.tvox", start))]
reading = mp.Process(target=loader, args=(mp.Barrier(1), done, out))
for p in savers:
    p.start()
reading.start()
for p in savers:
    p.join()
done.set()
seen = out.get()
reading.join()
print(json.dumps([p.exitcode for p in savers] + [[s for s in seen if not isinstance(s, list) or len(s) != 1],
                                                 len(seen), values("model.tvox")]))
"""


def test_saves_in_place_from_two_processes_take_turns(tmp_path):
    """Two processes write one file in place at the same moment, round after round, while a third
    loads it: every load sees one save whole, never parts of two or a copy half-done."""
    first, second, mixed, loads, last = json.loads(run_script(TAKING_TURNS, tmp_path, 6, timeout=300))
    assert (first, second) == (0, 0)
    assert loads > 0 and mixed == []
    assert last in ([1.0], [2.0])


LOCK_HELD = """
import fcntl, json, os, signal, sys, threading, time, tervox
holder, call, folder = sys.argv[1], sys.argv[2], sys.argv[3]
path = os.path.join(folder, "model.tvox")
tervox.save(path, {"old": tervox.Tensor(bytes(8), tervox.uint8, [8])})
os.link(path, os.path.join(folder, "link.tvox"))  # a save writes it in place
before = open(path, "rb").read()
locked = open(path, "r+b")
if holder == "another process":
    r, w = os.pipe()
    holding = os.fork()
    if holding == 0:
        fcntl.lockf(locked, fcntl.LOCK_EX)  # a record lock, which the open-file locks meet
        os.write(w, b"x")
        time.sleep(60)
        os._exit(0)
    os.read(r, 1)
else:
    fcntl.lockf(locked, fcntl.LOCK_EX)
threading.Timer(0.3, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
start = time.monotonic()
try:
    if call == "load":
        tervox.load(path)
    else:
        tervox.save(path, {"new": tervox.Tensor(bytes(8), tervox.uint8, [8])})
    outcome = "done"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
took = time.monotonic() - start
try:
    time.sleep(1)  # the timer's signal, when the call did not wait for it
except KeyboardInterrupt:
    pass
if holder == "another process":
    os.kill(holding, signal.SIGKILL)
print(json.dumps([outcome, took, open(path, "rb").read() == before]))
"""


@pytest.mark.parametrize("call", ["load", "save"])
@pytest.mark.parametrize("holder", ["another process", "this process"])
def test_a_lock_held_on_the_file_is_waited_for_until_ctrl_c(tmp_path, holder, call):
    """A load and an in-place save wait for another holder of a lock on the file, and Ctrl-C stops
    the wait; a record lock of the caller's own process is not waited for, as it could never go."""
    outcome, took, unchanged = json.loads(run_script(LOCK_HELD, holder, call, tmp_path))
    if holder == "another process":
        assert (outcome, unchanged) == ("KeyboardInterrupt", True)
        assert 0.25 <= took < 3  # the timer fires about 0.3 s after the start
    else:
        assert outcome == "done" and took < 0.3
        assert unchanged == (call == "load")


FORKED_DURING_LOAD = """
import ctypes, json, os, signal, sys, threading, time, tervox
folder = sys.argv[1]
path = os.path.join(folder, "model.tvox")
N = 64 << 20
tervox.save(path, {"old": tervox.Tensor(bytes(N), tervox.uint8, [N])})
os.link(path, os.path.join(folder, "link.tvox"))  # a save writes it in place
children = []
def fork(*_):
    child = os.fork()
    if child == 0:  # a worker that lives on, with copies of the parent's descriptors
        time.sleep(60)
        os._exit(0)
    children.append(child)
signal.signal(signal.SIGUSR1, fork)
shim = ctypes.CDLL(os.environ["SHIM"])
time.sleep(0.05)  # the interrupt hook is due at the load's first pieces
shim.shim_arm(b"pread", 0, 1, 3, signal.SIGUSR1)
tervox.load(path)
shim.shim_arm(b"", 0, 0, 0, 0)
threading.Timer(5, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
start = time.monotonic()
try:
    tervox.save(path, {"new": tervox.Tensor(bytes(8), tervox.uint8, [8])})
    outcome = "saved"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
took = time.monotonic() - start
for child in children:
    os.kill(child, signal.SIGKILL)
print(json.dumps([len(children), outcome, took, list(tervox.load(path))]))
os._exit(0)  # the timer's signal is not waited for
"""


def test_a_child_forked_during_a_load_keeps_no_lock_on_the_file(tmp_path, preload_shim):
    """A process forked while a load reads holds a copy of the load's descriptor for as long as it
    lives; the load's shared lock goes when the load ends even so, and an in-place save goes on."""
    forked, outcome, took, names = json.loads(run_script(FORKED_DURING_LOAD, tmp_path,
                                                         env=preload_shim("syscall_shim.c")))
    assert (forked, outcome, names) == (1, "saved", ["new"])
    assert took < 2


# --- the path is read once ------------------------------------------------------------------------

CHDIR_MEANWHILE = """
import ctypes, json, os, signal, stat, sys, tervox
call, top = sys.argv[1], sys.argv[2]
shim = ctypes.CDLL(os.environ["SHIM"])
folders = {os.path.join(top, "A"): 0o640, os.path.join(top, "B"): 0o604}
a, b = folders
old = {"old": tervox.Tensor(bytes(16), tervox.uint8, [16])}
new = {"new": tervox.Tensor(bytes(32), tervox.uint8, [32])}

def reset():
    for folder, mode in folders.items():
        tervox.save(os.path.join(folder, "out.tvox"), old)
        os.chmod(os.path.join(folder, "out.tvox"), mode)
    os.chdir(a)

signal.signal(signal.SIGUSR1, lambda signum, frame: os.chdir(b))  # another thread's chdir, at that step
reset()
shim.shim_arm(call.encode(), 1 << 40, 0, 0, 0)
tervox.save("out.tvox", new)
calls = shim.shim_calls()
results = []
for k in range(calls):
    reset()
    shim.shim_arm(call.encode(), k, 1, 0, signal.SIGUSR1)
    tervox.save("out.tvox", new)
    shim.shim_arm(b"", 0, 0, 0, 0)
    results.append([[list(tervox.load(os.path.join(f, "out.tvox"))),
                     stat.S_IMODE(os.stat(os.path.join(f, "out.tvox")).st_mode) == mode,
                     sorted(os.listdir(f))] for f, mode in folders.items()])
print(json.dumps([calls, results]))
"""


@pytest.mark.parametrize("call", ["open", "open_tmpfile", "linkat", "rename"])
def test_a_chdir_during_a_save_sends_the_whole_save_to_one_folder(tmp_path, preload_shim, call):
    """A relative path is resolved once: whichever step the chdir comes at, one folder's file is
    replaced whole, keeping its own mode, and the other's stays as it was."""
    (tmp_path / "A").mkdir()
    (tmp_path / "B").mkdir()
    calls, results = json.loads(run_script(CHDIR_MEANWHILE, call, tmp_path, env=preload_shim("syscall_shim.c")))
    assert calls >= 1
    for k, (in_a, in_b) in enumerate(results):
        assert sorted([in_a[0], in_b[0]]) == [["new"], ["old"]], k
        assert in_a[1:] == in_b[1:] == [True, ["out.tvox"]], k


def long_path(top, length):
    """A path of `length` bytes below `top`, its folders made."""
    folder = str(top)
    while length - len(folder) - 1 > 255:
        folder = os.path.join(folder, "d" * min(200, length - len(folder) - 101))
        os.mkdir(folder)
    return os.path.join(folder, "f" * (length - len(folder) - 1))


def test_a_path_as_long_as_open_takes_saves(tmp_path):
    p = long_path(tmp_path, 4090)
    assert len(p) == 4090
    open(p, "wb").close()  # open() takes it
    for name in ("a", "b"):  # a new file, then one replaced
        tervox.save(p, {name: u8(4)})
        assert list(tervox.load(p)) == [name]
    assert os.listdir(os.path.dirname(p)) == [os.path.basename(p)]


# --- links ---------------------------------------------------------------------------------------

NO_SYMLINK_FOLLOWING = """
import json, tervox
top = sys.argv[1]
links, elsewhere = os.path.join(top, "links"), os.path.join(top, "elsewhere.tvox")
os.mkdir(links)
_mount(b"tmpfs", os.fsencode(links), b"tmpfs", 256, b"size=1m")  # MS_NOSYMFOLLOW
tervox.save(elsewhere, {"old": tervox.Tensor(bytes(8), tervox.uint8, [8])})
outcomes = []
for name, text in [("existing.tvox", elsewhere), ("dangling.tvox", os.path.join(top, "new.tvox"))]:
    os.symlink(text, os.path.join(links, name))
    for call in (lambda p: open(p, "r+b" if os.path.exists(text) else "wb"),
                 lambda p: tervox.save(p, {"new": tervox.Tensor(bytes(8), tervox.uint8, [8])})):
        try:
            call(os.path.join(links, name))
            outcomes.append("followed")
        except tervox.FileError as e:
            outcomes.append(str(e))
        except OSError as e:
            outcomes.append(e.strerror)
print(json.dumps([outcomes, list(tervox.load(elsewhere)), sorted(os.listdir(top))]))
"""


def test_a_link_the_system_will_not_follow_is_not_followed(tmp_path):
    """A link is followed by its text, but only where open() would follow it (here a mount that
    refuses to follow links; fs.protected_symlinks in a sticky folder such as /tmp is the same)."""
    outcomes, kept, names = json.loads(in_mount_namespace(NO_SYMLINK_FOLLOWING, tmp_path))
    loop = "Too many levels of symbolic links"
    assert outcomes == [loop, f"I/O error: {loop} (os error 40)"] * 2
    assert kept == ["old"] and names == ["elsewhere.tvox", "links"]


# --- a link to an open descriptor -----------------------------------------------------------------

@pytest.mark.parametrize("via", ["/proc/self/fd", "a link to it"])  # the second as /dev/stdout is
@pytest.mark.parametrize("kind", ["pipe", "socket", "memfd", "deleted file", "named file"])
def test_a_path_to_an_open_descriptor_saves_to_what_it_is_open_on(tmp_path, kind, via):
    """/proc/self/fd/N names no path (its text is "pipe:[7]" or "/x (deleted)"): the save writes
    what the descriptor is open on, as open() would, and makes no file of that text."""
    tensors = {"a": u8(4, fill=7)}
    tervox.save(str(tmp_path / "expected.tvox"), tensors)
    expected = (tmp_path / "expected.tvox").read_bytes()
    work = tmp_path / "work"
    work.mkdir()
    opened = []
    if kind == "pipe":
        r, fd = os.pipe()
        opened += [r, fd]
        written = lambda: os.read(r, 1 << 20)  # noqa: E731
    elif kind == "socket":  # as /dev/stdout is under a service manager
        fd, peer = (s.detach() for s in socket.socketpair())
        opened += [fd, peer]
        written = lambda: os.read(peer, 1 << 20)  # noqa: E731
    else:
        if kind == "memfd":
            fd = os.memfd_create("tervox-test")
        else:
            tervox.save(str(work / "f.tvox"), {"old": u8(100)})
            fd = os.open(work / "f.tvox", os.O_RDWR)
            if kind == "deleted file":
                os.remove(work / "f.tvox")
        opened.append(fd)
        written = lambda: os.pread(fd, 1 << 20, 0)  # noqa: E731
    path = f"/proc/self/fd/{fd}"
    if via == "a link to it":
        os.symlink(path, work / "out")
        path = str(work / "out")
    try:
        tervox.save(path, tensors)
        assert written() == expected
    finally:
        for f in opened:
            os.close(f)
    names = (["f.tvox"] if kind == "named file" else []) + (["out"] if via == "a link to it" else [])
    assert sorted(os.listdir(work)) == names


# --- names that are not UTF-8 ---------------------------------------------------------------------

NOT_UTF8 = os.fsdecode(b"caf\xe9.tvox")  # as os.listdir gives a Latin-1 name


def test_a_name_that_is_not_utf8_is_used_as_the_file_system_gives_it(tmp_path):
    p = str(tmp_path / NOT_UTF8)
    tervox.save(p, {"a": u8(4)}, kv={"k": 1})
    assert os.listdir(os.fsencode(tmp_path)) == [b"caf\xe9.tvox"]
    assert list(tervox.load(p)) == ["a"] and tervox.load_kv(p) == {"k": 1}
    with tervox.StreamWriter(p) as w:
        w.write(u8(3))
    assert [t.shape for t in tervox.StreamReader(p)] == [(3,)]
    assert os.listdir(os.fsencode(tmp_path)) == [b"caf\xe9.tvox"]


@pytest.mark.parametrize("call,verb", [(tervox.StreamReader, "open"), (tervox.StreamWriter, "create")])
def test_a_name_that_is_not_utf8_shows_in_errors_as_fsdecode_gives_it(tmp_path, call, verb):
    p = str(tmp_path / "missing" / NOT_UTF8)
    with pytest.raises(FileError) as e:
        call(p)
    assert str(e.value) == f"could not {verb} {p}: No such file or directory (os error 2)"


@pytest.mark.parametrize("call", [
    tervox.load, tervox.load_kv, lambda p: tervox.save(p, {}), tervox.StreamReader, tervox.StreamWriter,
])
def test_a_str_the_file_system_cannot_encode_is_refused_as_fsencode_refuses_it(tmp_path, call):
    p = str(tmp_path / "\ud800.tvox")  # a lone surrogate that is no escape of a byte
    with pytest.raises(UnicodeEncodeError):
        os.fsencode(p)
    with pytest.raises(UnicodeEncodeError):
        call(p)
    assert os.listdir(tmp_path) == []


# --- extended attributes and ACLs -----------------------------------------------------------------

def posix_acl(*entries):
    """The system.posix_acl_* bytes of (tag, permissions, id) entries, sorted as the system keeps them."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


ANY = 0xFFFFFFFF
USER_OBJ, USER, GROUP_OBJ, MASK, OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
# rw for the owner and for user 65534 by name, r for the group, nothing for others.
NAMED_USER_ACL = posix_acl((USER_OBJ, 6, ANY), (USER, 6, 65534), (GROUP_OBJ, 4, ANY), (MASK, 6, ANY), (OTHER, 0, ANY))


def set_attributes_or_skip(path, attributes):
    for name, value in attributes.items():
        try:
            os.setxattr(path, name, value)
        except OSError as e:
            pytest.skip(f"{name} cannot be set here: {e.strerror}")


def test_a_replaced_file_keeps_its_extended_attributes_and_acl(shared_folder):
    p = str(shared_folder / "m.tvox")
    tervox.save(p, {"old": u8(8)})
    os.chmod(p, 0o600)
    set_attributes_or_skip(p, {"user.origin": b"lab 3", "system.posix_acl_access": NAMED_USER_ACL})
    before = os.stat(p)
    tervox.save(p, {"new": u8(8)})
    after = os.stat(p)
    assert after.st_ino != before.st_ino  # replaced by a rename, not written in place
    assert after.st_mode == before.st_mode
    assert {n: os.getxattr(p, n) for n in os.listxattr(p) if not n.startswith("security.")} == {
        "user.origin": b"lab 3", "system.posix_acl_access": NAMED_USER_ACL}
    if ROOT:  # the user the ACL names can still read it
        assert in_unprivileged_child(lambda: list(tervox.load(p))) == repr(["new"])


def test_a_replaced_file_does_not_take_its_folders_default_acl(shared_folder):
    p = str(shared_folder / "m.tvox")
    tervox.save(p, {"old": u8(8)})
    os.chmod(p, 0o600)
    set_attributes_or_skip(str(shared_folder), {"system.posix_acl_default": NAMED_USER_ACL})
    tervox.save(p, {"new": u8(8)})
    assert [n for n in os.listxattr(p) if not n.startswith("security.")] == []
    assert stat.S_IMODE(os.stat(p).st_mode) == 0o600


ACL_REFUSED = """
import ctypes, json, os, sys, tervox
path = sys.argv[1]
shim = ctypes.CDLL(os.environ["SHIM"])
tervox.save(path, {"old": tervox.Tensor(bytes(8), tervox.uint8, [8])})
os.setxattr(path, "system.posix_acl_access", bytes.fromhex(sys.argv[2]))
before = (open(path, "rb").read(), os.stat(path).st_ino)
shim.shim_set_errno(95)
shim.shim_arm(b"fsetxattr", 0, 1 << 30, 2, 0)
try:
    tervox.save(path, {"new": tervox.Tensor(bytes(8), tervox.uint8, [8])})
    outcome = "saved"
except tervox.FileError as e:
    outcome = str(e)
print(json.dumps([outcome, (open(path, "rb").read(), os.stat(path).st_ino) == before,
                  sorted(os.listdir(os.path.dirname(path)))]))
"""


def test_an_acl_that_cannot_be_copied_fails_the_save_before_the_rename(tmp_path, preload_shim):
    p = str(tmp_path / "m.tvox")
    tervox.save(p, {})
    set_attributes_or_skip(p, {"system.posix_acl_access": NAMED_USER_ACL})
    os.remove(p)
    got = json.loads(run_script(ACL_REFUSED, p, NAMED_USER_ACL.hex(), env=preload_shim("syscall_shim.c")))
    assert got == ["I/O error: Operation not supported (os error 95)", True, ["m.tvox"]]
