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
// The retain save, on the cycle thread, takes the descriptor itself
// (save_file_create): fdopen would take the C library's list of streams,
// whose lock a host thread may hold.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "posix/posix_creation.h"

namespace plc::platform::posix {
namespace {

// Closes what was opened and records the error; null for file_open's sake,
// -1 for open_checked's (both "nothing opened").
struct refusal {
    operator std::FILE *() const noexcept { return nullptr; }
    operator int() const noexcept { return -1; }
};

refusal refuse(int fd, int error) noexcept {
    if (fd >= 0) close(fd);
    set_last_error(error);
    return {};
}

}  // namespace

// The descriptor of file_open's rules, or -1 (last_error set).
int open_checked(const char *path, const char *mode) noexcept {
    if (path == nullptr || mode == nullptr) {
        set_last_error(EINVAL);
        return -1;
    }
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
    default: set_last_error(EINVAL); return -1;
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
    return fd;
}

std::FILE *file_open(const char *path, const char *mode) noexcept {
    int fd = open_checked(path, mode);
    if (fd < 0) return nullptr;
    std::FILE *file = fdopen(fd, mode);
    if (file == nullptr) return refuse(fd, errno);
    return file;
}

int save_file_create(const char *path) noexcept { return open_checked(path, "w"); }

}  // namespace plc::platform::posix
