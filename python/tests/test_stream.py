"""tervox.StreamReader and tervox.StreamWriter."""

import gc
import io
import os
import pathlib
import signal
import socket
import re
import struct
import subprocess
import sys
import threading
import time

import pytest

import tervox

F32 = tervox.float32
IDE = tervox.InvalidDescriptorError
FileError = tervox.FileError
StreamError = tervox.StreamError


def pattern(n, seed=1):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


def tensor(n=4, seed=1, **kw):
    return tervox.Tensor(pattern(4 * n, seed), F32, [n], **kw)


def tile(column):
    shard = tervox.Shard(parent_shape=[4, 4], shard_offset=[0, column])
    return tervox.Tensor(pattern(32, column), F32, [4, 2], shard=shard)


def sample_items():
    """Dense, empty and sparse tensors and a partition nested in a group beside a tensor."""
    csr = tervox.Tensor(struct.pack("3f", 1, 2, 3), F32, [3, 3], layout=tervox.CsrLayout(3),
                        aux_buffers=[struct.pack("3q", 0, 2, 1), struct.pack("4q", 0, 2, 2, 3)])
    partition = tervox.Composite("partition", shape=[4, 4], dtype=F32, members=[tile(0), tile(2)])
    group = tervox.Composite("group", shape=[4, 4], dtype=F32, members=[partition, tensor(16, 9)])
    return [tensor(), tensor(0), csr, group, tensor(1000, 5)]


def encoded(items):
    w = tervox.StreamWriter()
    for item in items:
        w.write(item)
    w.finish()
    return w.getvalue()


def check_same(got, want):
    """Same kind, descriptors and (through the writer) bytes."""
    assert len(got) == len(want)
    for g, o in zip(got, want):
        assert type(g) is type(o)
        if isinstance(o, tervox.Composite):
            assert g == o
            check_same(list(g.members), list(o.members))
        else:
            assert g.descriptor == o.descriptor
            assert g.dtype == o.dtype and g.dtype is not o.dtype
            assert g.device.device_id == 0
    assert encoded(got) == encoded(want)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


# --- round trips through every transport ---------------------------------------------------------

def in_thread(fn):
    """Runs fn on a thread of its own (a writer is bound to the thread that made it)."""
    errors = []

    def run():
        try:
            fn()
        except BaseException as e:  # noqa: B036 - reported to the test below
            errors.append(e)

    t = threading.Thread(target=run)
    t.start()
    return t, errors


def via_bytes(items, tmp_path):
    w = tervox.StreamWriter()
    for item in items:
        w.write(item)
    w.finish()
    return list(tervox.StreamReader(w.getvalue()))


def via_path(items, tmp_path):
    path = str(tmp_path / "s.tvs")
    with tervox.StreamWriter(path) as w:
        for item in items:
            w.write(item)
    with tervox.StreamReader(path) as r:
        return list(r)


def via_pipe(items, tmp_path):
    rfd, wfd = os.pipe()
    with os.fdopen(rfd, "rb") as rf, os.fdopen(wfd, "wb") as wf:
        def send():
            with tervox.StreamWriter(wf) as w:
                for item in items:
                    w.write(item)
            wf.close()
        t, errors = in_thread(send)
        got = list(tervox.StreamReader(rf))
        t.join()
    assert not errors
    return got


def via_socket(items, tmp_path):
    a, b = socket.socketpair()
    with a, b:
        def send():
            with tervox.StreamWriter(a) as w:
                for item in items:
                    w.write(item)
            a.shutdown(socket.SHUT_WR)  # the writer closed only its duplicate
        t, errors = in_thread(send)
        got = list(tervox.StreamReader(b))
        t.join()
    assert not errors
    return got


def via_file_object(items, tmp_path):
    """A file object shares its position with the stream: written and read from where it stands."""
    path = tmp_path / "f.bin"
    with open(path, "w+b", buffering=0) as f:
        f.write(b"HEAD")
        with tervox.StreamWriter(f) as w:
            for item in items:
                w.write(item)
        assert f.tell() == 4 + len(encoded(items))
        f.write(b"TAIL")
        f.seek(4)
        r = tervox.StreamReader(f)
        got = [next(r) for _ in items]
        assert f.read() == b"TAIL"  # nothing past the last item was read
    return got


@pytest.mark.parametrize("transport", [via_bytes, via_path, via_pipe, via_socket, via_file_object])
def test_round_trip(transport, tmp_path):
    items = sample_items()
    check_same(transport(items, tmp_path), items)


def test_large_buffer_round_trip_through_a_socket():
    big = tervox.Tensor(pattern(1 << 16) * 1100, tervox.uint8, [1100 << 16])  # about 69 MiB
    got = via_socket([big, tensor()], None)
    assert got[0].descriptor == big.descriptor
    assert encoded(got) == encoded([big, tensor()])


def test_byte_string_sources():
    data = encoded([tensor(), tensor(2, 3)])
    for source in (data, bytearray(data), list(data)):
        check_same(list(tervox.StreamReader(source)), [tensor(), tensor(2, 3)])
    assert list(tervox.StreamReader(b"")) == []


@pytest.mark.parametrize("length,fetched,error,text", [
    (2**32 - 1, 257, TypeError, r"^expected a path, bytes"),  # 0 to 255, then 256
    # longer than any stream may be: refused for its length, not read at all
    (2**32, 0, ValueError, r"^StreamReader\(\) argument 'source' holds 4294967296 bytes, more than the 4294967295 "),
    (2**60, 0, ValueError, r"holds 1152921504606846976 bytes"),
])
def test_a_sequence_stops_at_its_first_item_out_of_range(length, fetched, error, text):
    class Vast:
        """Claims far more items than could ever be held; counts the ones fetched."""
        count = 0

        def __len__(self):
            return length

        def __getitem__(self, i):
            Vast.count += 1
            return i

    with pytest.raises(error, match=text):
        tervox.StreamReader(Vast())
    assert Vast.count == fetched


def test_the_caller_keeps_its_descriptors():
    a, b = socket.socketpair()
    with a, b:
        before = open_fds()
        with tervox.StreamWriter(a) as w:
            w.write(tensor())
        r = tervox.StreamReader(b)
        assert next(r).descriptor == tensor().descriptor
        r.close()
        assert open_fds() == before  # each object closed its own duplicate only
        a.send(b"still open")
        assert b.recv(100) == b"still open"


# --- lifecycle -----------------------------------------------------------------------------------

def test_reader_end_close_and_context():
    r = tervox.StreamReader(encoded([tensor()]))
    assert iter(r) is r
    assert len(list(r)) == 1
    with pytest.raises(StopIteration):
        next(r)  # the end again, at once
    r.close()
    r.close()
    with pytest.raises(StopIteration):
        next(r)
    with pytest.raises(KeyError):
        with tervox.StreamReader(encoded([tensor(), tensor()])) as r:
            assert r.__enter__() is r
            next(r)
            raise KeyError("inside")
    assert list(r) == []  # closed by the with block


