#pragma once
// The rules a socket brings to a stream over it.

#include "io/posix_file.hpp"
#include "python/binding/binding.hpp"

namespace tervox::python {

// The rules a socket brings, for a descriptor just taken from `obj`: only a stream socket
// carries a byte stream (ValueError for a datagram, sequenced-packet or raw socket, whose reads
// would cut messages apart), and the timeout of a socket.socket, or of the one beneath a socket
// file (gettimeout(), read now), bounds every wait of the stream on it, as it bounds recv and send.
void apply_socket_rules(binding::Borrowed obj, io::File& file);

}  // namespace tervox::python
