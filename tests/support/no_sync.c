/* Preloaded into the test programs of a plain build (never into the application): every flush to
 * the device becomes a check of its descriptor.
 *
 * What a test kills is a process, and the page cache outlives it, so no test's outcome rests on the
 * device's own flush: the power losses the tests walk are those of the file layer's fault seam,
 * which counts, fails and tracks each flush above this call. The kill walks and damage campaigns
 * otherwise spend most of their time waiting on the device (about half of it).
 *
 * A bad descriptor still fails with EBADF, as the real call does. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

static int open_descriptor(int fd) {
  if (fcntl(fd, F_GETFD) == -1) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

int fsync(int fd) { return open_descriptor(fd); }
int fdatasync(int fd) { return open_descriptor(fd); }
int syncfs(int fd) { return open_descriptor(fd); }
void sync(void) {}
int sync_file_range(int fd, off_t offset, off_t length, unsigned int flags) {
  (void)offset;
  (void)length;
  (void)flags;
  return open_descriptor(fd);
}
