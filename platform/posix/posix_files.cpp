// posix_files.cpp - opening the module's files.
//
// The module's only files are the retain file and its backup, fixed names
// in the process's current directory, which may be shared with other users.
// A stream is therefore opened only on a regular file that the name itself
// designates: a symbolic link as the last component is refused (O_NOFOLLOW),
// as is a directory, a FIFO, a device or a socket, and for writing a file
// with more than one name (a hard link may give it a name in another
// directory, and writing it would change that file). A file created here
// gets mode 0600: retained values are the owner's alone.
//
// The object is opened non-blocking, so that a FIFO or a device never makes
// the open wait, and is truncated (mode "w") only after it has been checked.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "posix/posix_creation.h"

namespace plc::platform::posix {
namespace {

std::FILE *refuse(int fd, int error) noexcept {
    if (fd >= 0) close(fd);
    set_last_error(error);
    return nullptr;
}

}  // namespace

std::FILE *file_open(const char *path, const char *mode) noexcept {
    if (path == nullptr || mode == nullptr) return refuse(-1, EINVAL);
    const bool update = std::strchr(mode, '+') != nullptr;
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    bool truncate = false;
    switch (mode[0]) {
    case 'r': flags |= update ? O_RDWR : O_RDONLY; break;
    case 'w':
        flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT;
        truncate = true;
        break;
    case 'a': flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return refuse(-1, EINVAL);
    }
    const bool writes = update || mode[0] != 'r';

    int fd = open(path, flags, S_IRUSR | S_IWUSR);
    if (fd < 0) return refuse(-1, errno);
    struct stat st {};
    if (fstat(fd, &st) != 0) return refuse(fd, errno);
    if (!S_ISREG(st.st_mode)) return refuse(fd, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (writes && st.st_nlink > 1) return refuse(fd, EMLINK);

    int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return refuse(fd, errno);
    if (truncate && ftruncate(fd, 0) != 0) return refuse(fd, errno);

    std::FILE *file = fdopen(fd, mode);
    if (file == nullptr) return refuse(fd, errno);
    return file;
}

}  // namespace plc::platform::posix
