// Lower-case hexadecimal text of bytes: digests, keys and tokens as they are stored and compared.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::utils {

// Two lower-case digits per byte, high nibble first ("\x0f\xa0" gives "0fa0").
std::string to_hex(const unsigned char* data, std::size_t size);
std::string to_hex(std::string_view bytes);

}  // namespace tavrin::utils