def test_writer_in_memory_lifecycle():
    w = tervox.StreamWriter()
    assert w.getvalue() == b""
    w.write(tensor())
    assert w.getvalue() == w.getvalue() == encoded([tensor()])
    assert w.finish() is None and w.finish() is None
    assert w.getvalue() == encoded([tensor()])
    with pytest.raises(StreamError, match="^this stream has been finished; create a new StreamWriter to write more$"):
        w.write(tensor())
    with pytest.raises(StreamError, match="^this stream has been finished"):
        w.write_composite(sample_items()[3])
    with pytest.raises(TypeError, match=r"^expected a tervox.Tensor or a tervox.Composite$"):
        w.write(42)  # the type is checked first


def test_writer_to_a_path(tmp_path):
    path = str(tmp_path / "s.tvs")
    w = tervox.StreamWriter(path)
    with pytest.raises(StreamError, match="^this writer has a destination; its bytes were written there, not "
                                          "buffered in memory$"):
        w.getvalue()
    w.finish()
    assert os.path.getsize(path) == 0
    with pytest.raises(ZeroDivisionError):
        with tervox.StreamWriter(path) as w:
            w.write(tensor())
            1 / 0
    assert open(path, "rb").read() == encoded([tensor()])
    with pytest.raises(StreamError, match="finished"):
        w.write(tensor())


def test_composites_write_head_then_members():
    group = sample_items()[3]
    w = tervox.StreamWriter()
    w.write_composite(group)
    w.write(group)
    data = w.getvalue()
    head = group.descriptor.encode()
    assert data.startswith(head) and data[len(head):].startswith(group.members[0].descriptor.encode())
    got = list(tervox.StreamReader(data))
    assert got == [group, group]
    with pytest.raises(TypeError, match="^write_composite\\(\\) argument 'composite' must be Composite, not Tensor$"):
        w.write_composite(tensor())


def test_texts_and_signatures():
    assert tervox.StreamReader.__text_signature__ == (
        "(source, *, max_descriptor_bytes=None, max_buffer_bytes=None, max_composite_depth=None, cross_machine=False)")
    assert tervox.StreamWriter.__text_signature__ == "(destination=None, *, cross_machine=False)"
    # Each class docstring opens with one sentence naming what it does and what it takes.
    assert tervox.StreamReader.__doc__.split("\n\n")[0] == (
        "Reads tensors from a tervox stream one at a time, yielding each tensor as soon as its descriptor and "
        "buffers have arrived; sources are a filesystem path, an object with ``fileno()`` (a socket, a pipe, an "
        "open file) or ``bytes``, and an object with no descriptor such as ``io.BytesIO`` is to be passed as "
        "``.getvalue()``.")
    assert tervox.StreamWriter.__doc__.split("\n\n")[0] == (
        "Writes tensors to a tervox stream one at a time; ``finish`` flushes the transport, the writer is a "
        "context manager that finishes on exit, and ``finish()`` may also be called explicitly and is idempotent; "
        "destinations are a filesystem path, an object with ``fileno()``, or nothing, in which case the stream is "
        "built in memory and returned by ``getvalue()``.")
    for cls in (tervox.StreamReader, tervox.StreamWriter):
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


# --- refused sources, destinations and arguments -------------------------------------------------

class FakeFile:
    def __init__(self, fd):
        self.fd = fd

    def fileno(self):
        return self.fd


SOURCE_TEXT = ("expected a path, bytes, or an object with fileno(); an object without a file descriptor "
               "(io.BytesIO) must be passed as .getvalue()")
DESTINATION_TEXT = "expected a path or an object with fileno(); omit the argument to build the stream in memory"


@pytest.mark.parametrize("source", [io.BytesIO(b""), pathlib.Path("x"), 3.5, [1, 300], FakeFile("3"), FakeFile(2**40)])
def test_source_of_no_accepted_kind(source):
    with pytest.raises(TypeError) as e:
        tervox.StreamReader(source)
    assert str(e.value) == SOURCE_TEXT


@pytest.mark.parametrize("destination", [b"x", io.BytesIO(), pathlib.Path("x"), [1]])
def test_destination_of_no_accepted_kind(destination):
    with pytest.raises(TypeError) as e:
        tervox.StreamWriter(destination)
    assert str(e.value) == DESTINATION_TEXT


class Index:
    """An integer that is not an int (as a NumPy integer is)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_fileno_may_give_any_integer():
    a, b = socket.socketpair()
    with a, b:
        with tervox.StreamWriter(FakeFile(Index(a.fileno()))) as w:
            w.write(tensor())
        a.shutdown(socket.SHUT_WR)
        check_same(list(tervox.StreamReader(FakeFile(Index(b.fileno())))), [tensor()])


@pytest.mark.parametrize("make", [tervox.StreamReader, tervox.StreamWriter])
def test_descriptor_refusals(make):
    with pytest.raises(FileError, match="^fileno\\(\\) returned -1$"):
        make(FakeFile(-1))
    closed = socket.socket()
    closed.close()
    with pytest.raises(FileError, match="^fileno\\(\\) returned -1$"):
        make(closed)
    with pytest.raises(FileError, match=r"^could not duplicate file descriptor 999999: Bad file descriptor \(os error 9\)$"):
        make(FakeFile(999999))

    class Interrupted:
        def fileno(self):
            raise KeyboardInterrupt  # an interrupt is not taken for "no descriptor"

    with pytest.raises(KeyboardInterrupt):
        make(Interrupted())


class Tick(Exception):
    """What a signal handler of the caller's raises."""


class RaisingFileno:
    def __init__(self, exc):
        self.exc = exc

    def fileno(self):
        raise self.exc


@pytest.mark.parametrize("make", [tervox.StreamReader, tervox.StreamWriter])
@pytest.mark.parametrize("exc", [Tick("from a signal handler"), RecursionError("too deep")], ids=["handler", "recursion"])
def test_a_fileno_that_fails_raises_its_own_exception(make, exc):
    # Only "no fileno()" and UnsupportedOperation say the object has no descriptor; any other
    # failure is the object's answer, and a handler's exception must reach a loop that retries it.
    with pytest.raises(type(exc)) as e:
        make(RaisingFileno(exc))
    assert e.value is exc


def test_path_refusals(tmp_path):
    missing = str(tmp_path / "missing")
    with pytest.raises(FileError) as e:
        tervox.StreamReader(missing)
    assert str(e.value) == f"could not open {missing}: No such file or directory (os error 2)"
    with pytest.raises(FileError) as e:
        tervox.StreamWriter(str(tmp_path / "no" / "dir"))
    assert str(e.value) == f"could not create {tmp_path}/no/dir: No such file or directory (os error 2)"
    for make, verb in ((tervox.StreamReader, "open"), (tervox.StreamWriter, "create")):
        with pytest.raises(FileError) as e:
            make(str(tmp_path / "a\0b"))
        assert str(e.value) == f"could not {verb} {tmp_path}/a\0b: Invalid argument (os error 22)"
    assert not os.path.exists(tmp_path / "a")


