"""Streams stopped part-way or fed by the wrong peer: signal handlers, socket timeouts, Ctrl-C
during a transfer that keeps flowing, peers of another protocol or socket type; and what the
stream classes do with the interpreter lock and with memory."""

import os
import socket
import struct
import sys
import threading
import time

import pytest

import tervox
from helpers import run_script

StreamError = tervox.StreamError
ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

READ_BROKEN = ("this stream is broken: an earlier read stopped part-way through an item ({}); "
               "no later item can be found in it")
WRITE_BROKEN = ("this stream is broken: an earlier write stopped part-way through an item ({}); "
                "create a new StreamWriter to write more")


def tensor(n=4, seed=1):
    return tervox.Tensor(bytes((i * 7 + seed) & 0xFF for i in range(4 * n)), tervox.float32, [n])


def encoded(items):
    w = tervox.StreamWriter()
    for item in items:
        w.write(item)
    return w.getvalue()


# What the child scripts below share.
ENCODED = """
import os, signal, socket, sys, threading, time, tervox

def encoded(*items):
    w = tervox.StreamWriter()
    for item in items:
        w.write(item)
    return w.getvalue()
"""


def child_lines(script, *args, timeout=60):
    return run_script(script, *args, timeout=timeout).splitlines()


# --- a read stopped inside an item ---------------------------------------------------------------

TORN_BY_A_SIGNAL = ENCODED + """
enc = encoded
inner = tervox.Tensor(b"EVIL" * 4, tervox.uint8, [16])
payload = bytes(1000) + enc(inner)
data = enc(tervox.Tensor(payload, tervox.uint8, [len(payload)]))
cut = len(data) - len(enc(inner))

class Timeout(Exception):
    pass

def on_alarm(signum, frame):
    raise Timeout

signal.signal(signal.SIGALRM, on_alarm)
r, w = os.pipe()
os.write(w, data[:cut])  # a slow peer
reader = tervox.StreamReader(open(r, "rb", buffering=0))
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    next(reader)
except Timeout:
    print("stopped")
os.write(w, data[cut:])
os.close(w)
for _ in range(2):
    try:
        print([t.shape for t in reader])
    except tervox.StreamError as e:
        print(e)
"""


def test_a_read_stopped_inside_an_item_breaks_the_reader():
    """The rest of the torn item is never taken for an item of its own (a tensor of b"EVIL")."""
    broken = READ_BROKEN.format("Interrupted system call (os error 4)")
    assert child_lines(TORN_BY_A_SIGNAL) == ["stopped", broken, broken]


def test_a_poll_loop_with_a_timeout_reads_every_item():
    """Timeouts before an item's first byte leave the reader as it was."""
    items = [tensor(4, seed) for seed in range(4)]
    a, b = socket.socketpair()
    with a, b:
        b.settimeout(0.05)
        reader = tervox.StreamReader(b)

        def send():  # each item whole, after a pause longer than the reader's timeout
            for item in items:
                time.sleep(0.15)
                a.sendall(encoded([item]))
            a.shutdown(socket.SHUT_WR)

        sender = threading.Thread(target=send)
        sender.start()
        got, timeouts = [], 0
        while True:
            try:
                got.append(next(reader))
            except TimeoutError as e:
                assert str(e) == "timed out"
                timeouts += 1
            except StopIteration:
                break
        sender.join()
    assert timeouts >= len(items)
    assert encoded(got) == encoded(items)


# --- socket timeouts -----------------------------------------------------------------------------

TIMEOUTS = ENCODED + """
def attempt(call):
    try:
        call()
        return "done"
    except BaseException as e:
        return f"{type(e).__name__}: {e}"

def drain(sock):
    sock.setblocking(False)
    try:
        while sock.recv(1 << 20):
            pass
    except BlockingIOError:
        pass
    sock.setblocking(True)

small = tervox.Tensor(bytes(16), tervox.float32, [4])
if sys.argv[1] in ("read", "makefile"):
    a, b = socket.socketpair()
    b.settimeout(0.1)
    reader = tervox.StreamReader(b if sys.argv[1] == "read" else b.makefile("rb"))
    print(attempt(lambda: next(reader)))  # nothing comes
    data = encoded(small)
    a.sendall(data)
    print(attempt(lambda: next(reader)))  # the reader was left as it was
    a.sendall(data[:30])
    print(attempt(lambda: next(reader)))  # part of an item, then nothing
    a.sendall(data[30:])
    print(attempt(lambda: next(reader)))
else:
    a, b = socket.socketpair()
    a.settimeout(0.1)
    writer = tervox.StreamWriter(a)
    a.setblocking(False)  # the writer keeps the timeout it read
    for size in (1 << 16, 1):  # the peer never reads: fill its buffers to the last byte
        while attempt(lambda: a.send(bytes(size))) == "done":
            pass
    print(attempt(lambda: writer.write(small)))  # no room for the first byte
    drain(b)
    print(attempt(lambda: writer.write(small)))  # the writer was left as it was
    print(attempt(lambda: writer.write(tervox.Tensor(bytes(64 << 20), tervox.uint8, [64 << 20]))))
    print(attempt(lambda: writer.write(small)))
"""


