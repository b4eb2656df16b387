/* An embedder of the interpreter, running the script given as its argument:
 *   embedder thread SCRIPT  a thread of its own (not the process's first) initialises the
 *                           interpreter, runs the script and finalises it;
 *   embedder twice SCRIPT   the first thread does that twice, a new interpreter after the first
 *                           one is finalised;
 *   embedder reinit SCRIPT  as a native consumer: the script leaves a consumed tensor context in
 *                           `context`, a DLPack record in `record` and the module's file in
 *                           `module`; both are released after the interpreter was finalised and
 *                           a new one initialised, which then prints "again";
 *   embedder subinterpreter SCRIPT AFTER
 *                           the same two are released in a sub-interpreter started on the same
 *                           thread; back in the main interpreter, AFTER runs.
 * After each finalisation it prints "finalized <script failed> <finalisation status>". */
#include <Python.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static void* run(void* script) {
  Py_Initialize();
  int failed = PyRun_SimpleString(script);
  int status = Py_FinalizeEx();
  printf("finalized %d %d\n", failed != 0, status);
  fflush(stdout);
  return NULL;
}

/* The head of a DLManagedTensorVersioned: version, manager_ctx, deleter. */
struct managed_head {
  uint32_t major, minor;
  void* manager_ctx;
  void (*deleter)(struct managed_head* self);
};

struct handed_over {
  void* context;
  struct managed_head* record;
  int32_t (*destroy)(void** context);
};

static void* main_pointer(const char* name) {
  PyObject* value = PyObject_GetAttrString(PyImport_AddModule("__main__"), name);
  void* p = value != NULL ? PyLong_AsVoidPtr(value) : NULL;
  Py_XDECREF(value);
  return p;
}

/* Runs the script and takes what it handed over; 0 on failure. */
static int hand_over(const char* script, struct handed_over* h) {
  if (PyRun_SimpleString(script) != 0) return 0;
  PyObject* module = PyObject_GetAttrString(PyImport_AddModule("__main__"), "module");
  const char* path = module != NULL ? PyUnicode_AsUTF8(module) : NULL;
  void* library = path != NULL ? dlopen(path, RTLD_NOW | RTLD_NOLOAD) : NULL;
  Py_XDECREF(module);
  if (library == NULL) return 0;
  h->destroy = (int32_t(*)(void**))dlsym(library, "tervox_tensor_context_destroy");
  h->context = main_pointer("context");
  h->record = main_pointer("record");
  return h->destroy != NULL && h->context != NULL && h->record != NULL;
}

static void release(struct handed_over* h) {
  h->destroy(&h->context);
  h->record->deleter(h->record);
}

static int finalize(int failed) {
  int status = Py_FinalizeEx();
  printf("finalized %d %d\n", failed, status);
  fflush(stdout);
  return failed || status != 0;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (strcmp(argv[1], "twice") == 0) {
    run(argv[2]);
    run(argv[2]);
    return 0;
  }
  if (strcmp(argv[1], "reinit") == 0) {
    struct handed_over h;
    Py_Initialize();
    if (!hand_over(argv[2], &h)) return finalize(1);
    finalize(0);
    Py_Initialize();
    release(&h);
    return finalize(PyRun_SimpleString("print('again', flush=True)") != 0);
  }
  if (strcmp(argv[1], "subinterpreter") == 0 && argc == 4) {
    struct handed_over h;
    Py_Initialize();
    if (!hand_over(argv[2], &h)) return finalize(1);
    PyThreadState* main_state = PyThreadState_Get();
    PyThreadState* sub = Py_NewInterpreter();
    if (sub == NULL) return 3;
    release(&h);
    Py_EndInterpreter(sub);
    PyThreadState_Swap(main_state);
    return finalize(PyRun_SimpleString(argv[3]) != 0);
  }
  pthread_t thread;
  if (pthread_create(&thread, NULL, run, argv[2]) != 0) return 1;
  return pthread_join(thread, NULL);
}
