/* The C interface of tervox: buffers, buffer lists, decoded descriptors and tensor contexts,
 * the pieces of the "tervox_tensor" capsule that Tensor.__tervox__() returns.
 *
 * Every function returns a TervoxStatus (0 on success, a negative code otherwise), except
 * tervox_c_abi_version. Pointer arguments are checked first: a null required pointer returns
 * TERVOX_ERR_NULL_ARGUMENT and has no other effect. A failed call leaves its outputs unwritten
 * (tervox_descriptor_shape alone always writes the rank). No function needs the Python
 * interpreter, takes a lock or lets a C++ exception reach the caller. Handles have no thread
 * affinity; release callbacks run on the thread that destroys the handle, at most once (a thread
 * ended inside one, as by pthread_exit, unwinds through the destroy call).
 *
 * Consuming a capsule (name "tervox_tensor"):
 *   1. the capsule's pointer is a TervoxBufferList*, its context a TervoxTensorContext*;
 *   2. check tervox_tensor_context_abi_version against TERVOX_C_ABI_VERSION;
 *   3. rename the capsule "used_tervox_tensor": from then on you own the list and the context
 *      and destroy both (tervox_buffer_list_destroy, tervox_tensor_context_destroy);
 *   4. decode the descriptor bytes (tervox_tensor_context_descriptor, tervox_descriptor_decode).
 * A buffer's memory stays valid while the object whose __tervox__ made the capsule is alive;
 * destroying the context releases the capsule's reference to that object (it takes the
 * interpreter lock itself, so any thread may do it; the deleter of a DLPack record made by
 * __dlpack__ does the same). A thread that holds the lock under a sub-interpreter's thread state
 * has the release deferred to the main interpreter. Once the interpreter that made the capsule
 * has begun to shut down, a thread without the lock leaves the reference alone, and once it is
 * finalised every release does, also after a new interpreter was initialised.
 *
 * A thread still waiting for the lock when shutdown begins (or running Python code the release
 * ran) is ended as the interpreter ends its own threads, by pthread_exit: the unwinding passes
 * the destroy call or the deleter and goes on through the caller's frames to the thread's start,
 * so a thread joined from an exit handler ends and the join returns. C frames without unwind
 * tables are passed over (the C library jumps to the thread's start); a C++ frame that cannot
 * be left by unwinding (noexcept) ends the process there, as it would if the thread called
 * PyGILState_Ensure itself.
 */
#ifndef TERVOX_H
#define TERVOX_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define TERVOX_API __attribute__((visibility("default")))
#else
#define TERVOX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t TervoxStatus;

#define TERVOX_OK 0
#define TERVOX_ERR_INVALID_MAGIC (-1)        /* descriptor bytes with a wrong magic */
#define TERVOX_ERR_UNSUPPORTED_VERSION (-2)  /* descriptor of an unsupported version */
#define TERVOX_ERR_INVALID_FORMAT (-3)       /* alignment, shape, rank, layout, length, truncation, ... */
#define TERVOX_ERR_INVALID_TAG (-4)          /* invalid or reserved device tag, memory class, element type */
#define TERVOX_ERR_BUFFER_TOO_SMALL (-5)     /* an output array too small (or missing) for the result */
#define TERVOX_ERR_NULL_ARGUMENT (-6)        /* a required pointer argument is null */
#define TERVOX_ERR_INTERNAL (-7)             /* an internal fault was caught at the boundary */
#define TERVOX_ERR_INVALID_SYNC_MODE (-8)    /* sync mode out of range, or not allowed for a cpu buffer */
#define TERVOX_ERR_HANDOFF_MISMATCH (-9)     /* a handoff check failed */
#define TERVOX_ERR_INVALID_DESCRIPTOR (-10)  /* any other descriptor error */
#define TERVOX_ERR_INDEX_OUT_OF_RANGE (-11)  /* a buffer-list index at or past the end */