@pytest.mark.parametrize("source", ["read", "makefile"])  # the socket, or a file made by its makefile()
def test_a_socket_timeout_bounds_each_wait_of_a_read(source):
    assert child_lines(TIMEOUTS, source) == [
        "TimeoutError: timed out", "done", "TimeoutError: timed out", "StreamError: " + READ_BROKEN.format("timed out")]


def test_a_socket_timeout_bounds_each_wait_of_a_write():
    assert child_lines(TIMEOUTS, "write") == [
        "TimeoutError: timed out", "done", "TimeoutError: timed out", "StreamError: " + WRITE_BROKEN.format("timed out")]


# --- Ctrl-C while a transfer keeps flowing -------------------------------------------------------

CTRL_C = """
import signal, subprocess, sys, threading, time, tervox
N = 1 << 30
if sys.argv[1] == "read":
    feed = "import sys, tervox; w = tervox.StreamWriter(sys.stdout.buffer); w.write(tervox.zeros([1 << 30], dtype=tervox.uint8))"
    peer = subprocess.Popen([sys.executable, "-c", feed], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    call = lambda: next(tervox.StreamReader(peer.stdout))
else:
    peer = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    writer = tervox.StreamWriter(peer.stdin)
    item = tervox.zeros([N], dtype=tervox.uint8)  # zero pages: no memory until touched
    call = lambda: writer.write(item)
sent = []

def interrupt():
    sent.append(time.monotonic())
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

threading.Timer(0.15, interrupt).start()
try:
    call()
    print("completed")
except KeyboardInterrupt:
    print(f"{time.monotonic() - sent[0]:.3f}")
peer.kill()
"""


@pytest.mark.parametrize("direction", ["read", "write"])
def test_ctrl_c_stops_a_flowing_transfer_of_a_large_item(direction):
    """The peer keeps pace, so the descriptor is never idle; the handler still runs soon."""
    (line,) = child_lines(CTRL_C, direction, timeout=120)
    assert line != "completed"
    assert float(line) < 1.0  # a whole 1 GiB item takes seconds; sanitizer builds are slower


# --- peers that are not tervox streams ----------------------------------------------------------

WRONG_PEER = """
import socket, tervox
for data in (b"HELO\\x01\\x00" + (4096).to_bytes(4, "little") + b"hello?\\n", b"HELO", b"TVOX\\x07\\x00"):
    a, b = socket.socketpair()
    a.sendall(data)  # and the peer stays, waiting for an answer
    try:
        next(tervox.StreamReader(b))
    except tervox.InvalidDescriptorError as e:
        print(e)
"""


def test_a_peer_of_another_protocol_is_refused_at_once():
    assert child_lines(WRONG_PEER, timeout=30) == [
        "invalid magic: expected 54 56 4F 58, got [48, 45, 4C, 4F]",
        "invalid magic: expected 54 56 4F 58, got [48, 45, 4C, 4F]",
        "unsupported descriptor version 7.0",
    ]


@pytest.mark.parametrize("kind,name", [(socket.SOCK_DGRAM, "a datagram (SOCK_DGRAM)"),
                                       (socket.SOCK_SEQPACKET, "a sequenced-packet (SOCK_SEQPACKET)")])
@pytest.mark.parametrize("cls", [tervox.StreamReader, tervox.StreamWriter])
def test_a_socket_that_is_not_a_stream_socket_is_refused(cls, kind, name):
    a, b = socket.socketpair(socket.AF_UNIX, kind)
    with a, b:
        before = len(os.listdir("/proc/self/fd"))
        with pytest.raises(ValueError) as e:
            cls(a)
        assert str(e.value) == (f"a tervox stream needs a stream socket (SOCK_STREAM); this is {name} socket, "
                                "whose messages a byte stream would cut apart")
        assert len(os.listdir("/proc/self/fd")) == before  # our duplicate is closed, the caller's kept
        a.send(b"still open")


# --- a descriptor that fails for good -----------------------------------------------------------

def reset_connection(payload):
    """A TCP connection on 127.0.0.1 whose peer sends `payload`, then resets it; our end."""
    with socket.create_server(("127.0.0.1", 0)) as server:
        ours = socket.create_connection(server.getsockname())
        peer, _ = server.accept()
    peer.sendall(payload)
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    peer.close()
    time.sleep(0.05)  # the reset has arrived
    return ours