@pytest.mark.parametrize("kwargs,exc,text", [
    (dict(max_descriptor_bytes=-1), OverflowError, "'max_descriptor_bytes'"),
    (dict(max_buffer_bytes="1"), TypeError, "'max_buffer_bytes'"),
    (dict(max_composite_depth=2**64), OverflowError, "'max_composite_depth'"),
    (dict(cross_machine=None), TypeError, "'cross_machine' must be bool"),
    (dict(cross_machine=1), TypeError, "'cross_machine' must be bool"),
])
def test_argument_conversions(kwargs, exc, text):
    with pytest.raises(exc, match=text):
        tervox.StreamReader("/nonexistent", **kwargs)  # conversions come before the source
    if "cross_machine" in kwargs:
        with pytest.raises(exc, match=text):
            tervox.StreamWriter(**kwargs)


# --- file objects with a layer of their own above the descriptor --------------------------------

def item_bytes(*items):
    return encoded(list(items))


def buffered_file(tmp_path, mode="wb"):
    f = open(tmp_path / "f.bin", mode)
    return f, lambda: (tmp_path / "f.bin").read_bytes()


def buffered_random_after_read_ahead(tmp_path):
    """A w+b file whose own layer has read ahead: its descriptor stands past its tell()."""
    (tmp_path / "f.bin").write_bytes(bytes(1000))
    f = open(tmp_path / "f.bin", "r+b")
    assert f.read(4) == bytes(4)
    return f, lambda: (tmp_path / "f.bin").read_bytes()[4:4 + len(item_bytes(tensor(), tensor(2)))]


def pipe_file(tmp_path):
    rfd, wfd = os.pipe()
    f = os.fdopen(wfd, "wb")
    return f, lambda: (f.close(), os.read(rfd, 1 << 16), os.close(rfd))[1]


def socket_file(tmp_path):
    a, b = socket.socketpair()
    f = a.makefile("wb")

    def received():
        f.close()
        a.close()
        b.settimeout(5)
        data = b""
        while chunk := b.recv(1 << 16):
            data += chunk
        b.close()
        return data
    return f, received


@pytest.mark.parametrize("destination", [buffered_file, pipe_file, socket_file])
def test_what_a_buffered_writer_holds_lands_in_order(destination, tmp_path):
    f, written = destination(tmp_path)
    f.write(b"HEAD")
    with tervox.StreamWriter(f) as w:
        w.write(tensor())
        f.write(b"MID")  # between items: flushed before the next one
        w.write(tensor(2))
    f.write(b"TAIL")
    f.flush()
    assert written() == b"HEAD" + item_bytes(tensor()) + b"MID" + item_bytes(tensor(2)) + b"TAIL"


def test_a_writer_starts_where_a_file_that_read_ahead_stands(tmp_path):
    f, written = buffered_random_after_read_ahead(tmp_path)
    with f:
        with tervox.StreamWriter(f) as w:
            w.write(tensor())
            w.write(tensor(2))
        assert f.tell() == 4 + len(item_bytes(tensor(), tensor(2)))
    assert written() == item_bytes(tensor(), tensor(2))


def test_a_writer_outlives_its_closed_file_object(tmp_path):
    with open(tmp_path / "f.bin", "wb") as f:
        f.write(b"HEAD")
        w = tervox.StreamWriter(f)
    w.write(tensor())  # the object flushed as it closed; the writer has its own descriptor
    w.finish()
    assert (tmp_path / "f.bin").read_bytes() == b"HEAD" + item_bytes(tensor())


def stream_file(tmp_path, *sizes):
    data = b"HDR\n" + item_bytes(*(tensor(n) for n in sizes)) + b"BYE\n"
    (tmp_path / "s.bin").write_bytes(data)
    return open(tmp_path / "s.bin", "rb")


CHILD_WRITES = """
import sys, tervox
w = tervox.StreamWriter()
for n in {sizes}:
    w.write(tervox.Tensor(bytes(4 * n), tervox.float32, [n]))
sys.stdout.buffer.write(b"HDR\\n" + w.getvalue() + b"BYE\\n")
"""


def child_pipe(tmp_path, *sizes):
    p = subprocess.Popen([sys.executable, "-c", CHILD_WRITES.format(sizes=sizes)], stdout=subprocess.PIPE)
    p.stdout.close = lambda close=p.stdout.close: (close(), p.kill(), p.wait(timeout=60))
    return p.stdout


def socket_reader(tmp_path, *sizes, timeout=None):
    a, b = socket.socketpair()
    b.settimeout(timeout)
    data = b"HDR\n" + item_bytes(*(tensor(n) for n in sizes)) + b"BYE\n"

    def send():
        a.sendall(data)
        a.close()
    t, errors = in_thread(send)
    f = b.makefile("rb")
    f.close = lambda close=f.close: (close(), b.close(), t.join())
    return f


def timed_socket_reader(tmp_path, *sizes):
    return socket_reader(tmp_path, *sizes, timeout=5.0)


@pytest.mark.parametrize("source", [stream_file, child_pipe, socket_reader, timed_socket_reader])
@pytest.mark.parametrize("sizes", [(4, 2), (4, 20000, 2)], ids=["small", "past_the_buffer"])
def test_a_reader_starts_where_a_buffered_object_stands(source, sizes, tmp_path):
    """The object's read-ahead is the stream's first bytes; a reader closed after the items
    leaves what follows them in the object."""
    f = source(tmp_path, *sizes)
    try:
        assert f.readline() == b"HDR\n"
        blocking = os.get_blocking(f.fileno())
        r = tervox.StreamReader(f)
        assert os.get_blocking(f.fileno()) == blocking
        assert [next(r).shape for _ in sizes] == [(n,) for n in sizes]
        r.close()
        assert f.read() == b"BYE\n"
    finally:
        f.close()


def test_a_seekable_object_is_read_from_its_position_item_by_item(tmp_path):
    with stream_file(tmp_path, 4, 2, 3) as f:
        f.readline()
        r = tervox.StreamReader(f)
        starts = [4, 4 + len(item_bytes(tensor(4))), 4 + len(item_bytes(tensor(4), tensor(2)))]
        assert next(r).shape == (4,) and f.tell() == starts[1]
        f.seek(starts[0])  # moved between items: the next item is read from there
        assert next(r).shape == (4,) and f.tell() == starts[1]
        assert next(r).shape == (2,) and f.tell() == starts[2]
        assert f.read(4) == item_bytes(tensor(3))[:4]  # read between items, then the reader goes on from there
        f.seek(-4, os.SEEK_CUR)
        assert next(r).shape == (3,)
        assert f.read() == b"BYE\n"


@pytest.mark.parametrize("source", [stream_file, child_pipe])
def test_a_reader_outlives_its_closed_buffered_object(source, tmp_path):
    f = source(tmp_path, 4, 2)
    with f:
        f.readline()
        r = tervox.StreamReader(f)
    assert [t.shape for t in (next(r), next(r))] == [(4,), (2,)]  # the read-ahead was taken first


def test_a_child_s_pipe_with_nothing_read_before_reads_as_it_arrives():
    late = "import time; time.sleep(0.3)\n" + CHILD_WRITES.format(sizes=(4, 2)).replace('b"HDR\\n" + ', "")
    p = subprocess.Popen([sys.executable, "-c", late], stdout=subprocess.PIPE)
    with p.stdout:
        r = tervox.StreamReader(p.stdout)  # nothing buffered, nothing arrived yet: taken without waiting
        assert os.get_blocking(p.stdout.fileno())
        assert [next(r).shape for _ in range(2)] == [(4,), (2,)]
        r.close()
        assert p.stdout.read() == b"BYE\n"
    assert p.wait(timeout=60) == 0


