// A device file the till writes to (a receipt printer or a pole display on a port): only a
// character device under /dev, so a FIFO cannot block the till and a plain file is never written
// over. Opened write-only, never created, never our controlling tty; closed when it goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace tavrin::utils {

// The resolved path, or Error "device_refused" for anything that is not a character device
// under /dev (on Windows there are no device files: always refused).
std::filesystem::path checked_device_path(std::string_view path);

#ifndef _WIN32
class DeviceFile {
public:
    // Checks the path as above and opens it; an operating-system error throws std::system_error.
    explicit DeviceFile(std::string_view path);
    ~DeviceFile();
    DeviceFile(const DeviceFile&) = delete;
    DeviceFile& operator=(const DeviceFile&) = delete;

    int fd() const { return fd_; }
    // Writes every byte, going on after a signal; an error throws std::system_error.
    void write_all(std::string_view data) const;

private:
    int fd_ = -1;
};
#endif

}  // namespace tavrin::utils
