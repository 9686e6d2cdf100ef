/*
 * Reads D-Bus message contents with sd-bus: a variant of a few known types, an array of strings,
 * an a{sv} property map, and the bus driver's NameOwnerChanged signal. readProperties builds on
 * readVariant, which uses readStrings for "as". Each reader consumes what it read, so the next
 * read continues after it. BusMessage's deleter drops the one library reference it holds.
 */
#include "platform/bus_message.h"

#include <systemd/sd-bus.h>

namespace platform {

void BusMessage::Unref::operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }

bool isTrue(const BusValue& value) {
    const bool* boolean = std::get_if<bool>(&value);
    return boolean && *boolean;
}

// It peeks first so the held type decides how to read. Known basic types are read whole with their
// variant wrapper, and "as" is read by entering the variant. Any other type is skipped, so the
// message still advances and the result is monostate.
std::optional<BusValue> readVariant(sd_bus_message* message) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(message, &type, &contents) <= 0 || type != SD_BUS_TYPE_VARIANT || !contents)
        return std::nullopt;
    const std::string_view held = contents;
    int r = 0;
    BusValue value;
    if (held == "b") {
        int boolean = 0;
        r = sd_bus_message_read(message, "v", "b", &boolean);
        value = boolean != 0;
    } else if (held == "u") {
        uint32_t number = 0;
        r = sd_bus_message_read(message, "v", "u", &number);
        value = number;
    } else if (held == "d") {
        double number = 0;
        r = sd_bus_message_read(message, "v", "d", &number);
        value = number;
    } else if (held == "s") {
        const char* text = nullptr;
        r = sd_bus_message_read(message, "v", "s", &text);
        // The text is copied only once the read has succeeded.
        if (r >= 0) value = std::string(text);
    } else if (held == "as") {
        if (sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, "as") <= 0) return std::nullopt;
        auto strings = readStrings(message);
        if (!strings) return std::nullopt;
        value = std::move(*strings);
        r = sd_bus_message_exit_container(message);
    } else {
        r = sd_bus_message_skip(message, "v");
    }
    if (r < 0) return std::nullopt;
    return value;
}

std::optional<std::vector<std::string>> readStrings(sd_bus_message* message) {
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "s") <= 0) return std::nullopt;
    std::vector<std::string> strings;
    const char* text = nullptr;
    int r;
    while ((r = sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &text)) > 0) strings.emplace_back(text);
    if (r < 0 || sd_bus_message_exit_container(message) < 0) return std::nullopt;
    return strings;
}

bool readProperties(sd_bus_message* message, const std::function<void(std::string_view name, BusValue value)>& each) {
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) return false;
    int r;
    // Each dict entry is entered, its name and value are read, and then it is exited. Entering
    // returns 0 once the array has no more entries.
    while ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &name) < 0) return false;
        std::optional<BusValue> value = readVariant(message);
        if (!value || sd_bus_message_exit_container(message) < 0) return false;
        each(name, std::move(*value));
    }
    // r is 0 only when the array ran out; a negative r means an entry could not be entered.
    return r == 0 && sd_bus_message_exit_container(message) >= 0;
}

std::optional<NameOwnerChange> nameOwnerChangeFrom(sd_bus_message* message) {
    // std::string copies supply the NUL-terminated names that sd-bus needs.
    const std::string driver(kBusDriverName), member(kNameOwnerChanged);
    const char* sender = sd_bus_message_get_sender(message);
    const char* path = sd_bus_message_get_path(message);
    // The sender and path are compared by content against the driver's, along with the interface,
    // member and signature, so a look-alike sent by another client is rejected.
    if (!sender || sender != kBusDriverName || !path || path != kBusDriverPath ||
        sd_bus_message_is_signal(message, driver.c_str(), member.c_str()) <= 0 ||
        sd_bus_message_has_signature(message, "sss") <= 0)
        return std::nullopt;
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) return std::nullopt;
    // oldOwner is read only to get past it.
    return NameOwnerChange{name, newOwner};
}

}  // namespace platform
