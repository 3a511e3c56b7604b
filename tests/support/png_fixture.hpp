// Writes small valid PNG files (stored, uncompressed deflate) and GIF frame layouts for the image
// tests.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavrin::testing {

inline std::uint32_t png_crc(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

inline std::string be32(std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

// The signature and header of a width x height PNG, without pixels: enough for anything that
// reads the size before decoding.
inline std::string png_header(std::uint32_t width, std::uint32_t height) {
    const std::string ihdr = "IHDR" + be32(width) + be32(height) + std::string{'\x08', '\x02', '\0', '\0', '\0'};
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(png_crc(ihdr)) + be32(0) + "IEND" +
           be32(png_crc("IEND"));
}

// A width x height PNG: RGB (colour type 2) or RGBA (6), every pixel the same grey.
inline void write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                      bool alpha = false) {
    const std::uint32_t channels = alpha ? 4 : 3;
    std::string raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back('\0');  // filter: none
        for (std::uint32_t x = 0; x < width * channels; ++x) raw.push_back(static_cast<char>(0x80));
    }
    std::string z = "\x78\x01";
    for (std::size_t pos = 0; pos < raw.size() || pos == 0; pos += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
        const bool last = pos + n >= raw.size();
        z.push_back(last ? '\x01' : '\x00');
        z.push_back(static_cast<char>(n & 0xFF));
        z.push_back(static_cast<char>(n >> 8));
        z.push_back(static_cast<char>(~n & 0xFF));
        z.push_back(static_cast<char>((~n >> 8) & 0xFF));
        z.append(raw, pos, n);
        if (last) break;
    }
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    z += be32((b << 16) | a);
    auto chunk = [](const std::string& type, const std::string& data) {
        return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(png_crc(type + data));
    };
    std::string ihdr = be32(width) + be32(height) + std::string{'\x08', alpha ? '\x06' : '\x02', '\0', '\0', '\0'};
    std::ofstream out(path, std::ios::binary);
    out << std::string("\x89PNG\r\n\x1a\n", 8) << chunk("IHDR", ihdr) << chunk("IDAT", z) << chunk("IEND", "");
}

// A GIF of a 10 x 10 logical screen whose frames each say their own place and size (left, top,
// width, height), an extension before each; the first frame has a colour table of its own. The
// pixel data is a token: enough for anything that reads the sizes before decoding.
inline std::string gif_with_frames(const std::vector<std::array<std::uint16_t, 4>>& frames) {
    const auto le = [](std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
    std::string out = "GIF89a" + le(10) + le(10) + std::string{'\x80', '\0', '\0'} + std::string(6, '\x7f');
    bool first = true;
    for (const auto& f : frames) {
        out += std::string{'\x21', '\xF9', '\x04', '\0', '\0', '\0', '\0', '\0'};
        out += '\x2C' + le(f[0]) + le(f[1]) + le(f[2]) + le(f[3]) + (first ? '\x81' : '\0');
        if (first) out += std::string(12, '\x10');
        out += std::string{'\x02', '\x02', '\x44', '\x01', '\0'};
        first = false;
    }
    return out + '\x3B';
}

}  // namespace tavrin::testing
