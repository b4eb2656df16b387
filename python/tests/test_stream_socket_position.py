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


@pytest.fixture
def pair():
    a, b = socket.socketpair()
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
