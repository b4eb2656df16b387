/* An embedder of the interpreter, running the script given as its last argument:
 *   embedder thread SCRIPT  a thread of its own (not the process's first) initialises the
 *                           interpreter, runs the script and finalises it;
 *   embedder twice SCRIPT   the first thread does that twice, a new interpreter after the first
 *                           one is finalised.
 * After each run it prints "finalized <script failed> <finalisation status>". */
#include <Python.h>
#include <pthread.h>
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

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (strcmp(argv[1], "twice") == 0) {
    run(argv[2]);
    run(argv[2]);
    return 0;
  }
  pthread_t thread;
  if (pthread_create(&thread, NULL, run, argv[2]) != 0) return 1;
  return pthread_join(thread, NULL);
}