def test_taking_the_read_ahead_reads_nothing_more():
    """Nothing is read ahead on the object's behalf: bytes not yet in its buffer stay in the pipe,
    where select() still sees them, and the raw file keeps its own readinto."""
    select = pytest.importorskip("select")
    rfd, wfd = os.pipe()
    with os.fdopen(rfd, "rb") as rf, os.fdopen(wfd, "wb", buffering=0) as wf:
        wf.write(item_bytes(tensor(), tensor(2)))
        r = tervox.StreamReader(rf)
        assert select.select([rf], [], [], 0)[0] == [rf]
        assert "readinto" not in vars(rf.raw)
        assert [next(r).shape for _ in range(2)] == [(4,), (2,)]


HOSTILE_PRELUDE = """
import gc, io, os, sys, threading, weakref, tervox
t = tervox.Tensor(bytes(16), tervox.float32, [4])
w = tervox.StreamWriter(); w.write(t); w.write(t); ITEMS = w.getvalue()
def outcome(call):
    try:
        return repr(call())
    except BaseException as e:
        return f"{type(e).__name__}: {e}"
"""

HOSTILE_CASES = {
    # A flush that fails stops the item before its first byte; the writer stays usable.
    "flush_raises": ("""
class Dest:
    fail = True
    def __init__(self, f): self.f = f
    def fileno(self): return self.f.fileno()
    def flush(self):
        if self.fail: raise RuntimeError("flush refused")
with open(sys.argv[1], "wb") as f:
    d = Dest(f); w = tervox.StreamWriter(d)
    print(outcome(lambda: w.write(t))); d.fail = False; w.write(t); w.write(t); w.finish()
print(open(sys.argv[1], "rb").read() == ITEMS)
""", ["RuntimeError: flush refused", "True"]),
    "flush_writes_to_the_stream": ("""
class Dest:
    def __init__(self, f): self.f = f
    def fileno(self): return self.f.fileno()
    def flush(self): w.write(t)
with open(sys.argv[1], "wb") as f:
    w = tervox.StreamWriter(Dest(f)); print(outcome(lambda: w.write(t)))
""", ["RuntimeError: Already borrowed"]),
    # Overridden peek and read are passed over: the buffer is taken as the interpreter's reader keeps it.
    "peek_and_read_lie": ("""
class Lying(io.BufferedReader):
    def peek(self, n=0): return b"X" * 100
    def read(self, n=-1): raise RuntimeError("read refused")
rfd, wfd = os.pipe(); os.write(wfd, b"HI\\n" + ITEMS + b"BYE"); os.close(wfd)
f = Lying(io.FileIO(rfd, "rb")); io.BufferedReader.readline(f)
r = tervox.StreamReader(f); print([x.shape for x in (next(r), next(r))]); r.close()
print(io.BufferedReader.read(f))
""", ["[(4,), (4,)]", "b'BYE'"]),
    # A readinto of the raw file's own stays its own.
    "raw_readinto_of_its_own": ("""
rfd, wfd = os.pipe(); os.write(wfd, b"HI\\n" + ITEMS + b"BYE"); os.close(wfd)
f = open(rfd, "rb"); own = lambda b: io.FileIO.readinto(f.raw, b); vars(f.raw)["readinto"] = own
f.readline(); r = tervox.StreamReader(f); print([x.shape for x in (next(r), next(r))], vars(f.raw)["readinto"] is own)
""", ["[(4,), (4,)] True"]),
    "tell_lies": ("""
class Src:
    def __init__(self, f): self.f = f
    def fileno(self): return self.f.fileno()
    def seekable(self): return True
    def tell(self): return -5
    def seek(self, *a): return 0
open(sys.argv[1], "wb").write(ITEMS)
print(outcome(lambda: next(tervox.StreamReader(Src(open(sys.argv[1], "rb"))))))
""", ["FileError: Invalid argument (os error 22)"]),
    # An object that calls a pipe seekable is read as the pipe it is.
    "seekable_lies": ("""
rfd, wfd = os.pipe(); os.write(wfd, ITEMS); os.close(wfd)
class Src:
    def fileno(self): return rfd
    def seekable(self): return True
    def tell(self): return 0
    def seek(self, *a): return 0
print([x.shape for x in tervox.StreamReader(Src())])
""", ["[(4,), (4,)]"]),
    "buffered_over_buffered_pipe": ("""
rfd, wfd = os.pipe()
print(outcome(lambda: tervox.StreamReader(io.BufferedReader(io.BufferedReader(io.FileIO(rfd, "rb"))))))
""", ["TypeError: cannot take the bytes this buffered object has read ahead: it reads through another buffered "
      "object, whose own read-ahead lies beyond reach; open the file unbuffered (buffering=0) or pass the socket or "
      "file itself"]),
    "buffered_over_buffered_file": ("""
open(sys.argv[1], "wb").write(b"H\\n" + ITEMS + b"T")
f = io.BufferedReader(io.BufferedReader(io.FileIO(sys.argv[1], "rb"))); f.readline()
r = tervox.StreamReader(f); print([x.shape for x in (next(r), next(r))], f.read())
""", ["[(4,), (4,)] b'T'"]),
    "deep_wrappers": ("""
import gzip
x = gzip.open(sys.argv[1], "wb")
for _ in range(100):
    x = io.BufferedWriter(x)
print(outcome(lambda: tervox.StreamWriter(x)))
""", ["TypeError: cannot tell what this file object writes or reads: it wraps more than 64 file objects; pass the "
      "file or socket beneath them"]),
    # An object re-initialised over another raw file holds that file's bytes and position: the
    # reader goes on alone and leaves them to it.
    "reinitialised_pipe": ("""
rfd, wfd = os.pipe(); os.write(wfd, b"HI\\n" + ITEMS); os.close(wfd)
f = open(rfd, "rb"); f.readline(); r = tervox.StreamReader(f)
other, ow = os.pipe(); os.write(ow, b"OTHER"); os.close(ow)
f.__init__(io.FileIO(other, "rb")); f.peek(1)
print([x.shape for x in r], f.read())
""", ["[(4,), (4,)] b'OTHER'"]),
    "reinitialised_file": ("""
open(sys.argv[1], "wb").write(b"HI\\n" + ITEMS); open(sys.argv[1] + "2", "wb").write(b"OTHER")
f = open(sys.argv[1], "rb"); f.readline(); r = tervox.StreamReader(f); print(next(r).shape)
f.__init__(io.FileIO(sys.argv[1] + "2", "rb"))
print([x.shape for x in r], f.read())
""", ["(4,)", "[(4,)] b'OTHER'"]),
    # An object that holds its own stream object is collected with it, and both descriptors close.
    "cycles_are_collected": ("""
class W(io.BufferedWriter): pass
class R(io.BufferedReader): pass
rfd, wfd = os.pipe(); os.write(wfd, b"HI\\n" + ITEMS)
r = R(io.FileIO(rfd, "rb")); r.readline(); r.stream = tervox.StreamReader(r)
w = W(io.FileIO(sys.argv[1], "wb")); w.stream = tervox.StreamWriter(w)
refs = [weakref.ref(r), weakref.ref(w)]; before = len(os.listdir("/proc/self/fd"))
del r, w; gc.collect()
print([ref() for ref in refs], before - len(os.listdir("/proc/self/fd")))
""", ["[None, None] 4"]),
    "dropped_on_another_thread": ("""
rfd, wfd = os.pipe(); os.write(wfd, b"HI\\n" + ITEMS)
f = open(rfd, "rb"); f.readline(); holder = [tervox.StreamReader(f)]
seen = []; sys.unraisablehook = seen.append
th = threading.Thread(target=holder.clear); th.start(); th.join(); gc.collect()
print(len(seen), f.read(len(ITEMS)) == ITEMS)
""", ["1 True"]),
}


