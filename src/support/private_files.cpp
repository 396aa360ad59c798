/*
 * Keeps folders at 0700 and files at 0600, owned by this user, working through descriptors rather
 * than paths once the folder is open. open_private_folder makes missing parents, opens the last
 * part without following a link, checks the owner and narrows the mode; the write then works
 * relative to that descriptor. Reading and removing open the folder only if it exists, through
 * folder_of, and refuse any name that is not a plain name. Every failure is a Failure value:
 * System carries the errno, and describe turns any Failure into a short phrase.
 */
#include "support/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

namespace orvalo::private_files {

namespace {

// open_private_folder compares against st_mode & 07777, so a setuid, setgid or sticky bit on an
// existing folder also counts as a difference and gets cleared.
constexpr mode_t folder_mode = S_IRWXU;
constexpr mode_t file_mode = S_IRUSR | S_IWUSR;

// One open descriptor, closed on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        // The inner exchange empties `other` first and the old descriptor lands in `old`, which
        // closes it at the end of the statement; on self-move `old` gets -1 and nothing is closed.
        Descriptor old(std::exchange(fd_, std::exchange(other.fd_, -1)));
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    // Closes now, so that a failed close (a write the disk refused at the end) is seen.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

// The default errno is read at the call, so it must be called before anything else that could
// change errno.
std::unexpected<Failure> system_failure(int error_number = errno) {
    return std::unexpected(Failure{Failure::Kind::System, error_number});
}

std::unexpected<Failure> failure(Failure::Kind kind) {
    return std::unexpected(Failure{kind, 0});
}

// A name inside the folder, never a path that leaves it.
bool plain_name(std::string_view name) {
    // "key", ".key" and "a.b" pass; "", ".", ".." and "a/b" do not.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Makes every missing folder up to `folder`, each 0700; folders already there are left as
// they are (a home or a state folder the user chose).
std::expected<void, Failure> make_folders(const std::filesystem::path& folder) {
    // For "/home/u/x" the parts are "/", "home", "u" and "x"; mkdir on the ones already there
    // gives EEXIST and is skipped, even when a file stands there, which the later open reports as
    // NotAFolder.
    std::filesystem::path made;
    for (const auto& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), folder_mode) != 0 && errno != EEXIST) {
            return system_failure();
        }
    }
    return {};
}

// `folder` itself, opened without following a symbolic link, and owned by this user; nothing
// when it does not exist and `missing_ok`.
std::expected<std::optional<Descriptor>, Failure> open_folder(const std::filesystem::path& folder,
                                                              bool missing_ok) {
    // O_NOFOLLOW makes a symbolic link in the last place fail with ELOOP, and O_DIRECTORY makes a
    // file fail with ENOTDIR; both become NotAFolder.
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT && missing_ok) {
            return std::optional<Descriptor>();
        }
        if (errno == ELOOP || errno == ENOTDIR) {
            return failure(Failure::Kind::NotAFolder);
        }
        return system_failure();
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return system_failure();
    }
    if (info.st_uid != ::geteuid()) {
        return failure(Failure::Kind::NotOwned);
    }
    return std::optional<Descriptor>(std::move(fd));
}

// The folder of an existing file called `name`; nothing when the folder does not exist.
std::expected<std::optional<Descriptor>, Failure> folder_of(const std::filesystem::path& folder,
                                                            std::string_view name) {
    // The name is checked before the folder is opened, so a bad name fails with EINVAL even when
    // the folder is missing.
    if (!plain_name(name)) {
        return system_failure(EINVAL);
    }
    return open_folder(folder, true);
}

std::expected<Descriptor, Failure> open_private_folder(const std::filesystem::path& folder) {
    if (auto made = make_folders(folder); !made) {
        return std::unexpected(made.error());
    }
    auto opened = open_folder(folder, false);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    // `opened` always holds a descriptor here, since missing_ok was false.
    Descriptor fd = std::move(**opened);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return system_failure();
    }
    // A folder at 0755 is narrowed to 0700 through the descriptor; one already at 0700 is left
    // without an fchmod call.
    if ((info.st_mode & 07777) != folder_mode && ::fchmod(fd.get(), folder_mode) != 0) {
        return system_failure();
    }
    return fd;
}

// write may take fewer bytes than offered; the rest is sent again until none remain, and an
// interrupted call is retried.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// A name for the new file that no other write is using: the final name, hidden, with a random tail.
std::string temporary_name(std::string_view name) {
    // Twelve hex digits, so the name "link" gives something like ".link.3fa09c1b2e47".
    static constexpr char digits[] = "0123456789abcdef";
    std::random_device random;
    std::string tail(12, '0');
    for (char& c : tail) {
        c = digits[random() % 16];
    }
    return "." + std::string(name) + "." + tail;
}

} // namespace

