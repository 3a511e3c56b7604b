// What a call threw, for tests that compare error codes.
#pragma once

#include <string>
#include <utility>

namespace tavrin::testing {

// The code() of the E that `fn` threw, or `none` when it threw nothing; any other exception
// passes through.
template <class E, class F>
std::string thrown_code(F&& fn, const std::string& none = "") {
    try {
        std::forward<F>(fn)();
    } catch (const E& e) {
        return std::string(e.code());
    }
    return none;
}

}  // namespace tavrin::testing