@pytest.mark.parametrize("case", HOSTILE_CASES)
def test_hostile_file_objects(case, tmp_path):
    script, expected = HOSTILE_CASES[case]
    done = subprocess.run([sys.executable, "-c", HOSTILE_PRELUDE + script, str(tmp_path / "f")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == expected


def tls_socket():
    ssl = pytest.importorskip("ssl")
    a, b = socket.socketpair()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context.wrap_socket(a, do_handshake_on_connect=False), b


TLS_WRITE = ("^cannot write a stream through a TLS socket: its descriptor carries the encrypted connection, and the "
             r"stream would go out in the clear beneath it; build the stream in memory \(tervox.StreamWriter\(\)\) "
             "and send its getvalue\\(\\) through the TLS socket$")
TLS_READ = ("^cannot read a stream through a TLS socket: its descriptor carries the encrypted connection, not the "
            "stream; receive the bytes through the TLS socket and pass them as bytes$")


@pytest.mark.parametrize("make,wrap,text", [
    (tervox.StreamWriter, lambda s: s, TLS_WRITE),
    (tervox.StreamWriter, lambda s: s.makefile("wb"), TLS_WRITE),
    (tervox.StreamReader, lambda s: s, TLS_READ),
    (tervox.StreamReader, lambda s: s.makefile("rb"), TLS_READ),
], ids=["writer", "writer_socket_file", "reader", "reader_socket_file"])
def test_tls_sockets_are_refused(make, wrap, text):
    tls, peer = tls_socket()
    with tls, peer:
        with pytest.raises(TypeError, match=text):
            w = make(wrap(tls))
            if make is tervox.StreamWriter:
                w.write(tensor())
                w.finish()
        peer.setblocking(False)
        with pytest.raises(BlockingIOError):
            peer.recv(100)  # nothing went out in the clear


def open_layer(kind, path, mode):
    """A text file ("r" or "w") or a compressed file of module `kind`, in binary mode."""
    if kind == "text":
        return open(path, mode)
    return pytest.importorskip(kind).open(path, mode + "b")


def in_text(f):
    return io.TextIOWrapper(f)


def in_buffer(f):
    return io.BufferedReader(f) if f.readable() else io.BufferedWriter(f)


def in_temporary_file(f):
    """`f` as NamedTemporaryFile hands its file out: inside a wrapper that passes every attribute on."""
    import tempfile

    return tempfile._TemporaryFileWrapper(f, getattr(f, "name", "f"), delete=False)


REFUSALS = {
    (True, "gzip.GzipFile"): "cannot write a stream into a gzip.GzipFile: its descriptor carries the compressed "
    "bytes, and the stream would bypass the compression; pass a path or a plain file, or write the getvalue() of "
    "an in-memory stream into the compressed file",
    (False, "gzip.GzipFile"): "cannot read a stream from a gzip.GzipFile: its descriptor carries the compressed "
    "bytes, not the stream; pass what its read() returns as bytes",
    (True, "text"): "cannot write a stream to a text file: a stream is bytes; pass the binary file beneath it (its "
    ".buffer, after flushing the text file) or open the file in binary mode",
    (False, "text"): "cannot read a stream from a text file: a stream is bytes; pass the binary file beneath it (its "
    ".buffer, before any text is read) or open the file in binary mode",
}


@pytest.mark.parametrize("writing", [True, False], ids=["writer", "reader"])
@pytest.mark.parametrize("kind,wrap,refused", [
    ("gzip", None, "gzip.GzipFile"),
    ("bz2", None, "bz2.BZ2File"),
    ("lzma", None, "lzma.LZMAFile"),
    ("gzip", in_buffer, "gzip.GzipFile"),
    ("gzip", in_text, "gzip.GzipFile"),  # the compression is named: its .buffer would be refused too
    ("text", None, "text"),
    ("gzip", in_temporary_file, "gzip.GzipFile"),
    ("text", in_temporary_file, "text"),
], ids=["gzip", "bz2", "lzma", "buffered_gzip", "text_over_gzip", "text", "temporary_gzip", "temporary_text"])
def test_wrappers_whose_descriptor_carries_other_bytes_are_refused(writing, kind, wrap, refused, tmp_path):
    path = tmp_path / "f"
    with open_layer(kind, path, "w") as f:
        f.write("kept" if kind == "text" else b"kept")
    f = open_layer(kind, path, "w" if writing else "r")
    obj = wrap(f) if wrap else f
    text = "text" in (kind, refused) or wrap is in_text
    with obj:
        with pytest.raises(TypeError) as e:
            (tervox.StreamWriter if writing else tervox.StreamReader)(obj)
        if (writing, refused) in REFUSALS:
            assert str(e.value) == REFUSALS[writing, refused]
        else:
            verb = "write a stream into" if writing else "read a stream from"
            assert str(e.value).startswith(f"cannot {verb} a {refused}: ")
        if writing:
            obj.write("new" if text else b"new")
        else:
            assert obj.read() == ("kept" if text else b"kept")  # nothing was taken
    if writing:  # nothing went round the wrapper: the file is whole
        with open_layer(kind, path, "r") as f:
            assert f.read() == (b"new" if kind != "text" else "new")


class Served:
    """An HTTP server on 127.0.0.1 that answers every GET with `body`, on a thread of its own."""

    def __init__(self, body):
        import http.server

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # keep-alive: the server never closes first

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_an_http_response_is_refused_and_keeps_its_body():
    import urllib.request

    body = item_bytes(tensor())
    served = Served(body)
    try:
        with urllib.request.urlopen(served.url, timeout=10) as response:
            with pytest.raises(TypeError) as e:
                tervox.StreamReader(response)
            assert str(e.value) == (
                "cannot read a stream from a http.client.HTTPResponse: it buffers or frames what it reads from its "
                "descriptor, and a stream read beneath it would miss or misread bytes; pass what its read() returns "
                "as bytes")
            data = response.read()
        assert data == body
        assert [t.shape for t in tervox.StreamReader(data)] == [(4,)]
    finally:
        served.close()


CODEC_WRITE = ("cannot write a stream into a codecs.StreamReaderWriter: it encodes what is written through it as text, "
               "and the stream would land inside that text; open the file in binary mode, without codecs")
CODEC_READ = ("cannot read a stream from a codecs.StreamReaderWriter: it decodes its file as text and reads ahead of "
              "what it returns; open the file in binary mode, without codecs")


def test_codecs_streams_are_refused(tmp_path):
    import codecs

    path = tmp_path / "f"
    with codecs.open(path, "w", "utf-16") as f:
        f.write("kept\n")
        with pytest.raises(TypeError, match=f"^{re.escape(CODEC_WRITE)}$"):
            tervox.StreamWriter(f)
    assert path.read_bytes().decode("utf-16") == "kept\n"
    with codecs.open(path, "r", "utf-16") as f:
        assert f.readline() == "kept\n"
        with pytest.raises(TypeError, match=f"^{re.escape(CODEC_READ)}$"):
            tervox.StreamReader(f)


@pytest.mark.parametrize("make,text", [
    (tervox.StreamWriter, "cannot write a stream into a multiprocessing.connection.Connection: it frames each "
     "message with a length of its own, which the stream would bypass; send the getvalue() of an in-memory stream "
     "(tervox.StreamWriter()) with its send_bytes()"),
    (tervox.StreamReader, "cannot read a stream from a multiprocessing.connection.Connection: its descriptor carries "
     "messages framed by their lengths, not the stream; pass what its recv_bytes() returns as bytes"),
], ids=["writer", "reader"])
def test_a_multiprocessing_connection_is_refused(make, text):
    import multiprocessing

    a, b = multiprocessing.Pipe()
    with a, b:
        with pytest.raises(TypeError) as e:
            make(a)
        assert str(e.value) == text
        b.send_bytes(b"message")
        assert a.recv_bytes() == b"message"  # nothing went round its framing


# Classes are known by their names along the object type's bases, not by what sys.modules holds.
MODULES_SWAPPED = """
import gzip, importlib, io, socket, ssl, sys, _pyio, tervox
def outcome(make, obj):
    try:
        make(obj)
        return "accepted"
    except TypeError as e:
        return str(e).split(":")[0]
a, b = socket.socketpair()
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
tls = context.wrap_socket(a, do_handshake_on_connect=False)
class Hiding(type):
    @property
    def __mro__(cls):
        return (object,)
class Sneaky(ssl.SSLSocket, metaclass=Hiding):
    pass
context.sslsocket_class = Sneaky
c, d = socket.socketpair()
sneaky = context.wrap_socket(c, do_handshake_on_connect=False)
print(type(sneaky).__mro__ == (object,), outcome(tervox.StreamWriter, sneaky))
importlib.reload(ssl)
print(outcome(tervox.StreamWriter, tls))
zipped = gzip.open(sys.argv[1], "wb")
sock_file = tls.makefile("wb")
del sys.modules["gzip"], sys.modules["ssl"], sys.modules["socket"]
print(outcome(tervox.StreamWriter, zipped))
print(outcome(tervox.StreamWriter, sock_file))
print(outcome(tervox.StreamReader, _pyio.open(sys.argv[1], "r")))
print(outcome(tervox.StreamReader, _pyio.open(sys.argv[1], "rb")))
b.setblocking(False)
try:
    print(b.recv(100))
except BlockingIOError:
    print("nothing in the clear")
"""


def test_refusals_hold_whatever_sys_modules_holds(tmp_path):
    from helpers import run_script

    assert run_script(MODULES_SWAPPED, str(tmp_path / "f")).splitlines() == [
        "True cannot write a stream through a TLS socket",  # a metaclass that hides the bases hides nothing
        "cannot write a stream through a TLS socket",
        "cannot write a stream into a gzip.GzipFile",
        "cannot write a stream through a TLS socket",
        "cannot read a stream from a text file",
        "cannot read a stream from a _pyio.BufferedReader",
        "nothing in the clear",
    ]


@pytest.mark.parametrize("make", [tervox.StreamReader, tervox.StreamWriter])
def test_a_closed_file_object_says_so(make, tmp_path):
    f = open(tmp_path / "f", "wb")
    f.close()
    with pytest.raises(ValueError, match="^I/O operation on closed file"):
        make(f)
    detached = open(tmp_path / "f", "rb")
    detached.detach().close()
    with pytest.raises(ValueError, match="^raw stream has been detached$"):
        make(detached)
    closed = io.BytesIO()
    closed.close()  # never had a descriptor: still the wrong kind of object
    with pytest.raises(TypeError, match="^expected a path"):
        make(closed)


def test_docstrings_say_how_file_objects_are_used():
    reader, writer = (" ".join(cls.__doc__.split()) for cls in (tervox.StreamReader, tervox.StreamWriter))
    assert "``tell()``" in reader and "read ahead" in reader
    assert "flushed before each item" in writer
    for doc in (reader, writer):
        assert "TLS sockets, compressed files (gzip, bz2, lzma) and text files are refused" in doc
        assert "used on the thread that created it" in doc


# --- limits and stream errors --------------------------------------------------------------------

def test_descriptor_limit():
    t = tensor()
    n = t.descriptor.encoded_len
    data = encoded([t, t])
    assert len(list(tervox.StreamReader(data, max_descriptor_bytes=n))) == 2
    r = tervox.StreamReader(data, max_descriptor_bytes=0)
    with pytest.raises(StreamError, match=f"^frame too large: descriptor = {n}, limit = 0$"):
        next(r)
    with pytest.raises(StreamError, match=f"^frame too large: descriptor = {n}, limit = {n - 1}$"):
        next(tervox.StreamReader(data, max_descriptor_bytes=n - 1))


def test_buffer_limit():
    data = encoded([tensor(0), tensor(1)])
    r = tervox.StreamReader(data, max_buffer_bytes=0)
    assert next(r).size == 0  # an empty buffer is within any limit
    with pytest.raises(StreamError, match="^frame too large: buffer = 4, limit = 0$"):
        next(r)
    assert len(list(tervox.StreamReader(data, max_buffer_bytes=4))) == 2


def test_composite_depth_limit():
    inner = tervox.Composite("group", shape=[4], dtype=F32, members=[tensor()])
    outer = tervox.Composite("group", shape=[4], dtype=F32, members=[inner])
    r = tervox.StreamReader(encoded([tensor(), inner]), max_composite_depth=0)
    assert isinstance(next(r), tervox.Tensor)  # plain tensors still read
    with pytest.raises(StreamError, match="^composite nesting too deep: exceeded limit of 0$"):
        next(r)
    assert list(tervox.StreamReader(encoded([inner]), max_composite_depth=1)) == [inner]
    with pytest.raises(StreamError, match="^composite nesting too deep: exceeded limit of 1$"):
        list(tervox.StreamReader(encoded([outer]), max_composite_depth=1))
    assert list(tervox.StreamReader(encoded([outer]), max_composite_depth=2)) == [outer]


def test_composites_nest_no_deeper_than_a_composite_can():
    t = tensor()
    head = tervox.Composite("group", shape=[4], dtype=F32, members=[t]).descriptor.encode()
    for levels, ok in ((64, True), (65, False)):
        data = head * levels + encoded([t])
        r = tervox.StreamReader(data, max_composite_depth=2**64 - 1)
        if ok:
            (deep,) = r
            assert "Composite" in repr(deep) and len(encoded([deep])) == len(data)
        else:
            with pytest.raises(StreamError, match="^composite nesting too deep: exceeded limit of 64$"):
                next(r)


def synced_stream(n, mode):
    """The stream of one cuda tensor of n float32 whose buffer has sync mode byte `mode`."""
    data = encoded([tensor(n, device=tervox.device.cuda)])
    size = tensor(n).descriptor.encoded_len
    for i in range(size):  # the one byte that changes buffer 0's sync mode
        patched = bytearray(data)
        patched[i] = mode
        try:
            d = tervox.Descriptor.decode(bytes(patched[:size]))
        except IDE:
            continue
        if d.buffer_handles[0].sync_mode != "producer_synced":
            return bytes(patched)
    raise AssertionError("no sync mode byte found")


def test_cross_machine_sync_modes():
    data = synced_stream(4, 1)
    (event,) = tervox.StreamReader(data)
    assert event.buffer_handles[0].sync_mode == "event"
    text = "^buffer\\[0\\] sync_mode 0x01 is invalid for cross-machine transport \\(must be 0x00 ProducerSynced\\)$"
    with pytest.raises(StreamError, match=text):
        next(tervox.StreamReader(data, cross_machine=True))
    w = tervox.StreamWriter(cross_machine=True)
    w.write(tensor())
    with pytest.raises(StreamError, match=text):
        w.write(event)
    assert w.getvalue() == encoded([tensor()])  # nothing of the refused item
    plain = tervox.StreamWriter()
    plain.write(event)
    assert plain.getvalue() == data


def test_damaged_streams():
    t = tensor()
    whole = encoded([t, t])
    r = tervox.StreamReader(whole[:-1])
    assert next(r).descriptor == t.descriptor  # the item before the cut
    with pytest.raises(StreamError, match="^unexpected end of stream$"):
        next(r)
    with pytest.raises(IDE, match=r"^invalid magic: expected 54 56 4F 58, got \[58, 56, 4F, 58\]$"):
        next(tervox.StreamReader(b"X" + whole[1:]))
    with pytest.raises(StreamError, match="^invalid frame header: descriptor_length 9 is below minimum 10$"):
        next(tervox.StreamReader(b"TVOX\x01\x00\x09\x00\x00\x00"))
    head = tervox.Composite("group", shape=[4], dtype=F32, members=[t, t]).descriptor.encode()
    with pytest.raises(StreamError, match="^torn composite: head declares 2 member\\(s\\), stream ended after 1$"):
        next(tervox.StreamReader(head + encoded([t])))


READ_BROKEN = ("^this stream is broken: an earlier read stopped part-way through an item \\({}\\); "
               "no later item can be found in it$")


def test_a_refusal_inside_an_item_breaks_the_reader_and_the_end_does_not(tmp_path):
    # The refused item's descriptor was consumed: what follows would be taken for an item.
    r = tervox.StreamReader(synced_stream(0, 2) + encoded([tensor()]), cross_machine=True)
    with pytest.raises(StreamError, match="^buffer\\[0\\] sync_mode 0x02 is invalid"):
        next(r)
    for _ in range(2):
        with pytest.raises(StreamError, match=READ_BROKEN.format(r"buffer\[0\] sync_mode 0x02 is invalid .*")):
            next(r)
    # After the end of a file, what was appended since is read.
    path = tmp_path / "grows.tvs"
    path.write_bytes(encoded([tensor()]))
    r = tervox.StreamReader(str(path))
    assert len(list(r)) == 1
    with open(path, "ab") as f:
        f.write(encoded([tensor(2)]))
    assert [t.shape for t in r] == [(2,)]


def test_platform_errors_are_file_errors(tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY)
    try:
        with pytest.raises(FileError, match=r"^Is a directory \(os error 21\)$"):
            next(tervox.StreamReader(FakeFile(fd)))
    finally:
        os.close(fd)
    rfd, wfd = os.pipe()
    os.close(rfd)
    with os.fdopen(wfd, "wb") as wf:
        w = tervox.StreamWriter(wf)
        with pytest.raises(FileError, match=r"^Broken pipe \(os error 32\)$"):
            w.write(tensor())


# --- a write that fails part-way -----------------------------------------------------------------

BROKEN = r"^this stream is broken: an earlier write stopped part-way through an item \(Broken pipe \(os error 32\)\); create a new StreamWriter to write more$"


def test_a_write_that_fails_part_way_breaks_the_writer():
    """The peer goes after reading part of a 1 MiB item: every later write and the finish are
    refused, so nothing is ever read as the rest of the torn item."""
    a, b = socket.socketpair()
    got = bytearray()

    def read_part_then_go():
        while len(got) < 100000:
            got.extend(b.recv(65536))
        b.close()
    t, errors = in_thread(read_part_then_go)
    w = tervox.StreamWriter(a)
    with pytest.raises((FileError, StreamError)) as first:
        w.write(tensor(1 << 18))
    t.join()
    assert not errors and 100000 <= len(got) < (1 << 20)
    assert re.match(r"^(Broken pipe \(os error 32\)|Connection reset by peer \(os error 104\))$", str(first.value))
    text = BROKEN.replace("Broken pipe \\(os error 32\\)", re.escape(str(first.value)))
    for call in (lambda: w.write(tensor()), lambda: w.write_composite(group_of(tensor())),
                 lambda: w.write(group_of(tensor())), w.finish):
        with pytest.raises(StreamError, match=text):
            call()
    w.finish()  # finished now: the second finish does nothing
    a.close()


def cut_by_a_signal(sock):
    """Raises KeyboardInterrupt from a handler once the write has sent part of its item."""
    def handler(signum, frame):
        raise KeyboardInterrupt
    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.1)
    return lambda: (signal.setitimer(signal.ITIMER_REAL, 0), signal.signal(signal.SIGALRM, old))


def cut_by_the_peer(sock):
    """The peer reads part of the item, then goes."""
    def read_part_then_go():
        got = 0
        while got < 100000:
            got += len(sock.recv(65536))
        sock.close()
    t, errors = in_thread(read_part_then_go)
    return lambda: (t.join(), errors and errors.pop())


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
@pytest.mark.parametrize("cut,raised", [(cut_by_a_signal, KeyboardInterrupt), (cut_by_the_peer, FileError)],
                         ids=["signal", "peer_gone"])
def test_a_with_block_whose_write_was_cut_raises_that_failure(cut, raised):
    """The failure that tore the item leaves the with block as itself: the exit does not put the
    broken stream's error over it (an interrupt would otherwise arrive as an ordinary error)."""
    item = tervox.Tensor(bytes(8 << 20), F32, [2 << 20])
    a, b = socket.socketpair()
    with a, b:
        restore = cut(b)
        try:
            with pytest.raises(raised):
                with tervox.StreamWriter(a) as w:
                    w.write(item)
        finally:
            restore()
        with pytest.raises(StreamError, match="has been finished"):
            w.write(tensor())
    w.finish()


def test_a_write_refused_before_its_first_byte_leaves_the_writer_usable():
    rfd, wfd = os.pipe()
    os.close(rfd)
    with os.fdopen(wfd, "wb") as wf:
        w = tervox.StreamWriter(wf)
        for _ in range(2):  # nothing went out, so nothing is torn: the same failure again
            with pytest.raises(FileError, match=r"^Broken pipe \(os error 32\)$"):
                w.write(tensor())
        w.finish()


def group_of(*members):
    return tervox.Composite("group", shape=[4], dtype=F32, members=list(members))


def unencodable():
    return tervox.Tensor(bytes(7), F32, [2, 2], layout=tervox.UnknownLayout(0x0C, b"xy"))


def event_tensor():
    (event,) = tervox.StreamReader(synced_stream(4, 1))
    return event


@pytest.mark.parametrize("cross_machine,members,exc,text", [
    (False, lambda: [tensor(4), unencodable()], IDE, "^unknown layout tag: 0x0C"),
    (False, lambda: [tensor(4), group_of(tensor(4), unencodable())], IDE, "^unknown layout tag: 0x0C"),
    (True, lambda: [tensor(4), event_tensor()], StreamError, r"^buffer\[0\] sync_mode 0x01 is invalid"),
], ids=["member", "nested_member", "cross_machine"])
def test_a_refused_composite_writes_nothing(cross_machine, members, exc, text):
    w = tervox.StreamWriter(cross_machine=cross_machine)
    w.write(tensor(1))
    before = w.getvalue()
    with pytest.raises(exc, match=text):
        w.write(tervox.Composite("group", shape=[4], dtype=F32, members=members()))
    assert w.getvalue() == before
    w.write(tensor(2))
    assert [x.shape for x in tervox.StreamReader(w.getvalue())] == [(1,), (2,)]


ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(ASAN, reason="an address-space limit cannot be set under the sanitizer")
def test_an_in_memory_append_that_cannot_grow_leaves_the_stream_as_it_was():
    script = """
import resource, tervox
big = tervox.zeros([256 << 20], dtype=tervox.uint8)  # fresh zero pages: address space only
small = tervox.Tensor(bytes(16), tervox.float32, [4])
w = tervox.StreamWriter()
w.write(small)
vm = next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmSize')) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (128 << 20), resource.RLIM_INFINITY))
try:
    w.write(big)
except MemoryError as e:
    print("MemoryError:", e)
w.write(small)
print([t.shape for t in tervox.StreamReader(w.getvalue())])
"""
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout
    assert out.splitlines() == ["MemoryError: not enough memory to add the item to the in-memory stream",
                                "[(4,), (4,)]"]


# --- waiting, signals and threads ---------------------------------------------------------------

def test_non_blocking_descriptors_and_timeouts_that_hold_never_cut_an_item():
    data = encoded([tensor(100000)])
    a, b = socket.socketpair()
    with a, b:
        b.setblocking(False)  # a timeout of 0.0: waited on without a limit
        a.settimeout(30)  # non-blocking underneath; each wait for room is far shorter

        def send():
            time.sleep(0.1)
            with tervox.StreamWriter(a) as w:  # far more than the socket buffers at once
                w.write(tensor(100000))
            a.shutdown(socket.SHUT_WR)
        t, errors = in_thread(send)
        got = list(tervox.StreamReader(b))
        t.join()
    assert not errors
    assert encoded(got) == data


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
def test_a_signal_handler_that_raises_stops_a_blocked_read():
    rfd, wfd = os.pipe()
    with os.fdopen(rfd, "rb") as rf, os.fdopen(wfd, "wb") as wf:
        r = tervox.StreamReader(rf)
        calls = []

        def handler(signum, frame):
            calls.append(signum)
            if len(calls) == 1:
                return  # a handler that returns: the read goes on
            if len(calls) == 2:
                r.close()  # the reader is in use: refused, and that exception stops the read
            raise KeyError("stop")

        old = signal.signal(signal.SIGALRM, handler)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                next(r)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)
        assert len(calls) == 2
        wf.write(encoded([tensor()]))
        wf.flush()
        assert next(r).descriptor == tensor().descriptor  # nothing was consumed by the stop