// The non-System kinds have their own wording; System maps the common errors, and any other falls
// back to strerror with its first letter lowered, e.g. "Bad file descriptor" becomes "bad file
// descriptor".
std::string describe(const Failure& failure) {
    switch (failure.kind) {
    case Failure::Kind::NotOwned:
        return "it belongs to another user";
    case Failure::Kind::NotAFolder:
        return "something other than a folder is in its place";
    case Failure::Kind::NotAFile:
        return "something other than a file is in its place";
    case Failure::Kind::TooLarge:
        return "the file is too large";
    case Failure::Kind::System:
        break;
    }
    switch (failure.error_number) {
    case ENOSPC:
        return "no space left on the device";
    case EDQUOT:
        return "the disk quota is used up";
    case EROFS:
        return "the folder is read-only";
    case EACCES:
    case EPERM:
        return "permission denied";
    case ENOENT:
        return "the folder does not exist";
    case ENOTDIR:
        return "a file is in the way of the folder";
    case EIO:
        return "the disk could not be read or written";
    default:
        break;
    }
    std::string text = std::strerror(failure.error_number);
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// The descriptor is closed on return; only the folder's creation and narrowing remain.
std::expected<void, Failure> make_private_folder(const std::filesystem::path& folder) {
    auto opened = open_private_folder(folder);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    return {};
}

std::expected<void, Failure> write_private_file(const std::filesystem::path& folder,
                                                std::string_view name, std::string_view bytes) {
    if (!plain_name(name)) {
        return system_failure(EINVAL);
    }
    auto opened = open_private_folder(folder);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const Descriptor& dir = *opened;
    std::string temporary;
    Descriptor file(-1);
    // O_EXCL fails with EEXIST when the name is taken, and only then is a new name drawn; any
    // other error ends the write at once. After 16 taken names, EEXIST is reported.
    for (int attempt = 0; attempt < 16 && file.get() < 0; ++attempt) {
        temporary = temporary_name(name);
        file =
            Descriptor(::openat(dir.get(), temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
        if (file.get() < 0 && errno != EEXIST) {
            return system_failure();
        }
    }
    if (file.get() < 0) {
        return system_failure(EEXIST);
    }
    // The mode asked for at creation is narrowed by the umask only, never widened; set it whole.
    const bool written = ::fchmod(file.get(), file_mode) == 0 && write_all(file.get(), bytes) &&
                         ::fsync(file.get()) == 0 && file.close();
    if (!written ||
        ::renameat(dir.get(), temporary.c_str(), dir.get(), std::string(name).c_str()) != 0) {
        // errno is kept before unlinkat can change it; removing the temporary leaves no hidden
        // file behind after a failed write or rename.
        const int failed_with = errno;
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return system_failure(failed_with);
    }
    // Without this flush the rename could be lost in a crash even though the file's bytes were on
    // disk.
    if (::fsync(dir.get()) != 0) {
        return system_failure();
    }
    return {};
}

std::expected<std::optional<std::string>, Failure>
read_private_file(const std::filesystem::path& folder, std::string_view name,
                  std::size_t size_limit) {
    auto opened = folder_of(folder, name);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    // A missing folder reads the same as a missing file: nothing, not a failure.
    if (!*opened) {
        return std::optional<std::string>();
    }
    // Non-blocking, so that a pipe put in the file's place cannot hold the read.
    Descriptor file(::openat((*opened)->get(), std::string(name).c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) {
            return std::optional<std::string>();
        }
        // O_NOFOLLOW turns a symbolic link in the file's place into ELOOP, reported as NotAFile.
        if (errno == ELOOP) {
            return failure(Failure::Kind::NotAFile);
        }
        return system_failure();
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return system_failure();
    }
    // A folder or a pipe opens here too, with O_NONBLOCK keeping the pipe from waiting; only a
    // regular file is read.
    if (!S_ISREG(info.st_mode)) {
        return failure(Failure::Kind::NotAFile);
    }
    if (info.st_uid != ::geteuid()) {
        return failure(Failure::Kind::NotOwned);
    }
    // The size from fstat rejects an oversized file before any buffer is made.
    if (static_cast<std::size_t>(info.st_size) > size_limit) {
        return failure(Failure::Kind::TooLarge);
    }
    // One byte more than allowed tells a file that grew since fstat.
    std::string contents(size_limit + 1, '\0');
    std::size_t have = 0;
    // Reads until end of file or until the buffer is full; with a limit of 4096 the buffer holds
    // 4097, and filling all 4097 means the file grew past the limit.
    while (have < contents.size()) {
        const ssize_t got = ::read(file.get(), contents.data() + have, contents.size() - have);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return system_failure();
        }
        if (got == 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    if (have > size_limit) {
        return failure(Failure::Kind::TooLarge);
    }
    // Trims the buffer to the bytes read, so a file that shrank since fstat comes back at its new
    // length.
    contents.resize(have);
    return std::optional<std::string>(std::move(contents));
}

std::expected<void, Failure> remove_private_file(const std::filesystem::path& folder,
                                                 std::string_view name) {
    auto opened = folder_of(folder, name);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    if (!*opened) {
        return {};
    }
    const int dir = (*opened)->get();
    // With flags 0, unlinkat refuses a folder with EISDIR, reported as NotAFile; a file already
    // gone counts as removed.
    if (::unlinkat(dir, std::string(name).c_str(), 0) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        if (errno == EISDIR) {
            return failure(Failure::Kind::NotAFile);
        }
        return system_failure();
    }
    // Flushes the folder so the removal itself outlives a crash.
    if (::fsync(dir) != 0) {
        return system_failure();
    }
    return {};
}

} // namespace orvalo::private_files
