"""Stream objects over file objects whose own calls fail: a seek, tell or flush that raises, once
or from a signal handler, neither loses an item nor repeats one; and where a writer over a file
object starts."""

import io

import pytest

import tervox
from helpers import run_script

# What the child scripts below share: numbered items, each a tensor of n float32 of one value.
PRELUDE = """
import io, os, signal, sys, tempfile, tervox

def item(n, fill):
    w = tervox.StreamWriter()
    w.write(tervox.Tensor(bytes([fill]) * 4 * n, tervox.float32, [n]))
    return w.getvalue()

def label(t):
    return (t.shape[0], bytes(memoryview(t.__array__()).cast("B"))[0])

class Once(io.BufferedReader):
    fail = 0
    def seek(self, *a):
        if self.fail:
            self.fail -= 1
            raise OSError("seek failed once")
        return super().seek(*a)

def outcome(call):
    try:
        return repr(call())
    except BaseException as e:
        return f"{type(e).__name__}: {e}"
"""

SEEK_FAILS_ONCE = PRELUDE + """
open(sys.argv[1], "wb").write(b"HDR\\n" + item(4, 1) + item(2, 2) + item(3, 3) + b"TAIL")
f = Once(io.FileIO(sys.argv[1], "rb")); f.readline()
r = tervox.StreamReader(f); f.fail = 1
print(outcome(lambda: label(next(r))), f.tell())
if sys.argv[2] == "close":  # the object goes before the item waiting for it: the reader goes on alone
    f.close()
print(outcome(lambda: [label(next(r)) for _ in range(3)]), "closed" if f.closed else f.tell())
print(outcome(lambda: next(r)))
"""

# A handler that raises inside the object's own seek, once it has moved: the timer hits the sleep.
SIGNAL_IN_SEEK = PRELUDE + """
import time
class Slow(io.BufferedReader):
    stops = 1
    def seek(self, *a):
        at = super().seek(*a)
        if self.stops:
            self.stops -= 1
            signal.setitimer(signal.ITIMER_REAL, 0.001)
            time.sleep(5)
        return at
def stop(*_):
    raise KeyboardInterrupt
signal.signal(signal.SIGALRM, stop)
open(sys.argv[1], "wb").write(b"HDR\\n" + item(4, 1) + item(2, 2) + b"TAIL")
f = Slow(io.FileIO(sys.argv[1], "rb")); f.readline()
r = tervox.StreamReader(f)
print(outcome(lambda: next(r)))
print(outcome(lambda: [label(next(r)) for _ in range(2)]), f.read())
"""


def item(n, fill):
    w = tervox.StreamWriter()
    w.write(tervox.Tensor(bytes([fill]) * 4 * n, tervox.float32, [n]))
    return w.getvalue()


@pytest.mark.parametrize("then", ["go_on", "close"])
def test_a_seek_that_fails_once_keeps_the_item_for_the_next_call(then, tmp_path):
    lines = run_script(SEEK_FAILS_ONCE, str(tmp_path / "f"), then).splitlines()
    end = 4 + len(item(4, 1) + item(2, 2) + item(3, 3))
    assert lines[:2] == [
        "OSError: seek failed once 4",  # the object stays where it was, the item waits
        f"[(4, 1), (2, 2), (3, 3)] {'closed' if then == 'close' else end}",
    ]
    assert lines[2].startswith("InvalidDescriptorError: ")  # the junk after the items is read, not skipped


def test_a_signal_handler_raising_in_the_object_s_seek_keeps_the_item(tmp_path):
    lines = run_script(SIGNAL_IN_SEEK, str(tmp_path / "f")).splitlines()
    assert lines == ["KeyboardInterrupt: ", "[(4, 1), (2, 2)] b'TAIL'"]