def internal_fault_of(fn):
    t, errors = in_thread(fn)
    t.join()
    assert len(errors) == 1
    assert type(errors[0]).__name__ == "InternalFault"
    return str(errors[0])


def test_objects_are_bound_to_their_thread():
    r = tervox.StreamReader(encoded([tensor()]))
    w = tervox.StreamWriter()
    assert "StreamReader is bound to the thread that created it" in internal_fault_of(lambda: next(r))
    assert "bound to the thread" in internal_fault_of(lambda: iter(r))
    assert "StreamWriter is bound to the thread that created it" in internal_fault_of(lambda: w.write(tensor()))
    assert "bound to the thread" in internal_fault_of(w.getvalue)
    assert "bound to the thread" in internal_fault_of(w.finish)
    assert len(list(r)) == 1  # still usable where it was made
    w.write(tensor())


def test_dropped_on_another_thread_still_closes_its_descriptor():
    a, b = socket.socketpair()
    with a, b:
        before = open_fds()
        holder = [tervox.StreamReader(b), tervox.StreamWriter(a)]
        assert open_fds() == before + 2
        # Earlier tests' garbage goes first: a collection that the thread below happens to start
        # would report their stream objects too.
        gc.collect()
        seen = []
        old = sys.unraisablehook
        sys.unraisablehook = seen.append
        try:
            t = threading.Thread(target=holder.clear)
            t.start()
            t.join()
            gc.collect()
        finally:
            sys.unraisablehook = old
        assert open_fds() == before
    assert [type(u.exc_value) for u in seen] == [RuntimeError, RuntimeError]
    assert "dropped on a thread other than the one that created it; its resources were released there" in str(
        seen[0].exc_value)


