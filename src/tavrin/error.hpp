// The one error type every service error derives from. Its message starts with a short
// snake_case code that screens and the HTTP layer map to a text in one place; an optional detail
// follows a colon where a code names what it is about ("insufficient_stock:Milk 1L").
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin {

class Error : public std::runtime_error {
public:
    explicit Error(std::string_view code, std::string_view detail = {})
        : std::runtime_error(detail.empty() ? std::string(code)
                                            : std::string(code) + ":" + std::string(detail)),
          code_(code),
          detail_(detail) {}

    // The bare snake_case code, without any detail.
    const std::string& code() const noexcept { return code_; }
    const std::string& detail() const noexcept { return detail_; }

protected:
    // For the few errors whose message is a fixed text of its own rather than the code.
    Error(std::string_view code, std::string_view detail, const std::string& message)
        : std::runtime_error(message), code_(code), detail_(detail) {}

private:
    std::string code_;
    std::string detail_;
};

}  // namespace tavrin
