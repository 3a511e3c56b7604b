/*
 * Builds the bytes for a serial pole display and sends them. The formatter works on numbers and
 * strings alone; the senders put a form feed before their text and pass it to write_serial, which
 * sets up the port and writes. A std::exception raised on the way is caught in the sender, logged
 * and answered as false. No state is kept between calls, so the port's speed and framing are set
 * again for each write.
 */
#include "tavrin/services/pole_display.hpp"

#include "tavrin/error.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/utils/codepages.hpp"
#include "tavrin/utils/device_file.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#ifdef _WIN32
#include "tavrin/services/printing_win32.hpp"
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace tavrin::services::pole_display {

namespace {

namespace text = utils::text;

// The pole's messages go with the printer's: one log for the till's hardware.
auto log() { return logging_setup::get_logger("tavrin.printing"); }

#ifndef _WIN32
// termios takes its own speed constants, not plain numbers, so a rate outside this table has no
// answer and write_serial refuses it.
std::optional<speed_t> speed_for(int baud) {
    switch (baud) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        default: return std::nullopt;
    }
}
#endif

// Opens the port at the baud rate, 8N1 without flow control, writes the bytes, closes.
void write_serial(std::string_view port, int baudrate, std::string_view bytes) {
#ifdef _WIN32
    printing::win32::write_serial(port, baudrate, bytes);
#else
    const auto speed = speed_for(baudrate);
    // Checked before the port is opened, so an unsupported rate leaves the device untouched.
    if (!speed) throw Error("invalid_baudrate", std::to_string(baudrate));
    const utils::DeviceFile fd(port);
    termios tio{};
    if (::tcgetattr(fd.fd(), &tio) != 0) throw std::system_error(errno, std::generic_category(), "tcgetattr");
    ::cfmakeraw(&tio);
    // CSIZE is a mask of several bits: it must be cleared before CS8 is set, or the old character
    // size would mix with the new one. CLOCAL has the port ignore the modem control lines.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 10;  // a read would wait 1 s; nothing is read
    ::cfsetispeed(&tio, *speed);
    ::cfsetospeed(&tio, *speed);
    // The settings must be in force before the first byte goes out, so this comes ahead of
    // write_all.
    if (::tcsetattr(fd.fd(), TCSANOW, &tio) != 0) throw std::system_error(errno, std::generic_category(), "tcsetattr");
    fd.write_all(bytes);
#endif
}

}  // namespace

// For example 12345 with 2 places and width 8: the factor is 100, the parts are "123" and "45",
// and "123.45" gets two blanks in front.
std::string format_price_display(std::int64_t amount_minor, int decimal_places, int width) {
    const int places = std::clamp(decimal_places, 0, 4);
    const std::int64_t amount = std::max<std::int64_t>(amount_minor, 0);
    std::int64_t factor = 1;
    for (int i = 0; i < places; ++i) factor *= 10;
    std::string out = std::to_string(amount / factor);
    if (places > 0) {
        std::string rest = std::to_string(amount % factor);
        // The remainder loses its leading zeros as a number: 1205 leaves 5, which must read "05".
        // It is below the factor, so it has at most `places` digits and the subtraction cannot
        // wrap.
        out += "." + std::string(static_cast<std::size_t>(places) - rest.size(), '0') + rest;
    }
    if (width > 0) {
        const auto w = static_cast<std::size_t>(width);
        if (out.size() > w) {
            out = out.substr(out.size() - w);
        } else {
            out.insert(0, w - out.size(), ' ');
        }
    }
    return out;
}

bool send_price_display(std::string_view amount_text, std::string_view port, int baudrate) {
    std::string kept;
    for (char c : amount_text) {
        // Dropping the rest turns "1,234.50" into "1234.50". Blanks pass here, but the trim below
        // removes the padding format_price_display puts in front.
        if ((c >= '0' && c <= '9') || c == ' ' || c == '.') kept.push_back(c);
    }
    std::string shown = text::trimmed(kept);
    if (shown.empty()) shown = "0.00";
    try {
        write_serial(port, baudrate, std::string(1, POLE_CLEAR) + shown);
        return true;
    } catch (const std::exception& e) {
        log()->debug("price display write failed: {}", e.what());
        return false;
    }
}

bool send_text_display(const std::vector<std::string>& rows, std::string_view port, int baudrate) {
    std::string joined;
    // Rows past the fourth are dropped. With no rows the form feed goes out alone.
    for (std::size_t i = 0; i < rows.size() && i < 4; ++i) {
        if (i > 0) joined += "\r\n";
        // The cut comes before the conversion because it counts characters of UTF-8 text.
        joined += utils::codepages::utf8_cut(rows[i], 40);
    }
    try {
        // The conversion sits inside the try, so a std::exception from it also ends as false.
        write_serial(port, baudrate, std::string(1, POLE_CLEAR) + utils::codepages::to_cp850(joined));
        return true;
    } catch (const std::exception& e) {
        log()->debug("text display write failed: {}", e.what());
        return false;
    }
}

bool send_text_display(std::string_view row, std::string_view port, int baudrate) {
    try {
        write_serial(port, baudrate, std::string(1, POLE_CLEAR) + utils::codepages::to_cp850(row));
        return true;
    } catch (const std::exception& e) {
        log()->debug("text display write failed: {}", e.what());
        return false;
    }
}

}  // namespace tavrin::services::pole_display
