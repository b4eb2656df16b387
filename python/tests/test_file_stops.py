"""Ctrl-C during a large save or load of a regular file: the handler's exception comes at once, a
stopped save leaves the old file as it was and no new one, and a stopped load stops every reader."""

import json

import pytest

from helpers import run_script

MiB = 1 << 20

SAVE_STOPPED = """
import json, os, signal, sys, threading, time
import numpy as np, tervox
way, folder, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.chdir(folder)
tervox.save("big.tvox", {"x": tervox.from_numpy(np.ones(10, np.float32))})
if way == "in place":
    os.link("big.tvox", "link.tvox")
old = open("big.tvox", "rb").read()
listing = sorted(os.listdir("."))
new = {"x": tervox.from_numpy(np.full(size // 4, 2.0, np.float32))}
sent = []

def interrupt():
    sent.append(time.monotonic())
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

threading.Timer(0.05, interrupt).start()
try:
    tervox.save("big.tvox", new)
    outcome = "completed"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
after = time.monotonic() - sent[0] if sent else None
print(json.dumps([outcome, after, open("big.tvox", "rb").read() == old, sorted(os.listdir(".")) == listing]))
"""


@pytest.mark.parametrize("way", ["replaced", "in place"])
def test_ctrl_c_stops_a_large_save_and_keeps_the_old_file(tmp_path, way):
    """The signal comes while the new file is being written: 1 GiB take a few tenths of a second
    even at the page cache's speed, and the file used to be written in one call."""
    outcome, after, old_kept, listing_kept = json.loads(run_script(SAVE_STOPPED, way, tmp_path, 1024 * MiB))
    assert outcome == "KeyboardInterrupt"
    assert after < 1.0
    assert old_kept and listing_kept


LAST_STEP = """
import ctypes, json, os, signal, sys, tervox
way, call, folder = sys.argv[1], sys.argv[2], sys.argv[3]
shim = ctypes.CDLL(os.environ["SHIM"])
os.chdir(folder)
old = {"old": tervox.Tensor(bytes(8), tervox.uint8, [8])}
new = {"new": tervox.Tensor(bytes(16 << 20), tervox.uint8, [16 << 20])}
tervox.save("big.tvox", old)
if way == "in place":
    os.link("big.tvox", "link.tvox")
shim.shim_arm(call.encode(), 1 << 30, 0, 3, 0)  # counts the save's calls
tervox.save("big.tvox", new)
calls = shim.shim_calls()
tervox.save("big.tvox", old)
listing = sorted(os.listdir("."))
# The signal arrives during the save's last such call, which goes on whole, as on a regular file.
shim.shim_arm(call.encode(), calls - 1, 1, 3, signal.SIGINT)
try:
    tervox.save("big.tvox", new)
    outcome = "completed"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
shim.shim_arm(b"", 0, 0, 0, 0)
print(json.dumps([calls, outcome, list(tervox.load("big.tvox")), sorted(os.listdir(".")) == listing]))
"""


@pytest.mark.parametrize(("way", "call"), [("replaced", "writev"), ("in place", "writev"), ("in place", "fallocate")])
def test_ctrl_c_just_before_the_last_step_keeps_the_old_file(tmp_path, preload_shim, way, call):
    """A signal during the new file's last write, or while room is reserved for the copy, is seen
    before the rename or the copy: the save stops and the old file stays, where it used to be
    replaced and the exception to come after."""
    calls, outcome, names, listing_kept = json.loads(run_script(LAST_STEP, way, call, tmp_path,
                                                                env=preload_shim("syscall_shim.c")))
    assert calls > 0
    assert (outcome, names, listing_kept) == ("KeyboardInterrupt", ["old"], True)


LOAD_STOPPED = """
import ctypes, json, os, signal, sys, time
import numpy as np, tervox
folder, size, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
shim = ctypes.CDLL(os.environ["SHIM"])
if threads == 1:
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
path = os.path.join(folder, "big.tvox")
tervox.save(path, {"a": tervox.from_numpy(np.ones(size // 8, np.float32)),
                   "b": tervox.from_numpy(np.ones(size // 8, np.float32))})

def read_bytes():
    with open("/proc/self/io") as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["rchar"])

# From the disk, as a file not read for a while comes: from the page cache the whole file takes
# a few milliseconds, about what the handler may take to run.
fd = os.open(path, os.O_RDONLY)
os.fsync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
os.close(fd)
time.sleep(0.05)  # a while since the save last asked the hook, as at the start of any call
before = read_bytes()
# A signal arrives during the first read after the header, trailer and index: a read of a
# regular file goes on whole, as it would.
shim.shim_arm(b"pread", 3, 1, 3, signal.SIGINT)
try:
    tervox.load(path)
    outcome = "completed"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
shim.shim_arm(b"", 0, 0, 0, 0)
print(json.dumps([outcome, read_bytes() - before]))
"""


@pytest.mark.parametrize("threads", [1, 8], ids=["one reader", "parallel readers"])
def test_ctrl_c_stops_a_large_load_and_every_reader(tmp_path, preload_shim, threads):
    """The handler runs between reads, and every reader stops: the load reads a small part of
    the file, where it used to read all of it before the handler could run."""
    size = 512 * MiB
    outcome, read = json.loads(run_script(LOAD_STOPPED, tmp_path, size, threads,
                                          env=preload_shim("syscall_shim.c")))
    assert outcome == "KeyboardInterrupt"
    assert read < size // 2
