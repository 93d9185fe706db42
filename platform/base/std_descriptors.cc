/*
 * Walks descriptors 0 to 2 in ascending order and plugs each closed one with a read-only
 * /dev/null, returning at the first failure.
 */
#include "platform/base/std_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/unique_fd.h"

namespace platform {

Status OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: fd itself, since those below it are open.
    UniqueFd null(open("/dev/null", O_RDONLY));
    if (!null.Valid()) {
      return Fail(ErrorKind::kIO, std::string("open /dev/null: ") + std::strerror(errno));
    }
    // When open lands on fd itself, ownership is given up, or the destructor would close the
    // descriptor again.
    if (null.Get() == fd) {
      null.Release();
    } else if (dup2(null.Get(), fd) != fd) {
      return Fail(ErrorKind::kIO, std::string("dup2 /dev/null: ") + std::strerror(errno));
    }
  }
  return {};
}

}  // namespace platform