# A 0.1 ms interval timer whose handler raises only inside tempfile's Python wrappers (the
# object's tell, seek and flush), while numbered items are read, or written, and every call that
# the handler stopped is made again: each item arrives exactly once.
TIMED_STOPS = PRELUDE + """
import struct
N = int(sys.argv[2])
class Stop(Exception):
    pass
def stop(sig, frame):
    if frame is not None and frame.f_code.co_filename == tempfile.__file__:
        raise Stop
def value(t):
    return struct.unpack("<I", bytes(memoryview(t.__array__()).cast("B")))[0]
def numbered(i):
    return tervox.Tensor(struct.pack("<I", i), tervox.uint32, [1])
def retried(call):
    global stops
    while True:
        try:
            return call()
        except Stop:
            stops += 1
stops = 0
f = tempfile.NamedTemporaryFile()
f.write(b"HDR\\n")
signal.signal(signal.SIGALRM, stop)
# Made before the timer starts: a fileno() that fails means no descriptor, whatever stopped it.
if sys.argv[1] == "write":
    w = tervox.StreamWriter(f)
    signal.setitimer(signal.ITIMER_REAL, 0.0001, 0.0001)
    for i in range(N):
        retried(lambda: w.write(numbered(i)))
    retried(w.finish)
    signal.setitimer(signal.ITIMER_REAL, 0)
    f.seek(4)
    got = [value(t) for t in tervox.StreamReader(f.read())]
else:
    w = tervox.StreamWriter()
    for i in range(N):
        w.write(numbered(i))
    f.write(w.getvalue() + b"TAIL"); f.flush(); f.seek(0); f.readline()
    r = tervox.StreamReader(f)
    signal.setitimer(signal.ITIMER_REAL, 0.0001, 0.0001)
    got = []
    while len(got) < N:
        got.append(value(retried(lambda: next(r))))
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(f.read() == b"TAIL")
missing = sorted(set(range(N)) - set(got))
print(got == list(range(N)), len(missing), len(got) - len(set(got)), stops > 0)
"""


@pytest.mark.parametrize("way", ["read", "write"])
def test_calls_stopped_by_a_timer_lose_and_repeat_no_item(way):
    lines = run_script(TIMED_STOPS, way, 4000).splitlines()
    assert lines[-1] == "True 0 0 True"
    if way == "read":
        assert lines[0] == "True"  # nothing past the last item was taken


def test_a_writer_starts_at_the_tell_of_a_reader_that_read_ahead(tmp_path):
    """A read-only buffer over a file open for update: its descriptor stands at the read-ahead's end."""
    path = tmp_path / "f"
    path.write_bytes(bytes(range(100)) * 100)
    t = tervox.Tensor(bytes(16), tervox.float32, [4])
    written = item(4, 0)
    with io.BufferedReader(io.FileIO(path, "r+")) as f:
        assert f.read(5) == bytes(range(5))
        with tervox.StreamWriter(f) as w:
            w.write(t)
        # What it had read ahead is gone with the bytes written over it: it stands after the stream
        # and reads what the file now holds.
        assert f.tell() == 5 + len(written)
        assert f.read(3) == (bytes(range(100)) * 100)[5 + len(written):][:3]
        f.seek(0)
        assert f.read() == path.read_bytes()
    data = path.read_bytes()
    assert data[:5 + len(written)] == bytes(range(5)) + written
    assert data[5 + len(written):] == (bytes(range(100)) * 100)[5 + len(written):]


def test_a_buffered_file_read_between_items_seeks_within_what_it_read(tmp_path):
    """The file object knows where its descriptor stands after an item read beneath it: a seek
    back inside what it read ahead since then lands on the right bytes."""
    path = tmp_path / "f"
    first, second = item(4, 1), item(2, 2)
    path.write_bytes(first + second + bytes(range(100)))
    with open(path, "rb") as f:
        r = tervox.StreamReader(f)
        assert next(r).shape == (4,)
        assert f.read(10) == second[:10]
        f.seek(len(first) + 3)
        assert f.read(4) == second[3:7]
        f.seek(len(first))
        assert next(r).shape == (2,)
        assert f.read(5) == bytes(range(5))
