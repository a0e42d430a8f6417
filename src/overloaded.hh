// For std::visit over a variant: overloaded{[](const A&) {...}, ...}.
#pragma once

namespace murmel {

template<typename... Handlers>
struct overloaded : Handlers... {
    using Handlers::operator()...;
};

}  // namespace murmel