/* The version of this interface and of the capsule protocol. */
#define TERVOX_C_ABI_VERSION 4

/* Wire bytes: device tags 0x00 cpu ... 0x08, 0xF0-0xFE private; memory classes 0x00 standard,
 * 0x01 host_pinned, 0x02 unified, 0x03 peer, 0xF0-0xFE private; sync modes below. */
#define TERVOX_SYNC_PRODUCER_SYNCED 0
#define TERVOX_SYNC_EVENT 1
#define TERVOX_SYNC_CONSUMER_STREAM 2

typedef struct TervoxBuffer TervoxBuffer;
typedef struct TervoxBufferList TervoxBufferList;
typedef struct TervoxDescriptor TervoxDescriptor;
typedef struct TervoxTensorContext TervoxTensorContext;

/* Called once with (data, release_ctx) when a buffer is destroyed. */
typedef void (*TervoxBufferReleaseFn)(void* data, void* release_ctx);
/* Called once with the owner pointer when a tensor context is destroyed. */
typedef void (*TervoxOwnerReleaseFn)(void* owner);

/* A device event a consumer waits on (sync mode event). */
typedef struct TervoxDeviceEvent {
  uint64_t event_handle; /* non-zero */
  uint8_t device_tag;    /* the wire device byte of the event */
  uint8_t padding[7];
  uint64_t event_word; /* second event word; non-zero */
} TervoxDeviceEvent;

/* A stream of the consumer's that the producer orders its work on (sync mode consumer_stream). */
typedef struct TervoxConsumerStream {
  uint64_t stream_handle; /* non-zero */
  uint8_t device_tag;     /* the wire device byte of the stream */
  uint8_t padding[7];
} TervoxConsumerStream;

TERVOX_API int32_t tervox_c_abi_version(void);

/* ---- Buffers -------------------------------------------------------------------------------- */

/* A new buffer over `data` (non-null even when byte_size is 0). Checks, in order: null data or
 * out (-6); device tag (-4); sync mode above 2 (-8); memory class (-4); alignment not a power of
 * two (-3); a non-empty buffer aligned below 64 (-3); a cpu buffer not producer-synced (-8).
 * On success the caller owns *out (until it is pushed into a list); on failure nothing is made
 * and `release` is not called. */
TERVOX_API TervoxStatus tervox_buffer_from_ptr(void* data, uint64_t byte_size, uint32_t alignment,
                                               uint8_t device_tag, uint8_t sync_mode, uint8_t memory_class,
                                               TervoxBufferReleaseFn release, void* release_ctx,
                                               TervoxBuffer** out);
/* Calls the release callback (if any) once, then frees the handle. Never for a buffer a list owns. */
TERVOX_API TervoxStatus tervox_buffer_destroy(TervoxBuffer* buffer);
TERVOX_API TervoxStatus tervox_buffer_data_ptr(const TervoxBuffer* buffer, void** out);
TERVOX_API TervoxStatus tervox_buffer_byte_size(const TervoxBuffer* buffer, uint64_t* out);
TERVOX_API TervoxStatus tervox_buffer_alignment(const TervoxBuffer* buffer, uint32_t* out);
TERVOX_API TervoxStatus tervox_buffer_device_tag(const TervoxBuffer* buffer, uint8_t* out);
TERVOX_API TervoxStatus tervox_buffer_memory_class(const TervoxBuffer* buffer, uint8_t* out);
TERVOX_API TervoxStatus tervox_buffer_sync_mode(const TervoxBuffer* buffer, uint8_t* out);
/* Handoff checks: 0 when the buffer may be used under that handoff, else -9. */
TERVOX_API TervoxStatus tervox_buffer_handoff_producer_synced(const TervoxBuffer* buffer);
TERVOX_API TervoxStatus tervox_buffer_handoff_event(const TervoxBuffer* buffer, const TervoxDeviceEvent* event);
TERVOX_API TervoxStatus tervox_buffer_handoff_consumer_stream(const TervoxBuffer* buffer,
                                                              const TervoxConsumerStream* stream);