class Directory:
    """An object whose descriptor fails every read (EISDIR)."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY)

    def fileno(self):
        return self.fd


def test_a_descriptor_failure_before_an_item_is_final_for_the_reader(tmp_path):
    sock = reset_connection(encoded([tensor(), tensor(2)]))
    with sock, tervox.StreamReader(sock) as r:
        assert [next(r).shape for _ in range(2)] == [(4,), (2,)]
        for _ in range(3):  # the same failure, never a clean end
            with pytest.raises(tervox.FileError, match=r"^Connection reset by peer \(os error 104\)$"):
                next(r)
    d = Directory(tmp_path)
    r = tervox.StreamReader(d)
    for _ in range(2):
        with pytest.raises(tervox.FileError, match=r"^Is a directory \(os error 21\)$"):
            next(r)
    r.close()
    os.close(d.fd)


def test_a_descriptor_failure_before_an_item_is_final_for_the_writer():
    sock = reset_connection(b"")
    with sock:
        w = tervox.StreamWriter(sock)
        for _ in range(3):  # the reset itself each time, not what the system says of the dead connection next
            with pytest.raises(tervox.FileError, match=r"^Connection reset by peer \(os error 104\)$"):
                w.write(tensor())


# --- the interpreter lock ------------------------------------------------------------------------

# With a switch interval far longer than the test, another thread runs only when this one gives
# the lock up: its mark says whether the call did.
RELEASED_DURING = ENCODED + """
sys.setswitchinterval(1000)
marks = []

def released_during(call):
    go = threading.Event()
    other = threading.Thread(target=lambda: (go.wait(), marks.append(1)))
    other.start()
    marks.clear()
    go.set()
    call()
    seen = len(marks)
    other.join()
    return seen
"""

LOCK = RELEASED_DURING + """
small = tervox.Tensor(bytes(16), tervox.float32, [4])
a, b = socket.socketpair()
writer, reader = tervox.StreamWriter(a), tervox.StreamReader(b)
print("small write and read", released_during(lambda: (writer.write(small), next(reader))))
"""


def test_a_small_item_at_hand_keeps_the_interpreter_lock():
    assert child_lines(LOCK) == ["small write and read 0"]


WAIT_RELEASES = """
import socket, sys, threading, time, tervox
sys.setswitchinterval(1000)
small = tervox.Tensor(bytes(16), tervox.float32, [4])
a, b = socket.socketpair()
reader = tervox.StreamReader(b)

def send_later():  # can run only while the reader waits without the lock
    time.sleep(0.1)
    w = tervox.StreamWriter(a)
    w.write(small)
    w.finish()

threading.Thread(target=send_later).start()
print(next(reader).shape)
"""


def test_a_read_that_must_wait_gives_the_lock_up():
    assert child_lines(WAIT_RELEASES, timeout=30) == ["(4,)"]


COPIES = RELEASED_DURING + """
w = tervox.StreamWriter()
w.write(tervox.zeros([256 << 20], dtype=tervox.uint8))
data = []
print("getvalue", released_during(lambda: data.append(w.getvalue())))
print("reader", released_during(lambda: tervox.StreamReader(data[0])))
small = tervox.StreamWriter()
small.write(tervox.Tensor(bytes(16), tervox.float32, [4]))
print("small getvalue", released_during(small.getvalue))
grown = tervox.StreamWriter()
grown.write(tervox.zeros([64 << 20], dtype=tervox.uint8))  # the list holds exactly this item
tiny = tervox.Tensor(bytes(16), tervox.float32, [4])
print("small write that regrows", released_during(lambda: grown.write(tiny)))
print("small write", released_during(lambda: grown.write(tiny)))
"""


def test_large_in_memory_copies_give_the_lock_up():
    assert child_lines(COPIES) == ["getvalue 1", "reader 1", "small getvalue 0", "small write that regrows 1",
                                   "small write 0"]


# --- sources and memory --------------------------------------------------------------------------

def test_any_contiguous_buffer_is_stream_data():
    np = pytest.importorskip("numpy")
    data = encoded([tensor(), tensor(64, 2)])  # bytes above 127: an int8 item would be negative
    sources = [memoryview(data), bytearray(data), np.frombuffer(data, dtype=np.uint8),
               np.frombuffer(data, dtype=np.int8),  # its bytes, as bytes(array) gives them
               memoryview(bytes(x for b in data for x in (b, 0)))[::2]]  # not contiguous: item by item
    for source in sources:
        assert encoded(list(tervox.StreamReader(source))) == data


MANY_MEMBERS = """
import resource, sys, tervox
path = sys.argv[1]
leaf = tervox.Tensor(bytes(4), tervox.float32, [1])
group = tervox.Composite("group", shape=[1], dtype=tervox.float32, members=[leaf] * 300_000)
with tervox.StreamWriter(path) as w:
    w.write(group)
vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), resource.RLIM_INFINITY))
for call in (lambda: next(tervox.StreamReader(path)), lambda: tervox.StreamWriter("/dev/null").write(group)):
    try:
        call()
        print("done")
    except MemoryError as e:
        print("MemoryError:", e)
"""


@pytest.mark.skipif(ASAN, reason="an address-space limit cannot be set under the sanitizer")
def test_a_composite_too_large_for_memory_says_so(tmp_path):
    assert child_lines(MANY_MEMBERS, tmp_path / "many.tvs", timeout=120) == [
        "MemoryError: not enough memory to hold the item read from the stream",
        "MemoryError: not enough memory to write the item to the stream",
    ]