# --- the test extension's copy: stores and memory the host may not read ------------------------

@pytest.fixture(scope="module")
def bt():
    return pytest.importorskip("_tervox_bindtest")


def test_read_buffers_are_aligned_stores_of_their_own(bt):
    source = bytearray(pattern(3 * 2**20 + 5))
    w = bt.StreamWriter()
    w.write(bt.borrowed_tensor(source, 0x00, 0x00))
    (got,) = bt.StreamReader(w.getvalue())
    address, data = bt.tensor_store(got, 0)
    assert address % 64 == 0 and data == bytes(source)


def test_memory_the_host_may_not_read_is_refused(bt):
    cuda = bt.borrowed_tensor(bytearray(b"device bytes"), 0x01, 0x00)
    w = bt.StreamWriter()
    with pytest.raises(NotImplementedError) as e:
        w.write(cuda)
    assert type(e.value).__name__ == "UnsupportedError"
    assert str(e.value).startswith("tervox.StreamWriter.write() cannot read buffer 0: it is not in host memory (device ")
    group = bt.Composite("group", shape=[12], dtype=cuda.dtype, members=[cuda])
    with pytest.raises(NotImplementedError, match="^tervox.StreamWriter.write\\(\\) cannot read buffer 0"):
        w.write_composite(group)
    assert w.getvalue() == b""
    pinned = bt.borrowed_tensor(bytearray(b"pinned bytes"), 0x01, 0x01)
    w.write(pinned)
    assert w.getvalue().endswith(b"pinned bytes")
