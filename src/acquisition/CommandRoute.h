// The transport a frame arrived on or a command goes out on.
#pragma once

#include <string_view>

namespace quorvel {

enum class CommandRoute { usb, tcp };

// "USB" / "TCP": the text in console lines and the route picker.
constexpr std::string_view rawValue(CommandRoute route)
{
    return route == CommandRoute::usb ? std::string_view("USB") : std::string_view("TCP");
}

}  // namespace quorvel
