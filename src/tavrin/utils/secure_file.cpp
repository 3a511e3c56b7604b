#include "tavrin/utils/secure_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace tavrin::utils {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (int i = 0; i < 10; ++i) s += digits[rng() % 36];
    return s;
}

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
public:
    TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!released_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    void close_checked() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw_errno(errno, "cannot close", path_);
    }
    void release() { released_ = true; }

private:
    std::filesystem::path path_;
    int fd_;
    bool released_ = false;
};

void write_all(int fd, std::string_view content, const std::filesystem::path& path) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "cannot write", path);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void fsync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, "cannot open folder", folder);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    // Some file systems cannot sync a folder at all; the rename itself has happened.
    if (rc != 0 && err != EINVAL && err != ENOTSUP) throw_errno(err, "cannot sync folder", folder);
}

}  // namespace

namespace {

// Writes `content` to a fresh temporary file beside `target` (0600 from creation, synced and
// closed), then calls finish(temp): it puts the file in place and says whether the temporary
// name is gone (renamed) or is still to be removed.
template <class F>
void through_temp_file(const std::filesystem::path& target, std::string_view content, F&& finish) {
    if (target.filename().empty()) {
        throw std::system_error(EINVAL, std::generic_category(), "not a file path " + target.string());
    }
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";

    int fd = -1;
    std::filesystem::path temp;
    for (int attempt = 0; fd < 0; ++attempt) {
        std::string name = ".";
        name += target.filename().string();
        name += ".tmp-";
        name += random_suffix();
        temp = folder / name;
        // 0600 from creation: the content is never visible to anyone else, not even briefly.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) throw_errno(errno, "cannot create", temp);
    }
    TempFile file(temp, fd);
    write_all(file.fd(), content, file.path());
    if (::fsync(file.fd()) != 0) throw_errno(errno, "cannot sync", file.path());
    file.close_checked();
    if (finish(file.path())) file.release();
    fsync_folder(folder);
}

}  // namespace

void write_private_file(const std::filesystem::path& target, std::string_view content) {
    through_temp_file(target, content, [&](const std::filesystem::path& temp) {
        if (::rename(temp.c_str(), target.c_str()) != 0) throw_errno(errno, "cannot replace", target);
        return true;
    });
}

bool create_private_file(const std::filesystem::path& target, std::string_view content) {
    bool created = false;
    through_temp_file(target, content, [&](const std::filesystem::path& temp) {
        // A hard link appears whole or not at all and never replaces an existing name: of two
        // processes creating the same file at once exactly one succeeds.
        if (::link(temp.c_str(), target.c_str()) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            throw_errno(errno, "cannot create", target);
        }
        return false;  // the temporary name goes either way
    });
    return created;
}

void tighten_private_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw_errno(errno, "cannot examine", path);
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) throw_errno(errno, "cannot restrict", path);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw_errno(errno, "cannot open", path);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw_errno(err, "cannot read", path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace tavrin::utils
