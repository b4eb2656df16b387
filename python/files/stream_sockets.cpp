#include "python/files/stream_sockets.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "python/files/stream_file_objects.hpp"

namespace tervox::python {

namespace b = binding;

namespace {

std::string socket_type_name(int type) {
  switch (type) {
    case SOCK_DGRAM: return "a datagram (SOCK_DGRAM)";
    case SOCK_SEQPACKET: return "a sequenced-packet (SOCK_SEQPACKET)";
    case SOCK_RAW: return "a raw (SOCK_RAW)";
    case SOCK_RDM: return "a reliably-delivered-message (SOCK_RDM)";
    default: return b::str_cat("a type ", type);
  }
}

}  // namespace

void apply_socket_rules(b::Borrowed obj, io::File& file) {
  if (const int type = file.socket_type(); type != 0 && type != SOCK_STREAM) {
    b::raise_value_error(b::str_cat("a tervox stream needs a stream socket (SOCK_STREAM); this is ", socket_type_name(type),
                                    " socket, whose messages a byte stream would cut apart"));
  }
  // The socket itself, or the one beneath a socket file (sock.makefile()), whose reads it bounds.
  b::Ref socket;
  for (b::Ref& layer : layers_of(obj)) {
    if (has_base(layer, "_socket.socket")) {
      socket = std::move(layer);
      break;
    }
  }
  if (!socket) return;
  b::Ref timeout = b::check(PyObject_CallMethod(socket.get(), "gettimeout", nullptr));
  if (timeout.get() == Py_None) return;  // blocking: every wait lasts as long as it must
  const double seconds = b::from_py<double>(timeout);
  // 0.0 is a non-blocking socket, waited on as ever.
  if (seconds > 0) {
    file.set_wait_limit(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::min(seconds, 1e9))));
  }
}

}  // namespace tervox::python
