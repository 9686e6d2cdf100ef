/*
 * Checks how the platform readers turn D-Bus message bodies into values: maps of {sv} entries into
 * name/value pairs, a lone variant or string array, and the bus's name owner change signal. Each
 * case has BusTestMessages build a message whose body a Fill callback writes. The reader's result
 * is then turned into text, mostly through describe, so one EXPECT_EQ compares the whole outcome.
 * Each Case table pairs a behaviour label, a body and the expected text, and the label is streamed
 * into the failure message.
 */
#include "platform/bus_message.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <sstream>
#include <string>

#include "tests/bus_test_messages.h"

namespace {

using Fill = BusTestMessages::Fill;

// Renders a BusValue so that the types stay apart: booleans as true/false, unsigned numbers with a
// trailing u, strings quoted, string lists in brackets, and any other alternative as "other". For
// example, uint32 2 gives "2u" and the string bat0 gives "'bat0'".
std::string describe(const platform::BusValue& value) {
    std::ostringstream text;
    if (const bool* boolean = std::get_if<bool>(&value)) text << (*boolean ? "true" : "false");
    else if (const uint32_t* number = std::get_if<uint32_t>(&value)) text << *number << "u";
    else if (const double* number = std::get_if<double>(&value)) text << *number;
    else if (const std::string* string = std::get_if<std::string>(&value)) text << "'" << *string << "'";
    else if (const auto* strings = std::get_if<std::vector<std::string>>(&value)) {
        text << "[";
        // The comma is left out only for the first element. It is found by address rather than by
        // value, so equal strings still get separators: {"a","b"} gives "[a,b]", and an empty list
        // gives "[]".
        for (const std::string& s : *strings) text << (&s == &strings->front() ? "" : ",") << s;
        text << "]";
    } else {
        text << "other";
    }
    return text.str();
}

// Every property as read, "name=value" each, then "unreadable" when the map could not be read whole.
std::string propertiesIn(const Fill& fill) {
    BusTestMessages messages;
    std::string read;
    // Called by readProperties once for each entry it could read. Entries are joined by single
    // spaces, so the text keeps the order of the message.
    auto each = [&](std::string_view name, platform::BusValue value) {
        read += std::string(read.empty() ? "" : " ") + std::string(name) + "=" + describe(value);
    };
    // Entries read before a failure stay in `read`, so a map read only in part shows as those
    // entries followed by "unreadable".
    const bool whole = platform::readProperties(messages.withBody(fill).get(), each);
    return whole ? read : read + (read.empty() ? "" : " ") + "unreadable";
}

// Wraps `entries` in an a{sv} container so each case writes only its entries. The lambda copies
// `entries` so the Fill still works after this call returns.
Fill map(const Fill& entries) {
    return [entries](sd_bus_message* m) {
        sd_bus_message_open_container(m, 'a', "{sv}");
        entries(m);
        sd_bus_message_close_container(m);
    };
}

}  // namespace

TEST(BusMessage, PropertyMapsAreReadWithTheValuesTheProgramsUse) {
    struct Case {
        const char* behaviour;
        Fill fill;
        std::string read;
    };
    const Case cases[] = {
        {"every type the programs read",
         map([](sd_bus_message* m) {
             sd_bus_message_append(m, "{sv}", "On", "b", 1);
             sd_bus_message_append(m, "{sv}", "Off", "b", 0);
             sd_bus_message_append(m, "{sv}", "State", "u", 2u);
             sd_bus_message_append(m, "{sv}", "Percentage", "d", 12.5);
             sd_bus_message_append(m, "{sv}", "Name", "s", "bat0");
             sd_bus_message_append(m, "{sv}", "Modes", "as", 2, "default", "do-not-disturb");
             // A string array with no elements still reads as a list, "[]", not as other or
             // missing.
             sd_bus_message_append(m, "{sv}", "None", "as", 0);
         }),
         "On=true Off=false State=2u Percentage=12.5 Name='bat0' Modes=[default,do-not-disturb] None=[]"},
        {"other types are passed over, and what follows them read",
         map([](sd_bus_message* m) {
             // Each type outside the readable set comes out as "other" instead of ending the read,
             // which the trailing After entry shows by still reading true.
             sd_bus_message_append(m, "{sv}", "Signed", "i", -1);
             sd_bus_message_append(m, "{sv}", "Time", "x", int64_t{5});
             sd_bus_message_append(m, "{sv}", "Pair", "(ss)", "a", "b");
             sd_bus_message_append(m, "{sv}", "Paths", "ao", 1, "/a");
             sd_bus_message_append(m, "{sv}", "Nested", "v", "b", 1);
             sd_bus_message_append(m, "{sv}", "After", "b", 1);
         }),
         "Signed=other Time=other Pair=other Paths=other Nested=other After=true"},
        {"an empty map", map([](sd_bus_message*) {}), ""},
        {"no map", [](sd_bus_message* m) { sd_bus_message_append(m, "s", "no"); }, "unreadable"},
        {"a map of strings to strings", [](sd_bus_message* m) { sd_bus_message_append(m, "a{ss}", 1, "a", "b"); },
         "unreadable"},
        {"nothing at all", [](sd_bus_message*) {}, "unreadable"},
    };
    // The behaviour label names the failing row in the test output.
    for (const Case& c : cases) EXPECT_EQ(propertiesIn(c.fill), c.read) << c.behaviour;
}

