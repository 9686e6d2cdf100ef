// What an owner of a bus connection does on it: subscribes to signals, calls methods, and
// follows who owns a name. Every handler given here belongs to the connection: it runs on the
// connection's loop and ends, never to run again, when the connection ends.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bus_message.h"

struct sd_bus;

namespace platform {

// How long a call waits for its answer: a bus or a service that does not answer within this long
// does not answer. The set-up of a connection, made and asked together, waits no longer.
inline constexpr std::chrono::seconds kBusAnswerWait{2};

// The signals a subscription asks for; a field left empty asks for any.
struct SignalMatch {
    std::string_view sender = {};
    std::string_view path = {};           // this object only
    std::string_view pathNamespace = {};  // or this object and every one below it
    std::string_view interface = {};
    std::string_view member = {};
    std::string_view arg0 = {};  // the first argument, a string
};
// The bus's match rule for `match`.
std::string signalRule(const SignalMatch& match);
// The bus's signals that `name` changed hands.
std::string ownerChangeRule(std::string_view name);

// Subscribes to the signals `rule` asks for and waits until the bus has confirmed it (for as long
// as the connection's calls wait, see bus_connection.h), so that none sent after this returns
// is missed. `onSignal` runs with each of them. False when the bus refused or did not answer.
// A subscription that names a well-known sender passes whatever its current owner sends, and
// signals sent to us directly pass no rule at all: the sender is checked again on arrival.
bool subscribe(sd_bus* bus, const std::string& rule, std::function<void(sd_bus_message* signal)> onSignal);

// Who owns `name` now, asked of the bus: the owner's unique name, "" when nobody owns it,
// nothing when the bus gave no answer.
std::optional<std::string> nameOwner(sd_bus* bus, const std::string& name);
// Subscribes to the bus's signals that `name` changed hands, then asks who owns it now, so that
// no change is missed between the two. `onChange` runs with each new owner ("" when none).
// Returns the owner now; nothing when the bus refused or did not answer.
std::optional<std::string> followNameOwner(sd_bus* bus, const std::string& name,
                                           std::function<void(const std::string& newOwner)> onChange);

// A method of an object of a service: the service's name (a unique name, or a well-known one;
// the bus starts no service for our calls), the object's path, the interface and the method.
struct BusMethod {
    std::string_view destination;
    std::string_view path;
    std::string_view interface;
    std::string_view member;
};
// A call of `method`, to which the caller appends the arguments (sd_bus_message_append); an
// empty message when the bus library cannot make it.
BusMessage newMethodCall(sd_bus* bus, const BusMethod& method);

// Sends `call` and waits for the answer, for as long as the connection's calls wait.
struct BusAnswer {
    BusMessage reply;       // empty when the call failed
    std::string errorName;  // why it failed: the callee's or the bus's error, or the library's
                            // own (NoReply when no answer came in time); empty when it did not
};
BusAnswer callAndWait(sd_bus* bus, const BusMessage& call);

// Sends `call` without waiting: `onAnswer` runs with its answer, which is the reply or an error
// (the callee's, the bus's, or the library's own NoReply when none came within kBusAnswerWait).
// False when the call cannot be sent; `onAnswer` never runs then.
bool callAsync(sd_bus* bus, const BusMessage& call, std::function<void(sd_bus_message* answer)> onAnswer);

}  // namespace platform
