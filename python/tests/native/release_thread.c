/* Releases what a native consumer was handed, as its own code would: tensor contexts through
 * tervox_tensor_context_destroy, DLPack records through their deleters. `release_all` runs on
 * the calling thread; `release_on_new_thread` starts a thread the interpreter never knew. */
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

typedef int32_t (*context_destroy_fn)(void** context);

/* The head of a DLManagedTensorVersioned: version, manager_ctx, deleter. */
struct managed_head {
  uint32_t major, minor;
  void* manager_ctx;
  void (*deleter)(struct managed_head* self);
};

struct job {
  context_destroy_fn destroy; /* null: the handles are DLPack records */
  void** handles;
  size_t count;
};

static void run(const struct job* j) {
  for (size_t i = 0; i < j->count; ++i) {
    if (j->destroy != NULL) {
      j->destroy(&j->handles[i]);
    } else {
      struct managed_head* m = j->handles[i];
      m->deleter(m);
    }
  }
}

void release_all(context_destroy_fn destroy, void** handles, size_t count) {
  struct job j = {destroy, handles, count};
  run(&j);
}

static void* thread_main(void* arg) {
  run(arg);
  free(arg);
  return NULL;
}

/* The handles are copied: the caller's array may be freed while the thread still runs. */
static struct job* new_job(context_destroy_fn destroy, void** handles, size_t count) {
  struct job* j = malloc(sizeof *j + count * sizeof *handles);
  if (j == NULL) return NULL;
  j->destroy = destroy;
  j->handles = (void**)(j + 1);
  j->count = count;
  for (size_t i = 0; i < count; ++i) j->handles[i] = handles[i];
  return j;
}

int release_on_new_thread(context_destroy_fn destroy, void** handles, size_t count) {
  struct job* j = new_job(destroy, handles, count);
  if (j == NULL) return -1;
  pthread_t thread;
  if (pthread_create(&thread, NULL, thread_main, j) != 0) {
    free(j);
    return -1;
  }
  return pthread_detach(thread);
}

/* As a library whose own thread must be done before the process ends: the thread is joined
 * from an exit handler, after the interpreter has been finalised. */
static pthread_t joined_thread;

static void join_at_exit(void) { pthread_join(joined_thread, NULL); }

int release_on_joined_thread(context_destroy_fn destroy, void** handles, size_t count) {
  struct job* j = new_job(destroy, handles, count);
  if (j == NULL) return -1;
  if (pthread_create(&joined_thread, NULL, thread_main, j) != 0) {
    free(j);
    return -1;
  }
  return atexit(join_at_exit);
}
