/* Preloaded into the test programs of a plain build, and so into every program a test starts, and
 * linked into each test program of a sanitized build (never into the application a user runs):
 * every flush to the device becomes a check of its descriptor.
 *
 * What a test kills is a process, and the page cache outlives it, so no test's outcome rests on the
 * device's own flush: the power losses the tests walk are those of the file layer's fault seam,
 * which counts, fails and tracks each flush above this call. The kill walks and damage campaigns
 * otherwise spend most of their time waiting on the device (about half of it).
 *
 * A descriptor the real call refuses is refused alike: one not open, or opened only as a path, with
 * EBADF; a pipe, a socket, a character device or a file of /proc with EINVAL
 * (tests/support/no_sync_test.cpp holds it to the real calls). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

static int flushable(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || (flags & O_PATH) != 0) {
    errno = EBADF;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  struct statfs fs;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ||
      (fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int fsync(int fd) { return flushable(fd); }
int fdatasync(int fd) { return flushable(fd); }
int syncfs(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1) {
    errno = EBADF;
    return -1;
  }
  return 0;
}
void sync(void) {}
int sync_file_range(int fd, off_t offset, off_t length, unsigned int flags) {
  (void)offset;
  (void)length;
  (void)flags;
  return flushable(fd);
}
