// D-Bus messages as the programs hold and read them: a message held by reference, the values
// variants carry, arrays of strings, property maps (a{sv}), and the bus's own word that a name
// changed hands. Reading needs no connection, only a message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sd_bus_message;

namespace platform {

// The bus itself (its name is also its interface's) and its signal that a name changed hands;
// the interface of every object's properties and its signal of their changes.
inline constexpr std::string_view kBusDriverName = "org.freedesktop.DBus";
inline constexpr std::string_view kBusDriverPath = "/org/freedesktop/DBus";
inline constexpr std::string_view kNameOwnerChanged = "NameOwnerChanged";
inline constexpr std::string_view kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr std::string_view kPropertiesChanged = "PropertiesChanged";

// One reference to a message, given back when its holder goes.
class BusMessage {
public:
    BusMessage() = default;
    // Takes over a reference the bus library handed out, such as a message it has just made.
    explicit BusMessage(sd_bus_message* adopted) : message_(adopted) {}
    sd_bus_message* get() const { return message_.get(); }
    explicit operator bool() const { return message_ != nullptr; }

private:
    struct Unref {
        void operator()(sd_bus_message* message) const;
    };
    std::unique_ptr<sd_bus_message, Unref> message_;
};

// What a variant holds, of the types the programs read: a boolean, an unsigned 32-bit number, a
// double, a string or an array of strings. Any other type is read as none of them (monostate).
using BusValue = std::variant<std::monostate, bool, uint32_t, double, std::string, std::vector<std::string>>;
// True only for a variant that holds true.
bool isTrue(const BusValue& value);

// Each reader starts where the message stands and leaves it after what it read; nothing (or
// false) when the message holds something else there or cannot be read.
std::optional<BusValue> readVariant(sd_bus_message* message);
std::optional<std::vector<std::string>> readStrings(sd_bus_message* message);
// A property map (a{sv}): `each` runs with every property in the order sent. False when the map
// cannot be read whole; `each` has then run for the properties before the fault.
bool readProperties(sd_bus_message* message, const std::function<void(std::string_view name, BusValue value)>& each);

// The bus's word that a name changed hands.
struct NameOwnerChange {
    std::string name;
    std::string newOwner;  // empty when the name has gone
};
// The change `message` announces, when it is that signal and the bus itself sent it: any client
// may send a look-alike.
std::optional<NameOwnerChange> nameOwnerChangeFrom(sd_bus_message* message);

}  // namespace platform
