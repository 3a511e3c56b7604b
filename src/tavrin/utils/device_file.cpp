/*
 * Opens a character device for writing and sends bytes to it. The constructor has the path
 * resolved and checked, opens the resolved path and keeps the descriptor until the destructor
 * closes it.
 */
#include "tavrin/utils/device_file.hpp"

#include "tavrin/error.hpp"

#include <string>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavrin::utils {

namespace fs = std::filesystem;

fs::path checked_device_path(std::string_view path) {
#ifdef _WIN32
    (void)path;
    throw Error("device_refused", "no device files here");
#else
    std::error_code ec;
    // Links are resolved first, so the /dev/ test applies to the target: a link elsewhere that
    // leads to a device there passes.
    const fs::path resolved = fs::canonical(fs::path(std::string(path)), ec);
    if (ec) throw Error("device_refused", std::string(path));
    struct stat st {};
    if (!resolved.string().starts_with("/dev/") || ::stat(resolved.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        throw Error("device_refused", std::string(path));
    }
    return resolved;
#endif
}

#ifndef _WIN32
DeviceFile::DeviceFile(std::string_view path) {
    const fs::path device = checked_device_path(path);
    fd_ = ::open(device.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    // A throw here means the destructor does not run, so it never closes a failed descriptor.
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + device.string());
}

DeviceFile::~DeviceFile() { ::close(fd_); }

void DeviceFile::write_all(std::string_view data) const {
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        // write may take fewer bytes than asked; the loop sends the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}
#endif

}  // namespace tavrin::utils
