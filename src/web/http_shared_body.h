// The bytes of an answer body that many answers share, made once and never
// changed afterwards: a published document, a static file. A body large
// enough that copying it into every connection costs more than a second
// system call also keeps a sealed in-memory file holding the same bytes,
// from which the server hands the body to the socket without copying it
// (`sendBodyFile`). Where no such file can be made (an old kernel, no
// descriptor left), the body has none and is written from its bytes; the
// client cannot tell the two apart. This file is the server's one use of
// Linux's memfd and sendfile.
//
//   auto body = std::make_shared<const SharedBody>(encode(document));  // once
//   answer.sharedBody = body;  // every answer until the next document
//
// Immutable once made, so safe to share between threads; the file lives
// exactly as long as the bytes.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>

#include "base/unique_fd.h"

namespace ombrel {

class SharedBody {
 public:
  // Bodies of at least this many bytes get a file: below it, the copy costs
  // less than the extra system call of sending head and body apart.
  static constexpr std::size_t kFileBytes = 16 * 1024;

  // Takes the bytes, and makes their file when they are many enough.
  explicit SharedBody(std::string bytes);

  const std::string& bytes() const { return bytes_; }
  // The sealed file holding `bytes`, or -1 for a body without one.
  int file() const { return file_.get(); }

 private:
  std::string bytes_;
  UniqueFd file_;
};

namespace httpd {

// Sends at most `count` bytes of `body`'s file, from `offset` on, on the
// non-blocking `socket`. Returns how many were sent; fails with `ec` set
// (`would_block` when the socket takes none now). The body must have a file.
std::size_t sendBodyFile(int socket, const SharedBody& body, std::size_t offset, std::size_t count,
                         boost::system::error_code& ec);

}  // namespace httpd
}  // namespace ombrel
