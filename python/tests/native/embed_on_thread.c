/* An embedder that runs the interpreter on a thread of its own, not the process's first: that
 * thread initialises it, runs the script given as the only argument and finalises it. */
#include <Python.h>
#include <pthread.h>
#include <stdio.h>

static void* run(void* script) {
  Py_Initialize();
  int failed = PyRun_SimpleString(script);
  int status = Py_FinalizeEx();
  printf("finalized %d %d\n", failed, status);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  pthread_t thread;
  if (pthread_create(&thread, NULL, run, argv[1]) != 0) return 1;
  return pthread_join(thread, NULL);
}