/* ---- Buffer lists --------------------------------------------------------------------------- */

/* A new empty list with room for min(capacity_hint, 64) buffers; the caller owns it. */
TERVOX_API TervoxStatus tervox_buffer_list_new(size_t capacity_hint, TervoxBufferList** out);
/* Appends `buffer`; on success the list owns it (push each buffer once). */
TERVOX_API TervoxStatus tervox_buffer_list_push(TervoxBufferList* list, TervoxBuffer* buffer);
/* Lends the buffer at `index` (valid until the list is destroyed); -11 past the end. */
TERVOX_API TervoxStatus tervox_buffer_list_get(const TervoxBufferList* list, size_t index, TervoxBuffer** out);
TERVOX_API TervoxStatus tervox_buffer_list_len(const TervoxBufferList* list, size_t* out);
/* Destroys every buffer in order (each release callback runs), frees the list and sets *list
 * to null, before the first callback runs. A null *list is a no-op returning 0. */
TERVOX_API TervoxStatus tervox_buffer_list_destroy(TervoxBufferList** list);

/* ---- Descriptors ---------------------------------------------------------------------------- */

/* Decodes a binary descriptor; on success the caller owns *out. A core decoding error maps to
 * -1, -2, -3, -4, -8 or -10. */
TERVOX_API TervoxStatus tervox_descriptor_decode(const uint8_t* bytes, size_t len, TervoxDescriptor** out);
TERVOX_API TervoxStatus tervox_descriptor_destroy(TervoxDescriptor* descriptor);
TERVOX_API TervoxStatus tervox_descriptor_rank(const TervoxDescriptor* descriptor, uint32_t* out);
/* Writes the rank to *len first; then copies the dimensions into dst (a dynamic one is
 * UINT64_MAX) when dst is non-null and the capacity *len held on entry is at least the rank,
 * else returns -5 (the caller learns the size it needs). */
TERVOX_API TervoxStatus tervox_descriptor_shape(const TervoxDescriptor* descriptor, uint64_t* dst, size_t* len);
TERVOX_API TervoxStatus tervox_descriptor_element_type_tag(const TervoxDescriptor* descriptor, uint8_t* out);
TERVOX_API TervoxStatus tervox_descriptor_layout_tag(const TervoxDescriptor* descriptor, uint8_t* out);
TERVOX_API TervoxStatus tervox_descriptor_buffer_count(const TervoxDescriptor* descriptor, uint32_t* out);
TERVOX_API TervoxStatus tervox_descriptor_byte_offset(const TervoxDescriptor* descriptor, uint64_t* out);

/* ---- Tensor contexts ------------------------------------------------------------------------ */

/* A new context holding a copy of `len` bytes (null bytes only with len 0), the owner, its
 * release callback and the ABI version (not checked here); the caller owns *out. */
TERVOX_API TervoxStatus tervox_tensor_context_new(int32_t abi_version, const uint8_t* bytes, size_t len,
                                                  void* owner, TervoxOwnerReleaseFn release,
                                                  TervoxTensorContext** out);
TERVOX_API TervoxStatus tervox_tensor_context_abi_version(const TervoxTensorContext* ctx, int32_t* out);
/* Lends the stored descriptor bytes (null when there are none) until the context is destroyed. */
TERVOX_API TervoxStatus tervox_tensor_context_descriptor(const TervoxTensorContext* ctx, const uint8_t** out,
                                                         size_t* out_len);
/* Frees the context, sets *ctx to null, and only then calls release(owner) if one was given.
 * A null *ctx is a no-op returning 0. */
TERVOX_API TervoxStatus tervox_tensor_context_destroy(TervoxTensorContext** ctx);

#ifdef __cplusplus
}
#endif

#endif /* TERVOX_H */
