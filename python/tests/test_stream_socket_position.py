"""A StreamReader on a socket takes each item's bytes and nothing more: the caller may read the
socket between items and after the reader is done, and reads what it expects."""

import socket
import struct

import pytest

import tervox


def tensor(i, n=4):
    return tervox.Tensor(struct.pack(f"<{n}f", *range(i, i + n)), tervox.float32, [n])


def item_bytes(t):
    w = tervox.StreamWriter()
    w.write(t)
    return w.getvalue()


def same(got, want):
    return item_bytes(got) == item_bytes(want)  # the descriptor and the buffer's bytes


def loopback_pair():
    with socket.create_server(("127.0.0.1", 0)) as listener:
        a = socket.create_connection(listener.getsockname())
        b, _ = listener.accept()
    return a, b


# A reader looks ahead on a TCP socket and reads a Unix one item by item; neither reads past
# its item.
@pytest.fixture(params=["unix", "tcp"])
def pair(request):
    a, b = socket.socketpair() if request.param == "unix" else loopback_pair()
    with a, b:
        yield a, b


@pytest.mark.parametrize("timeout", [None, 5.0])
def test_bytes_between_items_and_after_the_last_stay_for_the_caller(pair, timeout):
    a, b = pair
    b.settimeout(timeout)
    items = [tensor(0), tensor(10, 8), tensor(20, 1)]
    # Everything is in the socket before the first read, so the reader could see it all.
    a.sendall(item_bytes(items[0]) + b"between" + item_bytes(items[1]) + item_bytes(items[2]) + b"after")
    with tervox.StreamReader(b) as r:
        assert same(next(r), items[0])
        assert b.recv(7) == b"between"
        assert same(next(r), items[1])
        assert same(next(r), items[2])
    assert b.recv(100) == b"after"


def test_an_item_taken_by_another_reader_is_not_read_twice(pair):
    a, b = pair
    items = [tensor(0), tensor(10, 8), tensor(20, 1), tensor(30, 2)]
    a.sendall(b"".join(item_bytes(t) for t in items) + b"after")
    first = tervox.StreamReader(b)
    assert same(next(first), items[0])
    with tervox.StreamReader(b) as second:
        assert same(next(second), items[1])  # the first reader had seen this one ahead
    assert same(next(first), items[2])
    assert same(next(first), items[3])
    first.close()
    assert b.recv(100) == b"after"


def test_a_reader_after_another_took_a_longer_item_leaves_what_follows_its_own(pair):
    a, b = pair
    b.settimeout(2)
    items = [tensor(0, 1), tensor(10, 64), tensor(20, 1)]
    a.sendall(b"".join(item_bytes(t) for t in items) + b"after")
    first = tervox.StreamReader(b)
    assert same(next(first), items[0])
    with tervox.StreamReader(b) as second:
        assert same(next(second), items[1])
    assert same(next(first), items[2])
    first.close()
    assert b.recv(100) == b"after"


# Per item: "1" or "2" one of two readers of the socket, "c" the caller's recv of the item's exact
# bytes. Items alternate between short and long ones, all in the socket before the first read.
@pytest.mark.parametrize("turns", ["1212121", "1c1c1c1", "c11c2c1", "112211c", "1222222", "12c21c2c1", "cc1cc2cc"])
def test_readers_and_the_caller_taking_turns_each_get_the_next_item(pair, turns):
    a, b = pair
    b.settimeout(2)
    items = [tensor(10 * i, (1, 64, 2)[i % 3]) for i in range(len(turns))]
    a.sendall(b"".join(item_bytes(t) for t in items) + b"after")
    readers = {"1": tervox.StreamReader(b), "2": tervox.StreamReader(b)}
    for turn, want in zip(turns, items):
        if turn == "c":
            size = len(item_bytes(want))
            assert b.recv(size, socket.MSG_WAITALL) == item_bytes(want)
        else:
            assert same(next(readers[turn]), want)
    for r in readers.values():
        r.close()
    assert b.recv(100) == b"after"
