#include "web/http_shared_body.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>

#include <cerrno>

#include "base/files.h"

namespace ombrel {

namespace {

// A sealed in-memory file holding `bytes`, or none when the system cannot
// make one. Sealed against writes and size changes, its pages may be handed
// to sockets: nothing can change them while a send references them.
UniqueFd sealedFile(const std::string& bytes) {
  UniqueFd file(::memfd_create("ombrel-body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file.valid() || !writeAll(file.get(), bytes)) return {};
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) !=
      0) {
    return {};
  }
  return file;
}

}  // namespace

SharedBody::SharedBody(std::string bytes) : bytes_(std::move(bytes)) {
  if (bytes_.size() >= kFileBytes) file_ = sealedFile(bytes_);
}

namespace httpd {

std::size_t sendBodyFile(int socket, const SharedBody& body, std::size_t offset, std::size_t count,
                         boost::system::error_code& ec) {
  for (;;) {
    off_t at = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(socket, body.file(), &at, count);
    if (n > 0 || count == 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {  // the file ends before the body does: it cannot, being sealed
      ec = make_error_code(boost::system::errc::io_error);
      return 0;
    }
    if (errno == EINTR) continue;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

}  // namespace httpd
}  // namespace ombrel
