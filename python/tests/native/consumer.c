/* A native consumer of "tervox_tensor" capsules in plain C: it embeds the interpreter, asks two
 * tensors for a capsule, takes each over, reads its descriptor and buffers through tervox.h
 * alone, and releases everything (the context on another thread, without the interpreter lock).
 * Prints "ok" and exits 0 when every check holds; test_native_c_consumer.py builds and runs it. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tervox.h"

#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      if (PyErr_Occurred()) PyErr_Print();                             \
      exit(1);                                                         \
    }                                                                  \
  } while (0)

static const char kSetup[] =
    "import struct, tervox\n"
    "dense = tervox.Tensor(struct.pack('6f', *range(6)), tervox.float32, [2, 3])\n"
    "csr = tervox.Tensor(struct.pack('2f', 1.5, 2.5), tervox.float32, [2, 2], layout=tervox.CsrLayout(2),\n"
    "                    aux_buffers=[struct.pack('2Q', 0, 1), struct.pack('3Q', 0, 1, 2)])\n";

struct Taken {
  TervoxBufferList* list;
  TervoxTensorContext* context;
};

/* Native code may drop a capsule's pieces on any thread: the context's release takes the lock. */
static void* destroy_elsewhere(void* arg) {
  struct Taken* taken = arg;
  CHECK(tervox_tensor_context_destroy(&taken->context) == TERVOX_OK && taken->context == NULL);
  CHECK(tervox_buffer_list_destroy(&taken->list) == TERVOX_OK && taken->list == NULL);
  return NULL;
}

/* Takes a capsule from `tensor` and checks it against the expected shape and buffer sizes. */
static void consume(PyObject* tensor, uint32_t rank, const uint64_t* shape, size_t buffers, const uint64_t* sizes) {
  const Py_ssize_t before = Py_REFCNT(tensor);
  PyObject* capsule = PyObject_CallMethod(tensor, "__tervox__", NULL);
  CHECK(capsule != NULL && PyCapsule_IsValid(capsule, "tervox_tensor"));
  struct Taken taken = {PyCapsule_GetPointer(capsule, "tervox_tensor"), PyCapsule_GetContext(capsule)};
  CHECK(taken.list != NULL && taken.context != NULL);

  int32_t abi = 0;
  CHECK(tervox_tensor_context_abi_version(taken.context, &abi) == TERVOX_OK);
  CHECK(abi == TERVOX_C_ABI_VERSION && abi == tervox_c_abi_version());
  CHECK(PyCapsule_SetName(capsule, "used_tervox_tensor") == 0);
  Py_DECREF(capsule); /* consumed: its destructor leaves the list and context to us */
  CHECK(Py_REFCNT(tensor) == before + 1);

  const uint8_t* bytes = NULL;
  size_t len = 0;
  TervoxDescriptor* descriptor = NULL;
  CHECK(tervox_tensor_context_descriptor(taken.context, &bytes, &len) == TERVOX_OK && len > 0);
  CHECK(tervox_descriptor_decode(bytes, len, &descriptor) == TERVOX_OK);
  uint32_t got_rank = 0, count = 0;
  uint8_t type = 0;
  uint64_t dims[8];
  size_t dims_len = 0;
  CHECK(tervox_descriptor_rank(descriptor, &got_rank) == TERVOX_OK && got_rank == rank);
  CHECK(tervox_descriptor_shape(descriptor, NULL, &dims_len) == TERVOX_ERR_BUFFER_TOO_SMALL && dims_len == rank);
  CHECK(tervox_descriptor_shape(descriptor, dims, &dims_len) == TERVOX_OK);
  CHECK(memcmp(dims, shape, rank * sizeof(uint64_t)) == 0);
  CHECK(tervox_descriptor_element_type_tag(descriptor, &type) == TERVOX_OK && type == 3); /* float32 */
  CHECK(tervox_descriptor_buffer_count(descriptor, &count) == TERVOX_OK && count == buffers);
  CHECK(tervox_descriptor_destroy(descriptor) == TERVOX_OK);

  size_t n = 0;
  CHECK(tervox_buffer_list_len(taken.list, &n) == TERVOX_OK && n == buffers);
  for (size_t i = 0; i < n; ++i) {
    TervoxBuffer* buffer = NULL;
    void* data = NULL;
    uint64_t size = 0;
    uint32_t alignment = 0;
    uint8_t device = 9, sync = 9;
    CHECK(tervox_buffer_list_get(taken.list, i, &buffer) == TERVOX_OK);
    CHECK(tervox_buffer_data_ptr(buffer, &data) == TERVOX_OK && data != NULL);
    CHECK(tervox_buffer_byte_size(buffer, &size) == TERVOX_OK && size == sizes[i]);
    CHECK(tervox_buffer_alignment(buffer, &alignment) == TERVOX_OK && alignment >= 64);
    CHECK((uintptr_t)data % alignment == 0);
    CHECK(tervox_buffer_device_tag(buffer, &device) == TERVOX_OK && device == 0);
    CHECK(tervox_buffer_sync_mode(buffer, &sync) == TERVOX_OK && sync == TERVOX_SYNC_PRODUCER_SYNCED);
    CHECK(tervox_buffer_handoff_producer_synced(buffer) == TERVOX_OK);
    /* Every byte is readable (ASan would report a read past the buffer). */
    volatile uint8_t sum = 0;
    for (uint64_t b = 0; b < size; ++b) sum += ((const uint8_t*)data)[b];
    (void)sum;
  }
  CHECK(tervox_buffer_list_get(taken.list, n, &(TervoxBuffer*){NULL}) == TERVOX_ERR_INDEX_OUT_OF_RANGE);
  if (rank == 2 && buffers == 1) {
    TervoxBuffer* buffer = NULL;
    float* values = NULL;
    CHECK(tervox_buffer_list_get(taken.list, 0, &buffer) == TERVOX_OK);
    CHECK(tervox_buffer_data_ptr(buffer, (void**)&values) == TERVOX_OK && values[5] == 5.0f);
  }

  pthread_t thread;
  Py_BEGIN_ALLOW_THREADS
  CHECK(pthread_create(&thread, NULL, destroy_elsewhere, &taken) == 0);
  CHECK(pthread_join(thread, NULL) == 0);
  Py_END_ALLOW_THREADS
  CHECK(Py_REFCNT(tensor) == before); /* the context's reference is gone */
}

int main(void) {
  Py_Initialize();
  PyObject* globals = PyDict_New();
  CHECK(globals != NULL);
  PyObject* done = PyRun_String(kSetup, Py_file_input, globals, globals);
  CHECK(done != NULL);
  Py_DECREF(done);

  const uint64_t dense_shape[] = {2, 3};
  const uint64_t dense_sizes[] = {24};
  consume(PyDict_GetItemString(globals, "dense"), 2, dense_shape, 1, dense_sizes);
  const uint64_t csr_shape[] = {2, 2};
  const uint64_t csr_sizes[] = {8, 16, 24};
  consume(PyDict_GetItemString(globals, "csr"), 2, csr_shape, 3, csr_sizes);

  /* A capsule dropped unconsumed frees its own pieces. */
  PyObject* dense = PyDict_GetItemString(globals, "dense");
  const Py_ssize_t before = Py_REFCNT(dense);
  PyObject* unused = PyObject_CallMethod(dense, "__tervox__", NULL);
  CHECK(unused != NULL && Py_REFCNT(dense) == before + 1);
  Py_DECREF(unused);
  CHECK(Py_REFCNT(dense) == before);

  Py_DECREF(globals);
  CHECK(Py_FinalizeEx() == 0);
  puts("ok");
  return 0;
}