TEST(BusMessage, AnAnswersVariantOrStringsAreReadOnlyWhenTheyAreThere) {
    struct Case {
        const char* behaviour;
        Fill fill;
        std::string variant;
        std::string strings;
    };
    const Case cases[] = {
        {"a variant holding a boolean", [](sd_bus_message* m) { sd_bus_message_append(m, "v", "b", 1); }, "true",
         "none"},
        {"a variant holding strings", [](sd_bus_message* m) { sd_bus_message_append(m, "v", "as", 1, "a"); }, "[a]",
         "none"},
        {"a boolean, not in a variant", [](sd_bus_message* m) { sd_bus_message_append(m, "b", 1); }, "none", "none"},
        {"strings, not in a variant", [](sd_bus_message* m) { sd_bus_message_append(m, "as", 2, "a", "b"); }, "none",
         "[a,b]"},
        {"no strings", [](sd_bus_message* m) { sd_bus_message_append(m, "as", 0); }, "none", "[]"},
        {"an empty answer", [](sd_bus_message*) {}, "none", "none"},
    };
    for (const Case& c : cases) {
        BusTestMessages messages;
        // Each reader gets its own message built from the same fill, so neither sees a message the
        // other has already read from.
        auto variant = platform::readVariant(messages.withBody(c.fill).get());
        auto strings = platform::readStrings(messages.withBody(c.fill).get());
        // readVariant yields only a variant body and readStrings only a bare string array. So a
        // variant holding strings gives "[a]" to the first and "none" to the second, and an empty
        // array gives "[]" rather than "none".
        EXPECT_EQ(variant ? describe(*variant) : "none", c.variant) << c.behaviour;
        EXPECT_EQ(strings ? describe(*strings) : "none", c.strings) << c.behaviour;
    }
}

// A change counts only when the sender, path and interface are all the bus's own and the member is
// NameOwnerChanged. Each look-alike case varies one of these.
TEST(BusMessage, OnlyTheBusItselfSaysANameChangedHands) {
    const char* bus = "org.freedesktop.DBus";
    const char* busPath = "/org/freedesktop/DBus";
    // Builds the three-string body of name, old owner and new owner; an empty new owner marks a
    // name given up.
    auto owners = [](const char* name, const char* oldOwner, const char* newOwner) -> Fill {
        return [=](sd_bus_message* m) { sd_bus_message_append(m, "sss", name, oldOwner, newOwner); };
    };
    struct Case {
        const char* behaviour;
        const char* sender;
        const char* path;
        const char* interface;
        const char* member;
        Fill fill;
        std::string change;
    };
    const Case cases[] = {
        {"a name taken", bus, busPath, bus, "NameOwnerChanged", owners("org.example.A", "", ":1.5"),
         "org.example.A -> :1.5"},
        {"a name given up", bus, busPath, bus, "NameOwnerChanged", owners("org.example.A", ":1.5", ""),
         "org.example.A -> (none)"},
        {"a client's look-alike", ":1.9", busPath, bus, "NameOwnerChanged", owners("org.example.A", "", ":1.9"),
         "nothing"},
        {"from another object", bus, "/org/example", bus, "NameOwnerChanged", owners("org.example.A", "", ":1.5"),
         "nothing"},
        {"of another interface", bus, busPath, "org.example", "NameOwnerChanged",
         owners("org.example.A", "", ":1.5"), "nothing"},
        {"another signal of the bus", bus, busPath, bus, "NameAcquired",
         [](sd_bus_message* m) { sd_bus_message_append(m, "s", "org.example.A"); }, "nothing"},
        {"without the new owner", bus, busPath, bus, "NameOwnerChanged",
         [](sd_bus_message* m) { sd_bus_message_append(m, "ss", "org.example.A", ""); }, "nothing"},
    };
    for (const Case& c : cases) {
        BusTestMessages messages;
        auto change = platform::nameOwnerChangeFrom(
            messages.signal(c.sender, c.path, c.interface, c.member, c.fill).get());
        // An empty new owner shows as "(none)" and a rejected signal as "nothing". This keeps a
        // given-up name apart from no change at all.
        EXPECT_EQ(change ? change->name + " -> " + (change->newOwner.empty() ? "(none)" : change->newOwner) : "nothing",
                  c.change)
            << c.behaviour;
    }
}
