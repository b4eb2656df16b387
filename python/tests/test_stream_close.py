"""Closing a stream's descriptor may wait (a TCP socket lingering over unsent bytes): every way a
stream object lets its descriptor go gives the interpreter lock up first, so other threads run."""

import gc
import socket
import struct
import threading
import time

import pytest

import tervox

LINGER_S = 6  # what a close holding the lock would stop every other thread for
LATE_S = 1.5  # the most the ticking thread may fall behind


def small_pair():
    """A loopback TCP connection whose buffers are small, so that little fills them."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        ours = socket.socket()
        ours.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        ours.connect(listener.getsockname())
        peer, _ = listener.accept()
    return ours, peer


def fill(sock):
    sock.setblocking(False)
    try:
        while True:
            sock.send(bytes(65536))
    except BlockingIOError:
        pass
    sock.setblocking(True)


def linger_and_leave(sock):
    """The stream's duplicate becomes the last descriptor of a socket that lingers."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, LINGER_S))
    sock.close()


def big_tensor():
    return tervox.Tensor(bytes(8 << 20), tervox.uint8, [8 << 20])


def lateness(prepare, release, peer):
    """How far a thread ticking every 10 ms falls behind while `release` lets the descriptor go.
    The ticking thread drains the peer after a while, which ends the linger."""
    state = prepare()
    gaps = []
    ticking = threading.Event()
    stop = threading.Event()

    def tick():
        last = time.monotonic()
        ticks = 0
        peer.setblocking(False)
        while not stop.is_set():
            time.sleep(0.01)
            now = time.monotonic()
            gaps.append(now - last)
            last = now
            ticks += 1
            if ticks == 3:
                ticking.set()
            if ticks > 30:
                try:
                    while peer.recv(1 << 20):
                        pass
                except (BlockingIOError, ConnectionError):
                    pass
        gaps.append(time.monotonic() - last)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        assert ticking.wait(10)
        started = time.monotonic()
        release(state)
        took = time.monotonic() - started
    finally:
        stop.set()
        ticker.join()
    assert took > 0.2  # the release did wait for the peer
    return max(gaps)


def broken_writer(ours):
    """A writer whose item went out in part before its socket's timeout: broken, with the rest of
    the item unsent."""
    ours.settimeout(0.3)
    w = tervox.StreamWriter(ours)
    with pytest.raises(TimeoutError):
        w.write(big_tensor())
    linger_and_leave(ours)
    return w


def unfinished_writer(ours):
    w = tervox.StreamWriter(ours)
    fill(ours)
    linger_and_leave(ours)
    return w


def open_reader(ours):
    r = tervox.StreamReader(ours)
    fill(ours)
    linger_and_leave(ours)
    return r


def drop(holder):
    holder.clear()


def collect(holder):
    cycle = [holder.pop()]
    cycle.append(cycle)
    del cycle
    gc.collect()


def exit_after_raise(holder):
    with pytest.raises(KeyError):
        with holder.pop():
            raise KeyError("the block's own error")


def finish_broken(holder):
    with pytest.raises(tervox.StreamError, match="broken"):
        holder[0].finish()


CASES = {
    "writer dropped unfinished": (unfinished_writer, drop),
    "writer collected unfinished": (unfinished_writer, collect),
    "writer exit after a broken write": (broken_writer, exit_after_raise),
    "writer finish after a broken write": (broken_writer, finish_broken),
    "reader close": (open_reader, lambda h: h[0].close()),
    "reader exit": (open_reader, lambda h: h.pop().__exit__(None, None, None)),
    "reader dropped": (open_reader, drop),
}


@pytest.mark.parametrize("case", CASES)
def test_letting_a_lingering_socket_go_leaves_other_threads_running(case):
    make, release = CASES[case]
    ours, peer = small_pair()
    with peer:
        late = lateness(lambda: [make(ours)], release, peer)
    assert late < LATE_S, f"another thread stopped for {late:.2f} s"
