#pragma once

// The separators of decimal numbers as the user's locale writes them.

#include <optional>
#include <string>

namespace kqz::platform {

struct NumberSeparators {
    std::string decimal;
    std::string thousands;
};

// The separators of the locale named `name` ("pt_BR.UTF-8", "en_US"...);
// nothing when the system does not know it.
std::optional<NumberSeparators> SeparatorsOfLocale(const std::string& name);

// The separators of the user's own regional settings, where the system has
// such settings apart from the environment (Windows); nothing elsewhere.
std::optional<NumberSeparators> UserRegionalSeparators();

}  // namespace kqz::platform
