#include "shell/private_folder.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalo::shell {
namespace {

constexpr mode_t owner_only = S_IRWXU;

std::unexpected<std::string> failure(const std::string& path, int error) {
    return std::unexpected(path + ": " + std::strerror(error));
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

std::expected<void, std::string> make_private_folder(const std::string& path) {
    if (g_mkdir_with_parents(path.c_str(), owner_only) != 0) {
        return failure(path, errno);
    }
    // Through a descriptor, so that a symbolic link put in its place is refused, not followed.
    const FileDescriptor folder(
        open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        return failure(path, errno);
    }
    struct stat info {};
    if (fstat(folder.get(), &info) != 0) {
        return failure(path, errno);
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 &&
        fchmod(folder.get(), info.st_mode & owner_only) != 0) {
        return failure(path, errno);
    }
    return {};
}

} // namespace orvalo::shell
