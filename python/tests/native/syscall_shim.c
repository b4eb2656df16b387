/* Preloaded by tests: makes chosen system calls behave as a signal arriving in them would.
 *
 * shim_arm(name, skip, count, mode, signo): on the thread that calls it, the calls of `name`
 * after the first `skip` ones raise `signo` on that thread (0: none) and then, for `count`
 * calls, fail with EINTR (mode 0), move only half of what they were offered (mode 1: the call
 * was cut short after making progress; only calls offered two bytes or more count), or fail
 * with the errno given to shim_set_errno (mode 2: what a file system lacking the call says), or
 * go through whole (mode 3: a signal arriving during a call it does not cut short, as on a
 * regular file).
 * shim_calls() is the number of calls of `name` counted since arming. Names: open (open and
 * openat), open_tmpfile (an open of an unnamed file), read, pread, preadv2, recv, write, writev,
 * pwrite, pwritev2, sendmsg, linkat, rename (rename and renameat), fallocate, copy_file_range,
 * fsetxattr.
 * shim_arm("", 0, 0, 0, 0) disarms.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

static char armed[16];
static pid_t armed_thread;
static long skip_left, fail_left, seen;
static int armed_mode, armed_signal, armed_errno = EOPNOTSUPP;

void shim_arm(const char* name, long skip, long count, int mode, int signo) {
  strncpy(armed, name, sizeof armed - 1);
  armed_thread = gettid();
  skip_left = skip;
  fail_left = count;
  seen = 0;
  armed_mode = mode;
  armed_signal = signo;
}

long shim_calls(void) { return seen; }

void shim_set_errno(int e) { armed_errno = e; }

/* 0: let the call through; 1: fail it with EINTR (or, in mode 2, the set errno); 2: cut it short. */
static int pick(const char* name, size_t offered) {
  if (armed[0] == '\0' || strcmp(name, armed) != 0 || gettid() != armed_thread) return 0;
  if (armed_mode == 1 && offered < 2) return 0;
  ++seen;
  if (skip_left > 0) {
    --skip_left;
    return 0;
  }
  if (fail_left <= 0) return 0;
  --fail_left;
  if (armed_signal != 0) raise(armed_signal);
  if (armed_mode == 3) return 0;
  return armed_mode == 1 ? 2 : 1;
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int eintr(void) {
  errno = armed_mode == 2 ? armed_errno : EINTR;
  return -1;
}

/* open and openat: one name, "open". */
static int shimmed_open(int dir, const char* path, int flags, mode_t mode) {
  const int tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  if (pick("open", 2) || (tmpfile && pick("open_tmpfile", 2))) return eintr();
  return REAL(openat)(dir, path, flags, mode);
}

#define MODE_ARG(flags, mode)           \
  if ((flags) & (O_CREAT | __O_TMPFILE)) { \
    va_list ap;                         \
    va_start(ap, flags);                \
    mode = va_arg(ap, mode_t);          \
    va_end(ap);                         \
  }

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARG(flags, mode)
  return shimmed_open(AT_FDCWD, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARG(flags, mode)
  return shimmed_open(dir, path, flags, mode);
}

ssize_t read(int fd, void* buf, size_t n) {
  const int how = pick("read", n);
  if (how == 1) return eintr();
  return REAL(read)(fd, buf, how == 2 ? n / 2 : n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  const int how = pick("pread", n);
  if (how == 1) return eintr();
  return REAL(pread)(fd, buf, how == 2 ? n / 2 : n, offset);
}

ssize_t preadv2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  size_t offered = 0;
  for (int i = 0; i < count; ++i) offered += iov[i].iov_len;
  const int how = pick("preadv2", offered);
  if (how == 1) return eintr();
  if (how == 2 && count > 0) {
    const struct iovec half = {iov[0].iov_base, iov[0].iov_len / 2};
    return REAL(preadv2)(fd, &half, 1, offset, flags);
  }
  return REAL(preadv2)(fd, iov, count, offset, flags);
}

ssize_t recv(int fd, void* buf, size_t n, int flags) {
  const int how = pick("recv", n);
  if (how == 1) return eintr();
  return REAL(recv)(fd, buf, how == 2 ? n / 2 : n, flags);
}

ssize_t write(int fd, const void* buf, size_t n) {
  const int how = pick("write", n);
  if (how == 1) return eintr();
  return REAL(write)(fd, buf, how == 2 ? n / 2 : n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  const int how = pick("pwrite", n);
  if (how == 1) return eintr();
  return REAL(pwrite)(fd, buf, how == 2 ? n / 2 : n, offset);
}

/* Cut short: the first non-empty piece, half of it (rounded up). */
static ssize_t half_of_first(int fd, const struct iovec* iov, int count) {
  for (int i = 0; i < count; ++i)
    if (iov[i].iov_len > 0) return REAL(write)(fd, iov[i].iov_base, (iov[i].iov_len + 1) / 2);
  return 0;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  size_t offered = 0;
  for (int i = 0; i < count; ++i) offered += iov[i].iov_len;
  const int how = pick("writev", offered);
  if (how == 1) return eintr();
  if (how == 2) return half_of_first(fd, iov, count);
  return REAL(writev)(fd, iov, count);
}

ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  size_t offered = 0;
  for (int i = 0; i < count; ++i) offered += iov[i].iov_len;
  const int how = pick("pwritev2", offered);
  if (how == 1) return eintr();
  if (how == 2) return half_of_first(fd, iov, count);
  return REAL(pwritev2)(fd, iov, count, offset, flags);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  size_t offered = 0;
  for (size_t i = 0; i < message->msg_iovlen; ++i) offered += message->msg_iov[i].iov_len;
  const int how = pick("sendmsg", offered);
  if (how == 1) return eintr();
  if (how == 2) return half_of_first(fd, message->msg_iov, (int)message->msg_iovlen);
  return REAL(sendmsg)(fd, message, flags);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (pick("linkat", 2)) return eintr();
  return REAL(linkat)(from_dir, from, to_dir, to, flags);
}

int rename(const char* from, const char* to) {
  if (pick("rename", 2)) return eintr();
  return REAL(rename)(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (pick("rename", 2)) return eintr();
  return REAL(renameat)(from_dir, from, to_dir, to);
}

int fallocate(int fd, int mode, off_t offset, off_t len) {
  if (pick("fallocate", 2)) return eintr();
  return REAL(fallocate)(fd, mode, offset, len);
}

ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at, size_t n, unsigned flags) {
  const int how = pick("copy_file_range", n);
  if (how == 1) return eintr();
  return REAL(copy_file_range)(in, in_at, out, out_at, how == 2 ? n / 2 : n, flags);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  if (pick("fsetxattr", 2)) return eintr();
  return REAL(fsetxattr)(fd, name, value, size, flags);
}
