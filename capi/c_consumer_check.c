/* A consumer written in C against the public header alone, called from capi_test.cpp: it walks a
 * context and a buffer list as a capsule consumer would and releases everything. */
#include <stddef.h>
#include <stdint.h>

#include "tervox.h"

int c_consumer_walk(const uint8_t* descriptor, size_t descriptor_len, uint64_t* dims, size_t dims_capacity,
                    int* releases);

static void count_release(void* data, void* release_ctx) {
  (void)data;
  ++*(int*)release_ctx;
}

static void count_owner(void* owner) { ++*(int*)owner; }

/* Returns the rank, or the first failing status. `releases` counts every callback that ran. */
int c_consumer_walk(const uint8_t* descriptor, size_t descriptor_len, uint64_t* dims, size_t dims_capacity,
                    int* releases) {
  static unsigned char storage[128] __attribute__((aligned(64)));
  TervoxBufferList* list = NULL;
  TervoxBuffer* buffer = NULL;
  TervoxTensorContext* ctx = NULL;
  TervoxDescriptor* decoded = NULL;
  const uint8_t* bytes = NULL;
  size_t bytes_len = 0;
  size_t len = dims_capacity;
  int32_t abi = 0;
  int i;
  TervoxStatus s;

  if ((s = tervox_buffer_list_new(2, &list)) != TERVOX_OK) return s;
  for (i = 0; i < 2; ++i) {
    s = tervox_buffer_from_ptr(storage + 64 * i, 64, 64, 0, TERVOX_SYNC_PRODUCER_SYNCED, 0, count_release, releases,
                               &buffer);
    if (s != TERVOX_OK) break;
    if ((s = tervox_buffer_list_push(list, buffer)) != TERVOX_OK) {
      tervox_buffer_destroy(buffer);
      break;
    }
  }
  if (s == TERVOX_OK) s = tervox_tensor_context_new(TERVOX_C_ABI_VERSION, descriptor, descriptor_len, releases,
                                                    count_owner, &ctx);
  if (s == TERVOX_OK) s = tervox_tensor_context_abi_version(ctx, &abi);
  if (s == TERVOX_OK && abi != tervox_c_abi_version()) s = TERVOX_ERR_INTERNAL;
  if (s == TERVOX_OK) s = tervox_tensor_context_descriptor(ctx, &bytes, &bytes_len);
  if (s == TERVOX_OK) s = tervox_descriptor_decode(bytes, bytes_len, &decoded);
  if (s == TERVOX_OK) s = tervox_descriptor_shape(decoded, dims, &len);
  if (decoded != NULL) tervox_descriptor_destroy(decoded);
  tervox_tensor_context_destroy(&ctx);
  tervox_buffer_list_destroy(&list);
  if (ctx != NULL || list != NULL) return TERVOX_ERR_INTERNAL;
  return s == TERVOX_OK ? (int)len : s;
}
